#include "app/mempool_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace norvask::app {
namespace {

std::string tx(int i, size_t size = 10) {
  std::string t = "tx" + std::to_string(i);
  t.resize(size, '.');
  return t;
}

TEST(MempoolGateTest, RefusesOnlyWhileWhatItAdmittedFillsEitherLimit) {
  MempoolGate gate({.txs = 3, .bytes = 1000});
  std::string why;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.Admit(tx(i), &why)) << i;
  EXPECT_TRUE(gate.Admit(tx(1), &why)) << "a transaction already admitted is not counted twice";
  EXPECT_FALSE(gate.Admit(tx(3), &why));
  EXPECT_EQ(why,
            "mempool full: 3 transactions of 30 bytes wait for a block (mempool_size 3, "
            "mempool_max_txs_bytes 1000); try again later");
  EXPECT_EQ(gate.Count(), 3u);

  MempoolGate bytes({.txs = 100, .bytes = 25});
  EXPECT_TRUE(bytes.Admit(tx(0), &why));
  EXPECT_TRUE(bytes.Admit(tx(1, 15), &why)) << "exactly at the byte limit";
  EXPECT_FALSE(bytes.Admit(tx(2, 1), &why));
  EXPECT_EQ(bytes.Bytes(), 25u);
}

TEST(MempoolGateTest, DeliveredTransactionsLeaveWhenTheBlockCommits) {
  MempoolGate gate({.txs = 2, .bytes = 1000});
  ASSERT_TRUE(gate.Admit(tx(0), nullptr));
  ASSERT_TRUE(gate.Admit(tx(1), nullptr));
  gate.Delivered(tx(0));
  gate.Delivered(tx(9));  // another node's transaction: never admitted here
  // The engine still holds the block's transactions until the block commits.
  EXPECT_FALSE(gate.Admit(tx(2), nullptr));
  gate.Committed();
  EXPECT_EQ(gate.Count(), 1u);
  EXPECT_TRUE(gate.Admit(tx(2), nullptr));
  EXPECT_EQ(gate.Bytes(), 20u);
}

TEST(MempoolGateTest, RechecksKeepWhatTheEngineHoldsAndDropTheRest) {
  MempoolGate gate({.txs = 10, .bytes = 1000});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate.Admit(tx(i), nullptr));
  gate.Committed();
  // The engine rechecks what it holds: tx0 passes, tx1 is refused, tx5 was held from before
  // this process started; tx2 and tx3 the engine no longer holds and never rechecks.
  gate.Rechecked(tx(0), true);
  gate.Rechecked(tx(1), false);
  gate.Rechecked(tx(5), true);
  EXPECT_EQ(gate.Count(), 4u);  // tx0, tx2, tx3, tx5
  gate.Committed();
  gate.Rechecked(tx(0), true);
  gate.Rechecked(tx(5), true);
  EXPECT_EQ(gate.Count(), 4u) << "an entry unseen by one recheck is kept: it may have overlapped";
  gate.Committed();
  EXPECT_EQ(gate.Count(), 2u) << "unseen over two Commits: forgotten";
  EXPECT_EQ(gate.Bytes(), 20u);
}

TEST(MempoolGateTest, RechecksOfUnknownTransactionsStayBounded) {
  MempoolGate gate({.txs = 2, .bytes = 1000});
  for (int i = 0; i < 10; ++i) gate.Rechecked(tx(i), true);
  EXPECT_EQ(gate.Count(), 4u);
}

}  // namespace
}  // namespace norvask::app
