#include "es/search_gate.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "log/log.h"

namespace norvask::es {

SearchGate::SearchGate(Options options)
    : options_{std::max<size_t>(options.slots, 1), options.max_wait,
               std::max<size_t>(options.threads, 1)} {
  threads_.reserve(options_.threads);
  for (size_t i = 0; i < options_.threads; ++i) threads_.emplace_back([s = state_] { work(s); });
}

SearchGate::~SearchGate() { Stop(); }

SearchGate::Slot SearchGate::takeSlot(const std::shared_ptr<state>& s, size_t slots) {
  // The pointer only marks the slot as held; the deleter gives it back, or hands it on to the
  // search that has waited longest.
  return Slot(static_cast<void*>(s.get()), [s, slots](void*) {
    std::lock_guard lock(s->mu);
    if (!s->stopped && !s->waiting.empty()) {
      // The waiter goes whole into the job, so that what it holds is let go outside the lock.
      s->ready.push_back(
          [w = std::move(s->waiting.front()), slot = takeSlot(s, slots)]() mutable {
            w.run(std::move(slot));
          });
      s->waiting.pop_front();
    } else {
      --s->busy;
    }
    s->cv.notify_one();
  });
}

void SearchGate::Enter(std::function<void(Slot)> run, std::function<void()> refused) {
  const std::shared_ptr<state>& s = state_;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;  // both go with this call's arguments, outside the lock
    if (s->busy < options_.slots) {
      ++s->busy;
      // The slot moves on into `run`: the job keeps no copy of its own.
      s->ready.push_back([run = std::move(run), slot = takeSlot(s, options_.slots)]() mutable {
        run(std::move(slot));
      });
    } else if (options_.max_wait.count() <= 0) {
      s->ready.push_back(std::move(refused));
    } else {
      s->waiting.push_back(
          {std::chrono::steady_clock::now() + options_.max_wait, std::move(run),
           std::move(refused)});
    }
  }
  // Every thread: one of them may be waiting for an earlier deadline only.
  s->cv.notify_all();
}

void SearchGate::work(const std::shared_ptr<state>& s) {
  std::unique_lock lock(s->mu);
  while (!s->stopped) {
    const auto now = std::chrono::steady_clock::now();
    while (!s->waiting.empty() && s->waiting.front().deadline <= now) {
      s->ready.push_back([w = std::move(s->waiting.front())] { w.refused(); });
      s->waiting.pop_front();
    }
    if (!s->ready.empty()) {
      std::function<void()> job = std::move(s->ready.front());
      s->ready.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::Errorf("search gate: a search job failed: {}", e.what());
      } catch (...) {
        log::Errorf("search gate: a search job failed");
      }
      job = nullptr;
      lock.lock();
      continue;
    }
    if (s->waiting.empty()) {
      s->cv.wait(lock);
    } else {
      s->cv.wait_until(lock, s->waiting.front().deadline);
    }
  }
}

void SearchGate::Stop() {
  std::deque<waiter> waiting;
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    waiting.swap(state_->waiting);
    ready.swap(state_->ready);
  }
  state_->cv.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(stop_mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from one of its own jobs: that thread ends once the job returns
    } else {
      t.join();
    }
  }
  // `waiting` and `ready` go here, outside the lock: the slots they hold take it.
}

size_t SearchGate::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

size_t SearchGate::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

}  // namespace norvask::es
