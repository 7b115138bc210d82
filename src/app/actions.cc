#include "app/actions.h"

#include <cstdlib>


#include <fmt/format.h>

#include "app/app.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace norvask::app {

const std::map<Action, ActionFunc>& ActionTypes() {
  static const std::map<Action, ActionFunc> table = {
      {ESInsertAction, &DoESInsertAction},
      {KVStoreInsertAction, &DoKVStoreInsertAction},
      {ESCreateSchemaAction, &DoESCreateSchemaAction},
  };
  return table;
}

std::map<Action, BufferItems> ClassifyBufferItems(const BufferItems& items) {
  std::map<Action, BufferItems> groups;
  for (const auto& item : items) {
    for (Action a : item->Actions()) groups[a].push_back(item);
  }
  return groups;
}

Status DoESCreateSchemaAction(App& app, const BufferItems& items) {
  if (!app.useESIndex()) return {};
  for (const auto& item : items) {
    auto mapping = item->GetData();
    if (!mapping) {
      log::Errorf("DoESCreateSchemaAction get index mapping error: {:+}", mapping.error());
      continue;
    }
    // Created by the indexer, before any document of the schema.
    JournalEntry e;
    e.kind = JournalEntry::Kind::CreateIndex;
    e.schema = item->GetSchemaName();
    e.mapping = std::move(*mapping);
    app.CommitJournal().entries.push_back(std::move(e));
  }
  return {};
}

Status DoESInsertAction(App& app, const BufferItems& items) {
  log::Debugf("DoESInsertAction len(data)={}", items.size());
  if (items.empty()) return {};
  if (!app.useESIndex()) {
    log::Debug("DoESInsertAction not use es index");
    return {};
  }
  // Indexed by the indexer from the store records this Commit writes. The version comes from the
  // block: a later document of the same id carries a higher one, on every node alike.
  JournalBlock& journal = app.CommitJournal();
  int64_t position = 0;
  for (const auto& item : items) {
    auto doc = item->GetData();
    if (!doc) {
      log::Errorf("DoESInsertAction error: {}", doc.error());
      continue;
    }
    JournalEntry e;
    e.schema = item->GetSchemaName();
    e.id = item->GetESKey();
    e.key = item->GetKVStoreKey();
    e.version = DocumentVersion(journal.height, position++);
    journal.entries.push_back(std::move(e));
  }
  return {};
}

Status DoKVStoreInsertAction(App& app, const BufferItems& items) {
  kvstore::Batch& batch = app.CommitBatch();
  for (const auto& item : items) {
    const std::string key = item->GetKVStoreKey();
    // The block's last value of the key, marshalled while the block was delivered; an earlier
    // write of the key in the block is overwritten by the last one in the same batch anyway.
    std::string own;
    std::string_view value;
    if (const std::string* ahead = app.AheadValue(key)) {
      value = *ahead;
    } else {
      auto marshalled = item->GetMarshalData();
      if (!marshalled) {
        log::Errorf("DoKVStoreInsertAction marshal error={}", marshalled.error());
        continue;
      }
      own = std::move(*marshalled);
      value = own;
    }
#if NORVASK_FAULT_POINTS
    // Test builds only: NORVASK_FAULT_POINT=alter-document makes this node store the first
    // document it writes differently from every other node (a blank after its JSON), as a
    // faulty disk or a bug would.
    static bool altered = false;
    if (const char* armed = std::getenv("NORVASK_FAULT_POINT");
        !altered && armed != nullptr && std::string_view(armed) == "alter-document") {
      altered = true;
      log::Errorf("fault point reached, altering the document stored under {}", key);
      own = std::string(value) + ' ';
      value = own;
    }
#endif
    batch.Put(key, value);
    // The batch is written with the state at the end of Commit, or the node stops.
    app.CommitState().RefreshUpdateTime(item->GetSchemaName(),
                                        TimeFromUnixNanos(app.CommitJournal().time_unix_nanos));
  }
  return {};
}

}  // namespace norvask::app
