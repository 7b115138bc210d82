#include "app/index_progress.h"

#include <fmt/format.h>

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

void IndexProgress::SetCommitted(int64_t height) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    committed_ = height;
    wake = wake_;
  }
  if (wake) wake();
}

void IndexProgress::SetIndexed(int64_t height, std::optional<int64_t> oldest_pending) {
  std::lock_guard lock(mu_);
  indexed_ = height;
  oldest_pending_ = oldest_pending;
}

void IndexProgress::SetVisible(int64_t height) {
  std::vector<std::function<void(bool)>> ready;
  {
    std::lock_guard lock(mu_);
    visible_ = height;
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
  if (!oldest_pending_ || *oldest_pending_ >= now_unix_nanos) return 0;
  return static_cast<double>(now_unix_nanos - *oldest_pending_) / 1e9;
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
    if (active_ && height > visible_) {
      waits_.emplace(Clock::now() + timeout, waiter{height, std::move(done)});
      wake = wake_;
      waiting = true;
    }
  }
  if (!waiting) return done(true);
  if (wake) wake();
}

bool IndexProgress::RefreshWanted() const {
  std::lock_guard lock(mu_);
  for (const auto& [deadline, w] : waits_) {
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
