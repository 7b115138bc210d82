// The indexer: brings every committed block's index work (the index journal, written by Commit)
// into the search cluster, in commit order, off the consensus path. Consensus never waits on
// it; it waits on the cluster as long as the cluster needs.
//
// One pass takes the oldest journal records up to the committed height (a bounded number of
// documents), creates the indices they name, then sends one bulk request per schema with each
// document's block-derived version, and finally removes the records and notes the height in the
// same write. A request that fails for now (no answer, 429, 5xx) is sent again after a pause
// that doubles up to a bound; a bulk request that the cluster refuses as a whole is split in
// halves until the document that makes it invalid stands alone, and that document is refused
// (logged and counted), so one document never holds back another. Documents refused one by one
// are logged and counted, never retried; those the cluster could not take for now are sent
// again, up to max_item_attempts times in all. A cluster that does not answer is waited for
// without bound: nothing committed is given up for an outage.
//
// A second thread keeps time: it ends waits for a searchable height whose time is up and
// publishes the lag, also while a request to the cluster hangs.
//
// Thread-safety: Start and Stop are called from one thread; the rest is internal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/index_journal.h"
#include "app/index_progress.h"
#include "es/client.h"
#include "kvstore/kvstore.h"

namespace norvask::app {

class Indexer {
 public:
  struct Options {
    std::chrono::milliseconds first_pause{200};
    std::chrono::milliseconds max_pause{5'000};
    size_t max_documents = 10'000;  // per pass; a pass takes at least one block
    int max_item_attempts = 10;     // of a document the cluster keeps answering 429 or 5xx
  };

  // `committed` is the store's height at start-up. The store, the client and the progress
  // outlive the indexer.
  Indexer(kvstore::DB& db, const es::Client& es, IndexProgress& progress, int64_t committed,
          Options options);
  Indexer(kvstore::DB& db, const es::Client& es, IndexProgress& progress, int64_t committed)
      : Indexer(db, es, progress, committed, Options{}) {}
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  void Start();
  // Asks both threads to end and waits for them (a request to the cluster under way is waited
  // for).
  void Stop();

 private:
  struct pass;
  void run();
  void keepTime();
  // Pending journal blocks up to `committed`, oldest first, at most max_documents documents
  // (at least one block); `more` tells whether more wait beyond them, `failed` that the
  // journal could not be read.
  std::vector<JournalBlock> load(int64_t committed, bool& more, bool& failed);
  // False when stopping interrupted the pass.
  bool process(const std::vector<JournalBlock>& blocks);
  bool createIndex(const JournalEntry& e);
  bool indexDocuments(const std::string& schema, std::vector<es::VersionedDocument> docs);
  void refused(const std::string& schema, const std::string& id, const std::string& reason);
  // Makes what was indexed searchable when a reader waits for it.
  void publishVisible();
  // Waits `pause` or until stopped; the next pause, doubled up to the bound.
  bool sleep(std::chrono::milliseconds& pause);

  kvstore::DB& db_;
  const es::Client& es_;
  IndexProgress& progress_;
  const Options options_;
  int64_t indexed_ = 0;                // the indexer thread's own
  std::set<std::string> unrefreshed_;  // indices written since the last refresh; same

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  bool woken_ = false;  // guarded by mu_: work for the indexer thread
  bool ticked_ = false;  // guarded by mu_: a new wait for the clock thread
  std::thread worker_;
  std::thread clock_;
};

}  // namespace norvask::app
