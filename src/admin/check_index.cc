/*
 * Compares the document ids in a node's store with those in its search index, schema by schema,
 * and reports the result as a table or JSON. CheckIndex reads the store once, filling one IDSample
 * per selected schema, then queries each index through indexIDs and, where the index is too large
 * to list, absentFromIndex. Index ids the store seems to lack stay candidates until the store view
 * has caught up and storedAs has looked them up again, so that step must follow the index reads.
 * Each schema ends as one SchemaCheck, whose InSync feeds both reports and the exit status.
 */
#include "admin/check_index.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "admin/node_access.h"
#include "app/buffer.h"
#include "app/index_drift.h"
#include "json/reader.h"
#include "json/writer.h"

namespace norvask::admin {
namespace {

// Elasticsearch refuses a page larger than the index's max_result_window, 10000 by default, so
// raising this has a ceiling.
constexpr int64_t kScrollPage = 5000;
constexpr size_t kMgetChunk = 1000;

// Ids of an index: all of them when `sample` is false, else `limit` ids in random order, which
// is a uniform sample. Pages through a scroll and clears it at the end.
Result<std::vector<std::string>> indexIDs(const es::ESClient& es, std::string_view index,
                                          bool sample, size_t limit) {
  json::Writer q;
  q.BeginObject();
  q.Key("size").Int(kScrollPage);
  q.Key("_source").Bool(false);
  if (sample) {
    // With no sort given, hits come back by descending score, so a random score puts them in
    // random order. The first `limit` hits are then the sample.
    q.Key("query").Raw(R"({"function_score":{"query":{"match_all":{}},"random_score":{}}})");
  } else {
    // Index order is the cheapest for a scroll that reads everything, since no score has to be
    // computed or sorted.
    q.Key("sort").Raw(R"(["_doc"])");
  }
  q.EndObject();
  std::string body = q.Take();
  es::ESRequest req;
  req.Method = "POST";
  req.Path = es::IndexPath(index, "/_search");
  req.Params = {{"scroll", "1m"}};
  req.Body = body;

  std::vector<std::string> ids;
  std::string scrollID;
  json::Parser parser;
  // Errors are kept here instead of returned at once, so that each way out of the loop reaches the
  // code that clears the scroll.
  std::optional<Error> failure;
  for (;;) {
    auto resp = es.PerformRequest(req);
    if (!resp) {
      failure = resp.error();
      break;
    }
    if (resp->StatusCode >= 300) {
      failure = es::StatusError(*resp);
      break;
    }
    auto doc = parser.Parse(resp->Body);
    if (!doc) {
      failure = doc.error();
      break;
    }
    std::string_view sid;
    // Elasticsearch may hand out a new scroll id with a page, and the latest one has to be used.
    // It is copied because simdjson's view lasts only as long as the parsed document.
    if ((*doc)["_scroll_id"].get_string().get(sid) == simdjson::SUCCESS) scrollID = sid;
    simdjson::dom::array hits;
    if ((*doc)["hits"]["hits"].get_array().get(hits) != simdjson::SUCCESS) {
      failure = Error(fmt::format("search of index {}: no hits in the answer", index));
      break;
    }
    // Counts the hits of the page, including those not kept, because an empty page marks the end
    // of the scroll.
    size_t page = 0;
    for (auto hit : hits) {
      std::string_view id;
      if (hit["_id"].get_string().get(id) == simdjson::SUCCESS && ids.size() < limit) {
        ids.emplace_back(id);
      }
      ++page;
    }
    // Listing 12000 documents with a limit of 100000 takes four requests: pages of 5000, 5000 and
    // 2000, then an empty one. A sample stops as soon as `limit` ids are held, usually with the
    // scroll unfinished.
    if (page == 0 || ids.size() >= limit || scrollID.empty()) break;
    body = fmt::format(R"({{"scroll":"1m","scroll_id":{}}})", json::Quote(scrollID));
    // A continuation names no index, as the scroll id stands for the whole search. The scroll time
    // has moved from the URL into the body, hence the cleared parameters.
    req.Path = "/_search/scroll";
    req.Params.clear();
    req.Body = body;
  }
  // An open scroll holds resources on the server until its minute is over, so it is released after
  // a failure too. The answer is ignored: a scroll that was not cleared expires by itself.
  if (!scrollID.empty()) {
    const std::string clear = fmt::format(R"({{"scroll_id":[{}]}})", json::Quote(scrollID));
    es::ESRequest del;
    del.Method = "DELETE";
    del.Path = "/_search/scroll";
    del.Body = clear;
    (void)es.PerformRequest(del);
  }
  if (failure) return std::unexpected(*failure);
  return ids;
}

// Of `ids`, those the index does not hold.
Result<std::vector<std::string>> absentFromIndex(const es::ESClient& es, std::string_view index,
                                                 const std::vector<std::string>& ids) {
  std::vector<std::string> absent;
  json::Parser parser;
  // 2500 ids go out as requests of 1000, 1000 and 500. An empty list sends nothing and gives an
  // empty result.
  for (size_t at = 0; at < ids.size(); at += kMgetChunk) {
    json::Writer w;
    w.BeginObject().Key("ids").BeginArray();
    for (size_t i = at; i < std::min(ids.size(), at + kMgetChunk); ++i) w.String(ids[i]);
    w.EndArray().EndObject();
    const std::string body = w.Take();
    es::ESRequest req;
    req.Method = "POST";
    req.Path = es::IndexPath(index, "/_mget");
    req.Params = {{"_source", "false"}};
    req.Body = body;
    auto resp = es.PerformRequest(req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->StatusCode >= 300) return std::unexpected(es::StatusError(*resp));
    auto doc = parser.Parse(resp->Body);
    if (!doc) return std::unexpected(doc.error());
    simdjson::dom::array docs;
    if ((*doc)["docs"].get_array().get(docs) != simdjson::SUCCESS) {
      return Fail(fmt::format("multi-get of index {}: no docs in the answer", index));
    }
    for (auto d : docs) {
      bool found = false;
      std::string_view id;
      if (d["_id"].get_string().get(id) != simdjson::SUCCESS) continue;
      // An entry without a readable found flag counts as absent, just like one that says false.
      if (d["found"].get_bool().get(found) != simdjson::SUCCESS || !found) absent.emplace_back(id);
    }
  }
  return absent;
}

// The key alone does not settle the schema, as its parts are joined by underscores: schema "a"
// with id "b_c" and schema "a_b" with id "c" give the same key. The schema name in the stored
// value tells them apart.
bool storedAs(const kvstore::DB& store, const std::string& schema, const std::string& id) {
  auto v = store.Get(fmt::format("{}_{}_{}", app::kDocKeyPrefix, schema, id));
  if (!v || !v->has_value()) return false;
  auto name = app::StoredSchemaName(**v);
  return name && *name == schema;
}

void keepExample(std::vector<std::string>& examples, const std::string& id) {
  if (examples.size() < kExamplesKept) examples.push_back(id);
}

}  // namespace

void IDSample::Add(std::string_view id) {
  // Counted before the draw, so that seen_ - 1 below is the inclusive upper bound for the current
  // text.
  ++seen_;
  if (ids_.size() < limit_) {
    ids_.emplace_back(id);
    return;
  }
  // The n-th text replaces a kept one with probability limit/n.
  std::uniform_int_distribution<uint64_t> pick(0, seen_ - 1);
  // With a limit of 3, the seventh text draws from 0 to 6: slots 0, 1 and 2 replace a kept id, a
  // chance of 3 in 7, and 3 to 6 drop the text. Once texts are replaced, ids_ no longer follows
  // the order of the stream.
  const uint64_t slot = pick(rng_);
  if (slot < limit_) ids_[slot] = std::string(id);
}

// Without sampling the ids decide and the counts may differ: 500 stored and 502 indexed is in sync
// when the two others were committed during the check. A sampled check also needs equal counts, so
// 250000 against 250001 differs even if no sampled id does.
bool SchemaCheck::InSync() const {
  if (!IndexCount) return false;
  if (MissingFromIndex > 0 || ExtraInIndex > 0) return false;
  // A sample can miss a difference that the counts show.
  return !Sampled || StoreCount == *IndexCount;
}

std::string FormatCheckTable(const std::vector<SchemaCheck>& checks) {
  struct row {
    std::string cells[7];
  };
  std::vector<row> rows;
  rows.push_back({{"SCHEMA", "STORE", "INDEX", "MISSING", "EXTRA", "IDS CHECKED", "STATUS"}});
  for (const SchemaCheck& c : checks) {
    rows.push_back({{c.Schema, std::to_string(c.StoreCount),
                     c.IndexCount ? std::to_string(*c.IndexCount) : "-",
                     std::to_string(c.MissingFromIndex), std::to_string(c.ExtraInIndex),
                     fmt::format("{}{}", c.StoreIDsChecked + c.IndexIDsChecked,
                                 c.Sampled ? " (sample)" : ""),
                     !c.IndexCount ? "no index" : c.InSync() ? "ok" : "differs"}});
  }
  // Widths need a pass over all rows, header included, before the first line can be formatted.
  size_t width[7] = {};
  for (const row& r : rows) {
    for (size_t i = 0; i < 7; ++i) width[i] = std::max(width[i], r.cells[i].size());
  }
  std::string out;
  for (const row& r : rows) {
    std::string line;
    for (size_t i = 0; i < 7; ++i) {
      // Names left-aligned, figures right-aligned, the status last without padding.
      if (i == 0) {
        line += fmt::format("{:<{}}", r.cells[i], width[i]);
      } else if (i == 6) {
        line += "  " + r.cells[i];
      } else {
        line += fmt::format("  {:>{}}", r.cells[i], width[i]);
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string FormatCheckJSON(const std::vector<SchemaCheck>& checks) {
  json::Writer w;
  w.BeginObject();
  // True for an empty list of checks, since all_of finds nothing that differs.
  w.Key("in_sync").Bool(std::all_of(checks.begin(), checks.end(),
                                    [](const SchemaCheck& c) { return c.InSync(); }));
  w.Key("schemas").BeginArray();
  for (const SchemaCheck& c : checks) {
    w.BeginObject();
    w.Key("schema").String(c.Schema);
    w.Key("in_sync").Bool(c.InSync());
    w.Key("store_count").Int(c.StoreCount);
    w.Key("index_exists").Bool(c.IndexCount.has_value());
    // A missing index is written as 0 here, the same as an empty one; index_exists is what
    // separates the two.
    w.Key("index_count").Int(c.IndexCount.value_or(0));
    w.Key("sampled").Bool(c.Sampled);
    w.Key("store_ids_checked").Int(c.StoreIDsChecked);
    w.Key("index_ids_checked").Int(c.IndexIDsChecked);
    w.Key("missing_from_index").Int(c.MissingFromIndex);
    w.Key("extra_in_index").Int(c.ExtraInIndex);
    w.Key("missing_examples").BeginArray();
    for (const auto& id : c.MissingExamples) w.String(id);
    w.EndArray();
    w.Key("extra_examples").BeginArray();
    for (const auto& id : c.ExtraExamples) w.String(id);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Result<std::vector<SchemaCheck>> CheckIndex(kvstore::DB& store, const es::Client& client,
                                            const std::vector<std::string>& schemas,
                                            size_t limit) {
  auto es = client.GetClient();
  if (!es) return std::unexpected(es.error());
  auto stored = app::StoredSchemas(store);
  if (!stored) return std::unexpected(stored.error());
  std::vector<std::string> names;
  for (const auto& [name, text] : *stored) names.push_back(name);
  auto selected = SelectSchemas(names, schemas);
  if (!selected) return std::unexpected(selected.error());

  std::random_device seed;
  std::map<std::string, IDSample, std::less<>> samples;
  // Each schema draws from its own generator with its own seed, and `limit` applies per schema,
  // not to the total.
  for (const std::string& name : *selected) samples.emplace(name, IDSample(limit, seed()));
  // One pass over the store fills all samples together. Documents without a schema, or of one that
  // was not selected, are passed over and not counted.
  Status read = app::ForEachStoredDocument(store, [&](const app::StoredDocument& d) {
    if (auto it = samples.find(d.Schema); !d.Schema.empty() && it != samples.end()) {
      it->second.Add(d.ID);
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());

  std::vector<SchemaCheck> checks;
  // Index ids not in the store view, confirmed against a newer view below.
  std::vector<std::vector<std::string>> candidates;
  for (const std::string& name : *selected) {
    const IDSample& sample = samples.at(name);
    SchemaCheck c;
    c.Schema = name;
    c.StoreCount = static_cast<int64_t>(sample.Seen());
    c.StoreIDsChecked = static_cast<int64_t>(sample.IDs().size());
    // Documents indexed but not yet searchable would look missing.
    client.Refresh(name);
    auto count = app::IndexDocumentCount(client, name);
    if (!count) return std::unexpected(count.error());
    c.IndexCount = *count;
    std::vector<std::string> extra;
    // No ids can be compared without an index, so the full store count is missing, not just the
    // sampled part. The empty candidate list added below keeps candidates[i] in step with
    // checks[i], which the final loop relies on.
    if (!c.IndexCount) {
      c.MissingFromIndex = c.StoreCount;
      for (const auto& id : sample.IDs()) keepExample(c.MissingExamples, id);
      c.Sampled = !sample.Complete();
      checks.push_back(std::move(c));
      candidates.emplace_back();
      continue;
    }
    // The index is sampled only above the limit: at exactly 100000 documents with the default
    // limit it is still listed whole.
    const bool indexSampled = static_cast<size_t>(*c.IndexCount) > limit;
    c.Sampled = indexSampled || !sample.Complete();
    auto ids = indexIDs(**es, name, indexSampled, limit);
    if (!ids) return std::unexpected(ids.error());
    c.IndexIDsChecked = static_cast<int64_t>(ids->size());

    std::vector<std::string> missing;
    // A whole listing of the index can answer for each store id from memory. A sampled one cannot,
    // as an id outside the sample may still be indexed, so the index itself is asked.
    if (!indexSampled) {
      const std::unordered_set<std::string> inIndex(ids->begin(), ids->end());
      for (const auto& id : sample.IDs()) {
        if (!inIndex.contains(id)) missing.push_back(id);
      }
    } else {
      auto absent = absentFromIndex(**es, name, sample.IDs());
      if (!absent) return std::unexpected(absent.error());
      missing = std::move(*absent);
    }
    // The same choice for the other direction: a complete IDSample serves as the set of stored
    // ids, otherwise each index id is looked up in the store. With 150000 stored and 80000
    // indexed, this side does lookups while the one above uses a set.
    if (sample.Complete()) {
      const std::unordered_set<std::string> inStore(sample.IDs().begin(), sample.IDs().end());
      for (const auto& id : *ids) {
        if (!inStore.contains(id)) extra.push_back(id);
      }
    } else {
      for (const auto& id : *ids) {
        if (!storedAs(store, name, id)) extra.push_back(id);
      }
    }
    // Sorting makes the kept examples the smallest ids rather than whichever came first. For a
    // sampled schema the figure counts misses within the sample and is not scaled up.
    std::sort(missing.begin(), missing.end());
    c.MissingFromIndex = static_cast<int64_t>(missing.size());
    for (const auto& id : missing) keepExample(c.MissingExamples, id);
    checks.push_back(std::move(c));
    candidates.push_back(std::move(extra));
  }

  // The node went on committing while the index was read: what it committed since the store
  // view was taken is in the index, and in the store once the view catches up.
  bool anyCandidate = std::any_of(candidates.begin(), candidates.end(),
                                  [](const auto& v) { return !v.empty(); });
  // One catch-up serves all schemas, and it is skipped when there is nothing to confirm.
  if (anyCandidate) {
    if (Status s = store.CatchUp(); !s) return std::unexpected(s.error());
  }
  for (size_t i = 0; i < checks.size(); ++i) {
    std::vector<std::string>& extra = candidates[i];
    // Of three candidates, two committed since the first view are found now and dropped, which
    // leaves one extra id.
    std::erase_if(extra,
                  [&](const std::string& id) { return storedAs(store, checks[i].Schema, id); });
    std::sort(extra.begin(), extra.end());
    checks[i].ExtraInIndex = static_cast<int64_t>(extra.size());
    for (const auto& id : extra) keepExample(checks[i].ExtraExamples, id);
  }
  return checks;
}

int RunCheckIndex(const Args& args, Context& ctx) {
  auto node = NodeAccess::Open(args.Get("config"));
  if (!node) return ctx.Failure(node.error().Message());
  // Without --schema, GetAll gives an empty list, which selects all schemas.
  auto checks = CheckIndex((*node)->Store(), (*node)->ES(), args.GetAll("schema"));
  if (!checks) return ctx.Failure(checks.error().Message());
  if (args.Has("json")) {
    ctx.Out() << FormatCheckJSON(*checks) << "\n";
  } else {
    ctx.Out() << FormatCheckTable(*checks);
  }
  const bool inSync = std::all_of(checks->begin(), checks->end(),
                                  [](const SchemaCheck& c) { return c.InSync(); });
  // Drift has its own status so that a script can tell it from a check that could not be made,
  // which ends in kExitFailure above.
  return inSync ? kExitOK : kExitDrift;
}

}  // namespace norvask::admin
