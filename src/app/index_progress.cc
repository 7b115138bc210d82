/*
 * Keeps the committed, indexed and searchable heights, and the readers waiting on the last of
 * these, behind one mutex. Commits leave timestamped marks that indexing removes from the front,
 * so the oldest one left gives the lag. A wait leaves the deadline-ordered map when its height
 * becomes searchable, when its time is up or when indexing is switched off. Callbacks are taken
 * out under the lock and run after its release, so they may call back into the object without
 * deadlock.
 */
#include "app/index_progress.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

namespace norvask::app {

void IndexProgress::SetActive(bool active) {
  std::vector<std::function<void(bool)>> ready;
  {
    std::lock_guard lock(mu_);
    active_ = active;
    if (!active) {
      for (auto& [deadline, w] : waits_) ready.push_back(std::move(w.done));
      waits_.clear();
    }
  }
  for (auto& done : ready) done(true);
}

bool IndexProgress::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void IndexProgress::SetCommitted(int64_t height, std::optional<int64_t> at_unix_nanos) {
  // One mark a second at most: a backlog of a day keeps some 86,400 marks; past kMostMarks the
  // newest mark takes the later blocks too (their lag reads longer, never shorter).
  constexpr size_t kMostMarks = 100'000;
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t at = at_unix_nanos.value_or(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Marks stay in rising height order, which SetIndexed relies on when it pops from the front; a
    // height already indexed needs none.
    if (height > indexed_ && (commits_.empty() || height > commits_.back().height)) {
      // With a mark for height 5 at 10.0 s, block 6 at 10.4 s only raises that mark to 6, and
      // block 7 at 11.2 s starts a new one. A clock that steps back gives a negative difference
      // and extends the mark too.
      if (!commits_.empty() &&
          (at - commits_.back().at_unix_nanos < kSecond || commits_.size() >= kMostMarks)) {
        commits_.back().height = height;
      } else {
        commits_.push_back({height, at});
      }
    }
    committed_ = height;
    wake = wake_;
  }
  if (wake) wake();
}

void IndexProgress::SetIndexed(int64_t height) {
  std::lock_guard lock(mu_);
  // A mark goes only when its last block is done: SetIndexed(5) keeps a mark of height 6, with its
  // original time.
  indexed_ = height;
  while (!commits_.empty() && commits_.front().height <= height) commits_.pop_front();
}

void IndexProgress::SetVisible(int64_t height) {
  std::vector<std::function<void(bool)>> ready;
  {
    std::lock_guard lock(mu_);
    visible_ = height;
    // The map is ordered by deadline, not height, so the whole of it is searched.
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->second.height <= height) {
        ready.push_back(std::move(it->second.done));
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& done : ready) done(true);
}

std::string RestoringMessage(uint64_t height, std::string_view does) {
  return fmt::format(
      "the node is restoring the snapshot of height {}; it {} once the restore is complete",
      height, does);
}

void IndexProgress::SetRestoring(uint64_t height) {
  std::lock_guard lock(mu_);
  restoring_ = height;
}

uint64_t IndexProgress::Restoring() const {
  std::lock_guard lock(mu_);
  return restoring_;
}

int64_t IndexProgress::Committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

int64_t IndexProgress::Indexed() const {
  std::lock_guard lock(mu_);
  return indexed_;
}

int64_t IndexProgress::Visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

double IndexProgress::LagSeconds(int64_t now_unix_nanos) const {
  std::lock_guard lock(mu_);
  if (indexed_ >= committed_ || commits_.empty()) return 0;
  const int64_t since = commits_.front().at_unix_nanos;
  // The wall clock may have been set back since the commit; the lag then reads 0, not negative.
  if (since >= now_unix_nanos) return 0;
  return static_cast<double>(now_unix_nanos - since) / 1e9;
}

void IndexProgress::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void IndexProgress::WaitVisible(int64_t height, std::chrono::milliseconds timeout,
                                std::function<void(bool)> done) {
  std::function<void()> wake;
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    // Tested and inserted under one lock, so a SetVisible cannot slip in between and leave the
    // wait behind.
    if (active_ && height > visible_) {
      waits_.emplace(Clock::now() + timeout, waiter{height, std::move(done)});
      wake = wake_;
      waiting = true;
    }
  }
  if (!waiting) return done(true);
  // The new deadline may be earlier than the one the indexer's timekeeping thread sleeps towards,
  // and its worker may now have a refresh to do.
  if (wake) wake();
}

bool IndexProgress::RefreshWanted() const {
  std::lock_guard lock(mu_);
  for (const auto& [deadline, w] : waits_) {
    // With 7 searchable and 9 indexed, a wait for 8 gives true, and so does one for 12; once both
    // heights are 9, a refresh would add nothing and the result is false.
    if (w.height > visible_ && visible_ < indexed_) return true;
  }
  return false;
}

std::optional<IndexProgress::Clock::time_point> IndexProgress::ExpireWaits(
    Clock::time_point now) {
  std::vector<std::function<void(bool)>> expired;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    // A deadline equal to `now` counts as passed, so the one returned is always later than `now`.
    while (!waits_.empty() && waits_.begin()->first <= now) {
      expired.push_back(std::move(waits_.begin()->second.done));
      waits_.erase(waits_.begin());
    }
    if (!waits_.empty()) next = waits_.begin()->first;
  }
  for (auto& done : expired) done(false);
  return next;
}

}  // namespace norvask::app
