#include "app/actions.h"

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "app/app.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace norvask::app {
namespace {

double millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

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
    if (auto r = app.ES()->CreateIndex(item->GetSchemaName(), *mapping); !r) {
      log::Errorf("DoESCreateSchemaAction get index mapping error: {:+}", r.error());
    }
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
  // Per schema, id to document; a later document of an id replaces the earlier one.
  std::map<std::string, es::Documents> batches;
  for (const auto& item : items) {
    auto doc = item->GetData();
    if (!doc) {
      log::Errorf("DoESInsertAction error: {}", doc.error());
      continue;
    }
    batches[item->GetSchemaName()][item->GetESKey()] = std::move(*doc);
  }
  const metrics::Metrics& m = metrics::Get();
  for (const auto& [schema, docs] : batches) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = app.ES()->InsertBatchDocument(schema, docs);
    m.ABCI.ElasticSearchCommitTime.Observe(millisSince(t0));
    log::Infof("abci commit to es: time_used={}",
               FormatDuration(std::chrono::steady_clock::now() - t0));
    if (!res) {
      log::Errorf("DoESInsertAction error: {}", res.error());
      continue;
    }
    size_t refused = 0;
    for (const auto& [id, outcome] : *res) {
      if (outcome.ok) continue;
      ++refused;
      log::WithField("schema", schema)
          .WithField("id", id)
          .WithField("reason", outcome.reason)
          .Errorf("DoESInsertAction document refused");
    }
    if (refused > 0) m.ABCI.ElasticSearchRefusedDocuments.Add(static_cast<double>(refused));
    app.CommitState().RefreshUpdateTime(schema);
  }
  return {};
}

Status DoKVStoreInsertAction(App& app, const BufferItems& items) {
  kvstore::Batch& batch = app.CommitBatch();
  for (const auto& item : items) {
    auto value = item->GetMarshalData();
    if (!value) {
      log::Errorf("DoKVStoreInsertAction marshal error={}", value.error());
      continue;
    }
    batch.Put(item->GetKVStoreKey(), *value);
    // The batch is written with the state at the end of Commit, or the node stops.
    app.CommitState().RefreshUpdateTime(item->GetSchemaName());
  }
  return {};
}

}  // namespace norvask::app
