// The search gate: slots bound the searches under way, waiters get freed slots in arrival order
// or are refused once their wait runs out, and stopping drops what has not started.

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "es/search_gate.h"

namespace norvask::es {
namespace {

using namespace std::chrono_literals;

// What the gate did with each search, in the order it happened.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Enters a search named `name` that keeps its slot in `held` and fulfils `admitted` once it
// runs (or is refused).
void enter(SearchGate& gate, Journal& journal, std::string name, SearchGate::Slot* held,
           std::promise<std::thread::id>* admitted) {
  gate.Enter(
      [&journal, name, held, admitted](SearchGate::Slot slot) {
        journal.Add("run " + name);
        *held = std::move(slot);
        admitted->set_value(std::this_thread::get_id());
      },
      [&journal, name, admitted] {
        journal.Add("refused " + name);
        admitted->set_value(std::thread::id());
      });
}

TEST(SearchGate, SlotsBoundTheSearchesAndPassToWaitersInArrivalOrder) {
  SearchGate gate({.slots = 2, .max_wait = 60s, .threads = 2});
  Journal journal;
  SearchGate::Slot held[4];
  std::promise<std::thread::id> admitted[4];
  for (int i = 0; i < 4; ++i) enter(gate, journal, std::to_string(i), &held[i], &admitted[i]);
  auto first = admitted[0].get_future(), second = admitted[1].get_future();
  // The work runs on the gate's threads, never on the caller's.
  EXPECT_NE(first.get(), std::this_thread::get_id());
  EXPECT_NE(second.get(), std::this_thread::get_id());
  EXPECT_EQ(gate.Busy(), 2u);
  EXPECT_EQ(gate.Waiting(), 2u);

  // A copy keeps the slot; the last one frees it, for the search that has waited longest.
  SearchGate::Slot copy = held[1];
  held[1].reset();
  EXPECT_EQ(gate.Waiting(), 2u);
  copy.reset();
  auto third = admitted[2].get_future();
  third.wait();
  EXPECT_EQ(gate.Waiting(), 1u);
  held[0].reset();
  admitted[3].get_future().wait();
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"run 0", "run 1", "run 2", "run 3"}));
  EXPECT_EQ(gate.Busy(), 2u);
  held[2].reset();
  held[3].reset();
  EXPECT_EQ(gate.Busy(), 0u);
}

TEST(SearchGate, AWaiterIsRefusedOnceItsWaitRunsOut) {
  for (const auto wait : {0ms, 20ms}) {
    SearchGate gate({.slots = 1, .max_wait = wait, .threads = 1});
    Journal journal;
    SearchGate::Slot held[2];
    std::promise<std::thread::id> admitted[2];
    enter(gate, journal, "first", &held[0], &admitted[0]);
    admitted[0].get_future().wait();
    enter(gate, journal, "late", &held[1], &admitted[1]);
    EXPECT_EQ(admitted[1].get_future().get(), std::thread::id()) << wait.count();
    EXPECT_FALSE(held[1]);
    // The slot freed afterwards goes to nobody: the refused search is gone.
    held[0].reset();
    EXPECT_EQ(gate.Busy(), 0u);
    EXPECT_EQ(journal.Events(), (std::vector<std::string>{"run first", "refused late"}))
        << wait.count();
  }
}

TEST(SearchGate, StopDropsWhatHasNotStarted) {
  Journal journal;
  SearchGate::Slot held[3];
  std::promise<std::thread::id> admitted[3];
  {
    SearchGate gate({.slots = 1, .max_wait = 60s, .threads = 1});
    enter(gate, journal, "running", &held[0], &admitted[0]);
    admitted[0].get_future().wait();
    enter(gate, journal, "waiting", &held[1], &admitted[1]);
    gate.Stop();
    enter(gate, journal, "after", &held[2], &admitted[2]);
    EXPECT_EQ(gate.Waiting(), 0u);
  }
  // A slot outliving its gate lets go quietly.
  held[0].reset();
  EXPECT_EQ(journal.Events(), std::vector<std::string>{"run running"});
}

}  // namespace
}  // namespace norvask::es
