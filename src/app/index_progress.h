// How far the search index has followed the ledger: the committed height (set by Commit), the
// height up to which every block's index work is done, the height up to which it is also
// searchable (refreshed), and when this node committed the blocks still to index (its own wall
// clock, never a block's time: block times run ahead of or behind it on many networks). Readers
// wait for a height to become searchable without holding a thread.
//
// Thread-safety: every member may be called from any thread. Callbacks given to WaitVisible run
// on the thread that sets the height or expires the wait (the indexer's), or at once on the
// caller's when nothing is to wait for; they must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvask::app {

class IndexProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether an indexer follows the ledger at all (index mode "es"); without one every wait
  // ends at once, successfully.
  void SetActive(bool active);
  bool Active() const;

  // Blocks up to `height` are committed, at `at_unix_nanos` (now when absent): the first call
  // (at start-up) stands for every block committed before it. Also wakes the indexer
  // (SetWake).
  void SetCommitted(int64_t height, std::optional<int64_t> at_unix_nanos = std::nullopt);
  // Every block up to `height` is indexed.
  void SetIndexed(int64_t height);
  // Every block up to `height` is searchable; waits for it end.
  void SetVisible(int64_t height);

  // The height of a snapshot being restored (state sync), 0 when none: until it completes the
  // node holds no verified ledger and its readers say so.
  void SetRestoring(uint64_t height);
  uint64_t Restoring() const;

  int64_t Committed() const;
  int64_t Indexed() const;
  int64_t Visible() const;
  // Seconds from when this node committed the oldest block still to index (to within a second)
  // to `now_unix_nanos`; 0 when none waits.
  double LagSeconds(int64_t now_unix_nanos) const;

  // Calls done(true) once everything up to `height` is searchable, or done(false) when
  // `timeout` passes first (the indexer expires waits; see ExpireWaits).
  void WaitVisible(int64_t height, std::chrono::milliseconds timeout,
                   std::function<void(bool)> done);
  // Called, outside any lock, whenever a wait begins or a block is committed: the indexer's
  // wake-up.
  void SetWake(std::function<void()> wake);
  // Whether some wait needs a refresh to end: a waited-for height is indexed but not yet
  // searchable.
  bool RefreshWanted() const;
  // Ends the waits whose time is up; the earliest deadline still waiting, if any.
  std::optional<Clock::time_point> ExpireWaits(Clock::time_point now);

 private:
  struct waiter {
    int64_t height;
    std::function<void(bool)> done;
  };

  mutable std::mutex mu_;
  bool active_ = false;
  uint64_t restoring_ = 0;
  int64_t committed_ = 0;
  int64_t indexed_ = 0;
  int64_t visible_ = 0;
  // Blocks after indexed_ by when they were committed: each mark's blocks, from the height after
  // the previous mark's up to its own, were committed within a second after its time.
  struct commitMark {
    int64_t height;
    int64_t at_unix_nanos;
  };
  std::deque<commitMark> commits_;
  std::multimap<Clock::time_point, waiter> waits_;  // by deadline
  std::function<void()> wake_;
};

// "the node is restoring the snapshot of height H; it <does> once the restore is complete".
std::string RestoringMessage(uint64_t height, std::string_view does);

}  // namespace norvask::app
