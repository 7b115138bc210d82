// The read endpoints: searches through the engine's ABCI query, documents by id from the search
// cluster, schemas from the store and the chain state from the engine's ABCI info.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "api/code.h"
#include "api/handler.h"
#include "api/response.h"
#include "app/query.h"
#include "app/buffer.h"
#include "app/state.h"
#include "base/gotext.h"
#include "json/compact.h"
#include "json/generic.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::api {

namespace {


// One call per line: the stream's own lock keeps lines of concurrent requests whole. No flush per
// line: a busy node would pay a system call for every search; the stream is flushed when its
// buffer fills and when the process ends.
void printStdout(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); }

// What a log line shows of a text that may be large (a search's answer, a search as bound): the
// text itself up to 1 KiB, else its first KiB and its length, so that a line never costs more
// than the request that caused it.
std::string forLog(std::string_view text) {
  constexpr size_t kMost = 1024;
  if (text.size() <= kMost) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, kMost), text.size());
}

// A stored schema decoded as a JSON object and encoded again; null stays null. Anything else
// than an object or null fails.
Result<std::string> decodeSchemaObject(std::string_view text) {
  thread_local json::Parser parser;
  auto e = parser.Parse(text);
  if (!e) return std::unexpected(e.error());
  if (!e->is_object() && !e->is_null()) {
    return Fail(fmt::format(
        "json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
        json::KindName(*e)));
  }
  json::Writer w;
  json::WriteGeneric(w, *e);
  if (w.Err()) return std::unexpected(*w.Err());
  return w.Take();
}

// Seconds of index lag now, to the millisecond. The lag runs from a block's time, which is wall
// clock time.
double lagSeconds(const app::IndexProgress& progress) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::round(progress.LagSeconds(now.count()) * 1000) / 1000;
}

// {"committed_height","indexed_height","searchable_height","lag_seconds"}.
std::string indexingStatus(const app::IndexProgress& progress) {
  json::Writer w;
  w.BeginObject();
  w.Key("committed_height").Int(progress.Committed());
  w.Key("indexed_height").Int(progress.Indexed());
  w.Key("searchable_height").Int(progress.Visible());
  w.Key("lag_seconds").Double(lagSeconds(progress));
  w.EndObject();
  return w.Take();
}

// The answer to a search that found every search slot taken for all of search_queue_timeout:
// HTTP 503 with Retry-After, the envelope naming both settings.
void answerBusy(http::Context& c, size_t slots, std::chrono::milliseconds waited) {
  c.Status(503);
  c.Header("Retry-After", "1");
  c.Header("Content-Type", http::kJSONContentType);
  c.WriteHeaderNow();
  response::Error(c, code::CodeTypeBusy,
                  fmt::format("search cluster busy: all {} search slots (search_concurrency) "
                              "stayed taken for {} (search_queue_timeout); try again later",
                              slots, FormatDuration(waited)));
}

// Whether a search failed because the server's memory budget had no room for its answer.
bool heldBack(std::string_view error) { return error.find(es::HeldBackText) != std::string_view::npos; }

// The answer to such a search: HTTP 503 with Retry-After, as the server answers a request the
// budget has no room for.
void answerHeldBack(http::Context& c) {
  c.Status(503);
  c.Header("Retry-After", "1");
  c.Header("Content-Type", http::kJSONContentType);
  c.WriteHeaderNow();
  response::Error(c, code::CodeTypeBusy,
                  fmt::format("search answer refused: {} (api_memory_budget)", es::HeldBackText));
}

// Writes an envelope made off the event loop, as response::OK and response::OKRaw write theirs.
void writeOK(http::Context& c, std::string body) {
  c.Set(std::string(response::kCodeKey), code::CodeTypeOK);
  c.Data(200, http::kJSONContentType, body);
}

}  // namespace

std::string GetListSchemaPrefix() { return std::string(app::kSchemaKeyPrefix); }

// The search is answered by the ledger's query handler in this process, which gives the answer
// the engine's abci_query would relay, byte for byte, without the round trip through the engine
// (and also while the engine restarts). The query and its body are built on a thread of the
// search gate; the answer is decoded and its envelope made on the search client's thread.
void Handler::search(http::Context& c, std::string creator, std::shared_ptr<const TxAction> action,
                     std::function<std::string()> prepare, bool complex, bool fresh) {
  if (answeredRestoring(c)) return;
  c.request.body = std::string();  // bound: the record holds what is needed
  whenVisible(c, fresh, [this, creator = std::move(creator), action = std::move(action),
                         prepare = std::move(prepare), complex](http::Context& c) {
    admitSearch(c, [this, creator, action, prepare, complex, hold = c.Holder()](
                       http::Resume resume, es::SearchGate::Slot slot) {
      std::string logged = prepare();
      auto tx = makeTxBody(creator, *action);
      if (!tx) {
        return resume([err = tx.error().Message()](http::Context& c) {
          response::Error(c, code::CodeTypeBadRequest, "invalid argument: " + err);
        });
      }
      // Every copy of the callback shares the slot, which goes as soon as the cluster answered.
      auto held = std::make_shared<es::SearchGate::Slot>(std::move(slot));
      app::RunQueryAsync(
          *tx, options_.search_client, *search_http_,
          es::AnswerBound(options_.max_upstream_answer, hold),
          [resume, held, logged = std::move(logged), complex](app::QueryAnswer out) {
            held->reset();
            if (out.Code != 0 && heldBack(out.Value)) return resume(answerHeldBack);
            if (out.Code != 0) {
              tmrpc::ResultABCIQuery res;
              res.Response.Code = out.Code;
              res.Response.Value = out.Value;
              log::WithFields(log::Fields{{"query", logged}, {"resp", tmrpc::FormatResult(&res)}})
                  .Log(log::Level::Error, out.Value);
              return resume([value = std::move(out.Value), complex](http::Context& c) {
                if (complex) {
                  return response::Error(c, code::CodeTypeInternalError,
                                         "internal error: failed to call abci query2");
                }
                // The query handler puts its error text in the value.
                response::Error(c, code::CodeTypeInternalError,
                                "internal error: failed to call abci query.err=" + value);
              });
            }
            if (!complex) printStdout(fmt::format("value={}\n", forLog(out.Value)));
            auto body = response::EncodeResponseRaw(code::CodeTypeOK, "ok", {}, out.Value);
            if (!body) {
              // OKRaw raises the fault of an answer that is not JSON.
              return resume([value = std::move(out.Value)](http::Context& c) {
                response::OKRaw(c, value);
              });
            }
            resume([body = std::move(*body)](http::Context& c) mutable {
              writeOK(c, std::move(body));
            });
          });
    });
  });
}

void Handler::admitSearch(http::Context& c,
                          std::function<void(http::Resume, es::SearchGate::Slot)> job) {
  auto resume = c.Suspend();
  const es::SearchGate::Options& gate = searches_->options();
  searches_->Enter(
      [resume, job = std::move(job)](es::SearchGate::Slot slot) { job(resume, std::move(slot)); },
      [resume, slots = gate.slots, waited = gate.max_wait] {
        resume([slots, waited](http::Context& c) { answerBusy(c, slots, waited); });
      });
}

std::string IndexNotVisibleMessage(std::chrono::milliseconds waited, int64_t height,
                                   int64_t indexed, double lag_seconds) {
  return fmt::format("index not up to date after {}: waiting for height {}, indexed height {}, "
                     "lag {}s",
                     FormatDuration(waited), height, indexed, json::FormatFloat(lag_seconds));
}

bool Handler::answeredRestoring(http::Context& c) const {
  const uint64_t height = options_.index_progress ? options_.index_progress->Restoring() : 0;
  if (height == 0) return false;
  response::Error(c, code::CodeTypeRestoring, app::RestoringMessage(height, "serves the ledger"));
  return true;
}

void Handler::whenVisible(http::Context& c, bool fresh, http::Continuation then) {
  const std::shared_ptr<app::IndexProgress>& progress = options_.index_progress;
  if (!fresh || !progress) return then(c);
  // What was committed when the request came: a write answered before it is then visible.
  const int64_t height = progress->Committed();
  if (!progress->Active() || progress->Visible() >= height) return then(c);
  uint64_t id = 0;
  {
    std::lock_guard lock(waits_->mu);
    // The server is going: nothing may be left waiting to resume into it.
    if (waits_->stopped) return then(c);
    id = waits_->next++;
    waits_->by.emplace(id, c.Suspend());
  }
  const std::chrono::milliseconds timeout = options_.index_wait_timeout;
  // Runs on the indexer's thread (or on this one when nothing is left to wait for): it only
  // hands the rest to the request's own executor.
  progress->WaitVisible(
      height, timeout,
      [waits = waits_, id, progress, height, timeout,
       then = std::move(then)](bool visible) mutable {
        std::lock_guard lock(waits->mu);
        auto it = waits->by.find(id);
        if (it == waits->by.end()) return;  // dropped by Shutdown
        const http::Resume resume = std::move(it->second);
        waits->by.erase(it);
        resume([visible, progress, height, timeout,
                then = std::move(then)](http::Context& c) mutable {
          if (visible) return then(c);
          response::Error(c, code::CodeTypeUnknownError,
                          IndexNotVisibleMessage(timeout, height, progress->Indexed(),
                                                 lagSeconds(*progress)));
        });
      });
}

void Handler::V1Search(http::Context& c) {
  std::string creator = c.request.headers.Get("access_token");
  auto q = BindV1SearchQuery(c.request.raw_query, options_.search_limits);
  if (!q) return response::BadArgument(c, "invalid argument: " + q.error().Message());
  if (q->Limit == 0) q->Limit = 10;
  if (q->Page == 0) q->Page = 1;
  auto query = std::make_shared<V1SearchQuery>(std::move(*q));
  search(c, std::move(creator), query, [query] { return FormatV1SearchQuery(*query); }, false,
         query->Fresh);
}

void Handler::V1ComplexSearch(http::Context& c) {
  std::string creator = c.request.headers.Get("access_token");
  auto b = BindV1ComplexSearchBody(c.request.body, options_.search_limits);
  if (!b) return response::BadArgument(c, "invalid argument: " + b.error().Message());
  auto body = std::make_shared<V1ComplexSearchBody>(std::move(*b));
  // The record is printed as bound, then takes the defaults; only the search's job touches it
  // from here on.
  auto prepare = [body] {
    printStdout(fmt::format("bodyl......{}\n", forLog(FormatV1ComplexSearchBody(*body, true))));
    if (body->Limit == 0) body->Limit = 10;
    if (body->Page == 0) body->Page = 1;
    return FormatV1ComplexSearchBody(*body, false);
  };
  const bool fresh = body->Fresh;
  search(c, std::move(creator), body, std::move(prepare), true, fresh);
}

void Handler::GetDocs(http::Context& c) {
  if (answeredRestoring(c)) return;
  auto bound = BindGetDocRequest(c.request.body);
  if (!bound) return response::BadArgument(c, "invalid argument: " + bound.error().Message());
  // One search page holds at most this many hits (the cluster's largest page, or a smaller
  // search_max_window); more ids could never all be answered.
  const size_t most =
      std::min(es::kMaxIDs, static_cast<size_t>(options_.search_limits.max_window));
  if (bound->DocIDs.size() > most) {
    return response::BadArgument(
        c, fmt::format("invalid argument: at most {} doc_ids{}", most,
                       most < es::kMaxIDs ? " (search_max_window)" : ""));
  }
  c.request.body = std::string();  // bound: the record holds what is needed
  auto req = std::make_shared<const GetDocRequest>(std::move(*bound));
  whenVisible(c, req->Fresh, [this, req](http::Context& c) {
    admitSearch(c, [this, req, hold = c.Holder()](http::Resume resume,
                                                  es::SearchGate::Slot slot) {
      es::IDQueryClause clause;
      clause.IndexName = req->SchemaName;  // a schema's index bears its name
      clause.IDs.reserve(req->DocIDs.size());
      for (const std::string& id : req->DocIDs) {
        clause.IDs.push_back(app::EncodeESIndexKey("", id));
      }
      const log::Entry console(log::Console());
      console.WithField("docIDs", GoList(clause.IDs)).Log(log::Level::Info, "");
      auto fail = [&](const Error& err) {
        console.WithField("err", err).Log(log::Level::Error, "get GetDoc");
        resume([message = err.Message()](http::Context& c) {
          response::Error(c, code::CodeTypeInternalError, message);
        });
      };
      auto client = options_.search_client ? options_.search_client() : es::GetClient();
      if (!client) return fail(client.error());
      if (!*client) return fail(Error("search client not initialised"));
      auto held = std::make_shared<es::SearchGate::Slot>(std::move(slot));
      (*client)->IDQueryDocumentAsync(
          clause, *search_http_, es::AnswerBound(options_.max_upstream_answer, hold),
          [resume, held](Result<es::SearchResult> res) {
            held->reset();
            if (!res && heldBack(res.error().Message())) return resume(answerHeldBack);
            if (!res) {
              log::Entry(log::Console())
                  .WithField("err", res.error())
                  .Log(log::Level::Error, "get GetDoc");
              return resume([message = res.error().Message()](http::Context& c) {
                response::Error(c, code::CodeTypeInternalError, message);
              });
            }
            std::map<std::string_view, std::string_view> hits;  // by id, in byte order
            if (res->Hits) {
              for (const es::SearchHit& hit : res->Hits->Hits) {
                hits.insert_or_assign(hit.Id, hit.Source);
              }
            }
            json::Writer w;
            w.BeginObject();
            w.Key("total").Int(res->TotalHitsValue());
            w.Key("hits").BeginObject();
            for (const auto& [id, source] : hits) {
              std::string compact;
              json::AppendCompact(compact, source.empty() ? std::string_view("null") : source);
              w.Key(id).Raw(compact);
            }
            w.EndObject();
            w.EndObject();
            resume([body = response::EncodeResponse(code::CodeTypeOK, "ok", {}, w.Take())](
                       http::Context& c) mutable { writeOK(c, std::move(body)); });
          });
    });
  });
}

void Handler::GetSchema(http::Context& c) {
  if (answeredRestoring(c)) return;
  auto body = BindShowSchemaBody(c.request.raw_query);
  if (!body) return response::BadArgument(c, body.error().Message());
  auto value = db_.Get(app::EncodeKVStoreSchemaKey(body->SchemaName, ""));
  if (!value) return response::Error(c, code::CodeTypeSchemaNotExist, value.error().Message());
  if (!*value || (*value)->empty()) return response::Error(c, code::CodeTypeSchemaNotExist, "");
  auto schema = decodeSchemaObject(**value);
  if (!schema) return response::Error(c, code::CodeTypeInternalError, "");
  response::OK(c, std::move(*schema));
}

void Handler::ListSchema(http::Context& c) {
  if (answeredRestoring(c)) return;
  const std::string prefix = GetListSchemaPrefix();
  json::Writer w;
  w.BeginObject();
  // The store iterates in byte order of keys, so the names come out sorted.
  Status s = db_.Iterate(prefix, [&](std::string_view key, std::string_view value) {
    if (!key.starts_with(prefix)) return false;
    auto schema = decodeSchemaObject(value);
    if (!schema) {
      log::Errorf("unmarshal schema error: {}", schema.error());
      return true;
    }
    printStdout(fmt::format("key ={}, value = {}\n", key, value));
    w.Key(key.substr(prefix.size())).Raw(*schema);
    return true;
  });
  if (!s) {
    return response::Error(c, code::CodeTypeInternalError,
                           "internal error: failed to get schemas");
  }
  w.EndObject();
  response::OK(c, w.Take());
}

void Handler::AppStatus(http::Context& c) {
  auto resume = c.Suspend();
  client_->CallAsync("abci_info", "{}", options_.query_deadline,
                     [resume, progress = options_.index_progress](tmrpc::CallOutcome out) {
    resume([out = std::move(out), progress](http::Context& c) {
      auto res =
          tmrpc::ParseOutcome(out.result, [](std::string_view t) { return tmrpc::ParseResultABCIInfo(t); });
      if (!res) return response::Error(c, code::CodeTypeInternalError, res.error().Message());
      if (res->Response.Data.empty()) {
        return response::Error(c, code::CodeTypeInternalError, "appStatus is nil");
      }
      app::State state = app::NewState();
      if (Status s = app::DecodeStateInto(res->Response.Data, state); !s) {
        return response::Error(c, code::CodeTypeInternalError, s.error().Message());
      }
      auto text = app::EncodeState(state);
      if (!text) return response::Error(c, code::CodeTypeInternalError, text.error().Message());
      // The index's progress follows the state's own members, inside the same object.
      if (progress && text->size() >= 2 && text->back() == '}') {
        text->insert(text->size() - 1, std::string(*text == "{}" ? "" : ",") +
                                           "\"indexing\":" + indexingStatus(*progress));
      }
      response::OK(c, std::move(*text));
    });
  });
}

}  // namespace norvask::api
