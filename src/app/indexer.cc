#include "app/indexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/gotext.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace norvask::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Indexer::Indexer(kvstore::DB& db, const es::Client& es, IndexProgress& progress,
                 int64_t committed, Options options)
    : db_(db), es_(es), progress_(progress), options_(options) {
  // Everything before the oldest journal record is done; with none, everything committed.
  indexed_ = committed;
  (void)db_.Iterate(kJournalPrefix, [&](std::string_view key, std::string_view) {
    if (auto h = JournalHeight(key)) indexed_ = std::min(indexed_, *h - 1);
    return false;
  });
  progress_.SetCommitted(std::max(progress_.Committed(), committed));
  progress_.SetIndexed(indexed_);
  progress_.SetVisible(indexed_);
  progress_.SetActive(true);
}

Indexer::~Indexer() { Stop(); }

void Indexer::Start() {
  woken_ = true;  // journal records left from before start-up
  progress_.SetWake([this] {
    {
      std::lock_guard lock(mu_);
      woken_ = ticked_ = true;
    }
    cv_.notify_all();
  });
  worker_ = std::thread([this] { run(); });
  clock_ = std::thread([this] { keepTime(); });
}

void Indexer::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (clock_.joinable()) clock_.join();
  progress_.SetWake(nullptr);
}

void Indexer::keepTime() {
  const metrics::Metrics& m = metrics::Get();
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    const auto next = progress_.ExpireWaits(SteadyClock::now());
    m.Index.LagSeconds.Set(progress_.LagSeconds(unixNanosNow()));
    m.Index.IndexedHeight.Set(static_cast<double>(progress_.Indexed()));
    lock.lock();
    auto until = SteadyClock::now() + std::chrono::seconds(1);
    if (next) until = std::min(until, *next);
    cv_.wait_until(lock, until, [this] { return stop_ || ticked_; });
    ticked_ = false;
  }
}

std::vector<JournalBlock> Indexer::load(int64_t committed, bool& more, bool& failed) {
  std::vector<JournalBlock> blocks;
  size_t documents = 0;
  more = false;
  failed = false;
  Status st = db_.Iterate(kJournalPrefix, [&](std::string_view key, std::string_view value) {
    auto height = JournalHeight(key);
    if (!height || *height > committed) return false;
    if (!blocks.empty() && documents >= options_.max_documents) {
      more = true;
      return false;
    }
    auto block = DecodeJournalBlock(*height, value);
    if (!block) {
      // Nothing can make it readable later: it is dropped, loudly, not retried for ever.
      log::Errorf("indexer: {}; the block's documents are left to norvask-admin reindex",
                  block.error());
      JournalBlock empty;
      empty.height = *height;
      blocks.push_back(std::move(empty));
      return true;
    }
    documents += block->entries.size();
    blocks.push_back(std::move(*block));
    return true;
  });
  if (!st) {
    log::Errorf("indexer: reading the index journal: {}", st.error());
    failed = true;
  }
  return blocks;
}

void Indexer::run() {
  auto pause = options_.first_pause;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || woken_; });
      if (stop_) return;
      woken_ = false;
    }
    // The committed height is read before the journal: every block up to it has its record.
    const int64_t committed = progress_.Committed();
    bool more = true;
    bool failed = false;
    while (more) {
      std::vector<JournalBlock> blocks = load(committed, more, failed);
      if (failed) break;
      if (blocks.empty()) break;
      while (!process(blocks)) {
        if (!sleep(pause)) return;
      }
      pause = options_.first_pause;
      kvstore::Batch done;
      for (const JournalBlock& b : blocks) done.Delete(JournalKey(b.height));
      const int64_t through = more ? blocks.back().height : committed;
      done.Put(kIndexedHeightKey, std::to_string(through));
      if (Status st = db_.Write(done); !st) {
        // The work is done; only its record failed. It is done again after a restart.
        log::Errorf("indexer: recording indexed height {}: {}", through, st.error());
      }
      indexed_ = through;
      if (more) {
        // A long backlog (a restart after an outage, a restored snapshot) shows its progress.
        log::Infof("indexer: indexed through height {} of {}", through, committed);
      }
      progress_.SetIndexed(indexed_);
      publishVisible();
    }
    if (failed) {
      // Nothing is claimed that the journal could not confirm; tried again after a pause.
      if (!sleep(pause)) return;
      std::lock_guard lock(mu_);
      woken_ = true;
      continue;
    }
    if (indexed_ < committed) {
      indexed_ = committed;
      progress_.SetIndexed(indexed_);
    }
    publishVisible();
  }
}

bool Indexer::process(const std::vector<JournalBlock>& blocks) {
  // Indices first: a schema's index exists before any of its documents is sent.
  for (const JournalBlock& b : blocks) {
    for (const JournalEntry& e : b.entries) {
      if (e.kind == JournalEntry::Kind::CreateIndex && !createIndex(e)) return false;
    }
  }
  // Per schema, per id the latest version of the pass, with the body the store holds now.
  std::map<std::string, std::map<std::string, es::VersionedDocument>> batches;
  for (const JournalBlock& b : blocks) {
    for (const JournalEntry& e : b.entries) {
      if (e.kind != JournalEntry::Kind::Document) continue;
      es::VersionedDocument& d = batches[e.schema][e.id];
      if (d.Version >= e.version) continue;
      d.ID = e.id;
      d.Version = e.version;
      d.JSON.clear();
      auto body = db_.Get(e.key);
      if (!body) {
        log::Errorf("indexer: reading {}: {}", e.key, body.error());
        return false;
      }
      if (!body->has_value()) {
        refused(e.schema, e.id, "the store holds no record " + e.key);
        batches[e.schema].erase(e.id);
        continue;
      }
      d.JSON = std::move(**body);
    }
  }
  for (auto& [schema, docs] : batches) {
    std::vector<es::VersionedDocument> list;
    list.reserve(docs.size());
    for (auto& [id, d] : docs) list.push_back(std::move(d));
    docs.clear();
    if (!indexDocuments(schema, std::move(list))) return false;
    unrefreshed_.insert(schema);
  }
  return true;
}

bool Indexer::createIndex(const JournalEntry& e) {
  auto pause = options_.first_pause;
  for (;;) {
    auto client = es_.GetClient();
    std::optional<Error> err;
    bool transient = true;
    if (client) {
      es::ESRequest req;
      req.Method = "PUT";
      req.Path = es::IndexPath(e.schema);
      req.Body = e.mapping;
      auto resp = (*client)->PerformRequest(req);
      if (resp && resp->StatusCode < 300) return true;
      if (!resp) {
        err = resp.error();
      } else {
        err = es::StatusError(*resp);
        transient = resp->StatusCode == 429 || resp->StatusCode >= 500;
      }
    } else {
      err = client.error();
    }
    log::Errorf("_norvask_esDriver_CreateIndex_out||index={}||err={}", e.schema, *err);
    log::Errorf("DoESCreateSchemaAction get index mapping error: {:+}", *err);
    // An index that exists already, or a mapping the cluster refuses, stays as it is.
    if (!transient) return true;
    if (!sleep(pause)) return false;
  }
}

bool Indexer::indexDocuments(const std::string& schema, std::vector<es::VersionedDocument> docs) {
  const metrics::Metrics& m = metrics::Get();
  auto pause = options_.first_pause;
  // Documents the cluster answered "not now" are sent again a bounded number of times; a
  // cluster that does not answer at all is waited for without bound.
  int item_rounds = 0;
  while (!docs.empty()) {
    const auto t0 = SteadyClock::now();
    es::VersionedBulk bulk = es_.IndexVersioned(schema, docs);
    m.ABCI.ElasticSearchCommitTime.Observe(
        std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    log::Infof("abci commit to es: time_used={}", FormatDuration(SteadyClock::now() - t0));
    if (bulk.Failure) {
      log::Errorf("DoESInsertAction error: {}", *bulk.Failure);
      m.ABCI.ElasticSearchBulkFailures.Inc();
      if (bulk.Transient) {
        if (!sleep(pause)) return false;
        continue;
      }
      // One document makes the whole request invalid: halves until it stands alone.
      if (docs.size() == 1) {
        refused(schema, docs[0].ID, bulk.Failure->Message());
        return true;
      }
      const auto half = docs.begin() + static_cast<std::ptrdiff_t>(docs.size() / 2);
      std::vector<es::VersionedDocument> second(std::make_move_iterator(half),
                                                std::make_move_iterator(docs.end()));
      docs.erase(half, docs.end());
      return indexDocuments(schema, std::move(docs)) &&
             indexDocuments(schema, std::move(second));
    }
    // Answers come in request order; ids name them when the cluster says less.
    std::map<std::string_view, const es::BulkItemResult*> outcome;
    for (const auto& actions : bulk.Answer.Items) {
      for (const auto& [action, item] : actions) {
        if (item) outcome.emplace(item->Id, &*item);
      }
    }
    std::vector<es::VersionedDocument> again;
    auto sendAgain = [&](es::VersionedDocument& d, std::string_view why) {
      if (item_rounds + 1 < options_.max_item_attempts) return again.push_back(std::move(d));
      refused(schema, d.ID,
              fmt::format("still not taken after {} attempts: {}", options_.max_item_attempts,
                          why));
    };
    for (es::VersionedDocument& d : docs) {
      auto it = outcome.find(d.ID);
      if (it == outcome.end()) {
        sendAgain(d, "not in the answer");
        continue;
      }
      const es::BulkItemResult& item = *it->second;
      switch (es::ClassifyBulkItem(item)) {
        case es::ItemFate::Indexed:
        case es::ItemFate::UpToDate:
          break;
        case es::ItemFate::Refused:
          refused(schema, d.ID,
                  item.Error ? fmt::format("{}: {}", item.Error->Type, item.Error->Reason)
                             : fmt::format("status {}", item.Status));
          break;
        case es::ItemFate::Retry:
          sendAgain(d, fmt::format("status {}{}", item.Status,
                                   item.Error ? ": " + item.Error->Reason : ""));
          break;
      }
    }
    ++item_rounds;
    docs = std::move(again);
    if (!docs.empty() && !sleep(pause)) return false;
  }
  return true;
}

void Indexer::refused(const std::string& schema, const std::string& id,
                      const std::string& reason) {
  log::WithField("schema", schema)
      .WithField("id", id)
      .WithField("reason", reason)
      .Errorf("DoESInsertAction document refused");
  metrics::Get().ABCI.ElasticSearchRefusedDocuments.Inc();
}

void Indexer::publishVisible() {
  if (progress_.Visible() >= indexed_) return;
  if (!unrefreshed_.empty()) {
    // The cluster makes writes searchable by itself within its refresh interval; a reader that
    // waits for them is served sooner.
    if (!progress_.RefreshWanted()) return;
    for (const std::string& index : unrefreshed_) es_.Refresh(index);
    unrefreshed_.clear();
  }
  progress_.SetVisible(indexed_);
}

bool Indexer::sleep(std::chrono::milliseconds& pause) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, pause, [this] { return stop_; });
  pause = std::min(pause * 2, options_.max_pause);
  return !stop_;
}

}  // namespace norvask::app
