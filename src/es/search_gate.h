// Admission of the node's searches to the search cluster: at most a fixed number under way at
// once, the others waiting in arrival order for a bounded time, and a few threads of its own for
// the work a search does before it is sent (building its query and body), so that neither the
// API's event loop nor the upstream client's thread carries it.
//
// Thread-safety: every member may be called from any thread. Admitted work runs on the gate's
// threads, one job per thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace norvask::es {

class SearchGate {
 public:
  struct Options {
    size_t slots = 8;                           // searches under way at once (at least 1)
    std::chrono::milliseconds max_wait{10000};  // longest wait for a slot; zero: none
    size_t threads = 2;                         // threads that run admitted work (at least 1)
  };

  // One search's hold on a slot: the slot frees when the last copy goes, from any thread, also
  // after the gate has stopped.
  using Slot = std::shared_ptr<void>;

  explicit SearchGate(Options options);
  // Stop().
  ~SearchGate();
  SearchGate(const SearchGate&) = delete;
  SearchGate& operator=(const SearchGate&) = delete;

  // Admits one search. When a slot is free, or one frees within max_wait, `run` gets it on one
  // of the gate's threads; the search holds it until it lets the slot go. Otherwise `refused`
  // runs instead, on one of the gate's threads, once max_wait has passed. Exactly one of the
  // two runs, unless the gate stops first: then neither does and both are destroyed.
  void Enter(std::function<void(Slot)> run, std::function<void()> refused);

  // Drops the searches still waiting and the work not yet started, waits for the work under
  // way and ends the threads. Later Enter calls are dropped the same way.
  void Stop();

  // Slots held and searches waiting, for diagnostics and tests.
  size_t Busy() const;
  size_t Waiting() const;

  const Options& options() const { return options_; }

 private:
  struct waiter {
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Slot)> run;
    std::function<void()> refused;
  };
  // Shared with the slots, which may outlive the gate.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;                      // guarded by mu
    size_t busy = 0;                           // guarded by mu
    std::deque<waiter> waiting;                // guarded by mu; deadlines in order
    std::deque<std::function<void()>> ready;   // guarded by mu; work for the threads
  };

  // A slot of `s`, taken under its lock.
  static Slot takeSlot(const std::shared_ptr<state>& s, size_t slots);
  // A thread's loop: refuses the waiters whose time ran out and runs the ready jobs.
  static void work(const std::shared_ptr<state>& s);

  const Options options_;
  const std::shared_ptr<state> state_ = std::make_shared<state>();
  std::mutex stop_mu_;
  std::vector<std::thread> threads_;  // guarded by stop_mu_ once running
};

}  // namespace norvask::es
