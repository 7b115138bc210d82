/*
 * Turns the API's write requests into transactions for the consensus engine and its replies into
 * answers. Each write endpoint binds the JSON body to a record, wraps the record in a transaction
 * envelope and hands it to broadcast, which suspends the request and resumes it with the engine's
 * reply. Outcomes common to all writes, such as a full mempool, an oversized transaction or an
 * unknown result, are answered by shared helpers; the rest is left to a callback of the endpoint.
 * The creation, event loop setup and shutdown of the handler are here too.
 */
#include "api/handler.h"

#include <fmt/format.h>
#include <sodium.h>

#include "api/binding.h"
#include "api/code.h"
#include "api/response.h"
#include "app/app.h"
#include "app/tx.h"
#include "base/base64.h"
#include "base/gotext.h"
#include "http/target.h"
#include "json/compact.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"

namespace norvask::api {

namespace {

// Writes a raw JSON member (exact text known to be valid) in compact, escaped form.
void rawMember(json::Writer& w, std::string_view key, std::string_view text) {
  std::string compact;
  // A key must be followed by a value, so an empty text is written as null; without that the
  // object would not be valid JSON.
  json::AppendCompact(compact, text.empty() ? std::string_view("null") : text);
  w.Key(key).Raw(compact);
}

// A write the engine's mempool has no room for, as CheckTx (code CodeTypeMempoolFull) or the
// engine itself ("mempool is full") said: HTTP 503 with Retry-After, envelope code 507 with the
// reason. The transaction was not taken; sent again later, it may be.
void answerMempoolFull(http::Context& c, std::string_view why) {
  // The 503 and its headers are written out before the envelope, so the HTTP status is already
  // settled when response::Error runs.
  c.Status(503);
  c.Header("Retry-After", "1");
  c.Header("Content-Type", http::kJSONContentType);
  c.WriteHeaderNow();
  response::Error(c, code::CodeTypeBusy, why);
}

// True, and the write answered, when the engine refused it for want of room in its mempool:
// its own check failed the call, or CheckTx answered CodeTypeMempoolFull.
bool answeredFull(http::Context& c, const Error& failed) {
  // A failed call carries no result code to test, so the engine's refusal is recognized by its
  // wording. Any other failure returns false and leaves the request unanswered for the caller.
  if (failed.Message().find("mempool is full") == std::string::npos) return false;
  answerMempoolFull(c, "mempool full: the consensus engine refused the transaction: " +
                           failed.Message() + "; try again later");
  return true;
}
bool answeredFull(http::Context& c, const Result<tmrpc::ResultBroadcastTx>& res) {
  if (!res) return answeredFull(c, res.error());
  if (res->Code != app::CodeTypeMempoolFull) return false;
  answerMempoolFull(c, res->Log);
  return true;
}
bool answeredFull(http::Context& c, const Result<tmrpc::ResultBroadcastTxCommit>& res) {
  if (!res) return answeredFull(c, res.error());
  // Only CheckTx is tested: it decides whether the transaction enters the mempool, while DeliverTx
  // reports on one that is already in a block.
  if (res->CheckTx.Code != app::CodeTypeMempoolFull) return false;
  answerMempoolFull(c, res->CheckTx.Log);
  return true;
}

}  // namespace

Result<std::string> CreateSchemaBody::GetTxBody() const {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_name").String(SchemaName);
  rawMember(w, "data", Data);
  w.EndObject();
  return w.Take();
}

Result<std::string> PutDocBody::GetTxBody() const {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_name").String(SchemaName);
  rawMember(w, "doc_data", DocData);
  w.EndObject();
  return w.Take();
}

Result<std::string> UpdateValidatorBody::GetTxBody() const {
  json::Writer w;
  w.BeginObject();
  w.Key("validator_pub_key").String(ValidatorPubKey);
  w.Key("validator_power").Int(ValidatorPower);
  w.Key("seq").Int(SequenceID);
  w.Key("signature");
  // An absent signature is written as null and an empty one as "", so the transaction keeps the
  // two apart.
  if (!Signature) {
    w.Null();
  } else {
    w.String(Base64Std(*Signature));  // present but empty is "", not null as Writer::Bytes has it
  }
  w.EndObject();
  return w.Take();
}

Result<CreateSchemaBody> BindCreateSchemaBody(std::string_view body) {
  CreateSchemaBody r;
  if (Status s = BindJSON(body, "handler.CreateSchemaBody",
                          {json::FieldRef::String("schema_name", &r.SchemaName),
                           json::FieldRef::Raw("data", &r.Data)});
      !s) {
    return std::unexpected(s.error());
  }
  // The rule for Data looks at the raw JSON text: "data":"" arrives as two quote characters and
  // counts as present, whereas a missing member leaves the text empty and fails.
  if (Status s = ValidateRequired({{"CreateSchemaBody", "SchemaName", !r.SchemaName.empty()},
                                   {"CreateSchemaBody", "Data", !r.Data.empty()}});
      !s) {
    return std::unexpected(s.error());
  }
  return r;
}

Result<PutDocBody> BindPutDocBody(std::string_view body) {
  PutDocBody r;
  if (Status s = BindJSON(body, "handler.PutDocBody",
                          {json::FieldRef::String("schema_name", &r.SchemaName),
                           json::FieldRef::Raw("doc_data", &r.DocData)});
      !s) {
    return std::unexpected(s.error());
  }
  // Only the document is required here; an empty schema name passes binding.
  if (Status s = ValidateRequired({{"PutDocBody", "DocData", !r.DocData.empty()}}); !s) {
    return std::unexpected(s.error());
  }
  return r;
}

Result<UpdateValidatorBody> BindUpdateValidatorBody(std::string_view body) {
  UpdateValidatorBody r;
  std::string signature;  // the exact JSON text: absent, null or a base64 string
  if (Status s = BindJSON(body, "handler.UpdateValidatorBody",
                          {json::FieldRef::String("validator_pub_key", &r.ValidatorPubKey),
                           json::FieldRef::Int64("validator_power", &r.ValidatorPower),
                           json::FieldRef::Int64("seq", &r.SequenceID),
                           json::FieldRef::Raw("signature", &signature)});
      !s) {
    return std::unexpected(s.error());
  }
  // Absent and null both leave Signature unset, which the required rule below refuses. The string
  // "" is parsed and yields a signature that is present but has no bytes, and that passes.
  if (!signature.empty() && signature != "null") {
    thread_local json::Parser parser;
    auto e = parser.Parse(signature);
    if (!e) return std::unexpected(e.error());
    auto bytes = json::ReadBytes(*e, "UpdateValidatorBody.signature");
    if (!bytes) return std::unexpected(bytes.error());
    r.Signature = std::move(*bytes);
  }
  // The power has no rule because 0 is a legal value, so a body without it binds as power 0. A
  // sequence number of 0 cannot be told from a missing one, and both fail.
  if (Status s =
          ValidateRequired({{"UpdateValidatorBody", "ValidatorPubKey", !r.ValidatorPubKey.empty()},
                            {"UpdateValidatorBody", "SequenceID", r.SequenceID != 0},
                            {"UpdateValidatorBody", "Signature", r.Signature.has_value()}});
      !s) {
    return std::unexpected(s.error());
  }
  return r;
}

// Serializes the record first and then wraps that text, with the action's type and the creator, in
// the transaction envelope. An error of either step goes back to the caller, and nothing has been
// sent by then.
Result<std::string> makeTxBody(std::string_view creator, const TxAction& action) {
  auto body = action.GetTxBody();
  if (!body) return std::unexpected(body.error());
  return app::EncodeTxInfo(
      {.Type = action.GetType(), .Creator = std::string(creator), .Body = std::move(*body)});
}

Result<std::unique_ptr<Handler>> Handler::New(std::string_view tendermint_address,
                                              kvstore::DB& db) {
  return New(tendermint_address, db, Options{});
}

Result<std::unique_ptr<Handler>> Handler::New(std::string_view tendermint_address,
                                              kvstore::DB& db, Options options) {
  auto client = tmrpc::Client::New(tendermint_address, "/websocket");
  // The limit is read from the options before they are moved into the handler below.
  if (!client) return std::unexpected(client.error());
  (*client)->SetMaxAnswer(options.max_upstream_answer);
  return std::unique_ptr<Handler>(
      new Handler(std::move(*client), std::string(tendermint_address), db, std::move(options)));
}

// Chain also uses the loop, for the timers of calls waiting for a slot, so without this call those
// waits have no timer. If the address gives no usable URL, proxy_ stays unset and
// RequestTendermint goes through the shared client instead.
void Handler::UseEventLoop(boost::asio::io_context& loop) {
  loop_ = &loop;
  if (auto base = http::UpstreamURL(tendermint_address_, "", "")) {
    proxy_ = httpclient::OriginClient::New(loop, *base);
  }
}

void Handler::Shutdown() {
  client_->Async().Stop();
  // Searches: the gate first, so that none of its jobs starts a call on a stopped client.
  searches_->Stop();
  search_http_->Stop();
  if (proxy_) proxy_->Stop();
  // The waiting proxy calls are dropped after the clients have stopped, and from then on a slot
  // that is released is freed instead of being passed on.
  stopProxyGate();
  // The requests go here, on the thread that stops the server, not later on the indexer's.
  std::map<uint64_t, http::Resume> dropped;
  {
    // The flag and the swap share one lock, so no other holder of the mutex sees one without the
    // other. The swapped-out map is declared outside this block, so its entries are destroyed
    // after the mutex is released.
    std::lock_guard lock(waits_->mu);
    waits_->stopped = true;
    dropped.swap(waits_->by);
  }
}

std::string UnknownOutcomeMessage(std::string_view hash_hex, std::chrono::milliseconds waited) {
  return fmt::format(
      "outcome unknown: the transaction was sent but tendermint did not answer within {}; it may "
      "still commit: look it up with /v1/chain/tx?hash=0x{}",
      FormatDuration(waited), hash_hex);
}

// Sends the transaction and suspends the request until the engine replies. The callback gets the
// raw reply or the error, and must write the answer. It is not called for a transaction that is
// too large or whose outcome is unknown, since those are answered here.
void Handler::broadcast(http::Context& c, std::string tx, std::string_view method,
                        std::chrono::milliseconds deadline,
                        std::function<void(http::Context&, Result<std::string>)> answer) {
  // What the engine would refuse is not sent: its text would reach the client as a 500.
  const size_t rpc_body = tmrpc::BroadcastBodySize(method, tx.size());
  // The two limits are separate because the RPC body is larger than the transaction it encodes.
  // With limits of 1000 and 1200 bytes, a transaction of 950 bytes whose body takes 1300 passes
  // the first and fails the second. When both are exceeded, the message names the transaction
  // limit.
  if (tx.size() > options_.max_tx_bytes || rpc_body > options_.max_rpc_body_bytes) {
    c.Status(413);
    c.Header("Content-Type", http::kJSONContentType);
    c.WriteHeaderNow();
    return response::Error(
        c, code::CodeTypeBadRequest,
        tx.size() > options_.max_tx_bytes
            ? fmt::format("transaction too large: {} bytes, over the consensus engine's limit of "
                          "{} bytes (chain_max_tx_bytes)",
                          tx.size(), options_.max_tx_bytes)
            : fmt::format("transaction too large: {} bytes make a request of up to {} bytes to "
                          "the consensus engine, over its limit of {} bytes "
                          "(chain_max_body_bytes)",
                          tx.size(), rpc_body, options_.max_rpc_body_bytes));
  }
  // The engine names a transaction by the SHA-256 of its bytes.
  std::string hash(crypto_hash_sha256_BYTES, '\0');
  // The hash is computed here rather than taken from the reply, so a transaction can still be
  // named to the client when no reply comes.
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(hash.data()),
                     reinterpret_cast<const unsigned char*>(tx.data()), tx.size());
  // The request's own copy of what became the transaction is not needed any more.
  c.request.body = std::string();
  const bool commit = method == "broadcast_tx_commit";
  // From here on the answer is written only through resume, whose callback receives the context
  // anew; the lambdas must not capture this function's reference to it.
  auto resume = c.Suspend();
  client_->BroadcastAsync(
      method, tx, deadline,
      [resume, hash = std::move(hash), deadline, commit,
       answer = std::move(answer)](tmrpc::CallOutcome out) mutable {
        resume([out = std::move(out), hash = std::move(hash), deadline, commit,
                answer = std::move(answer)](http::Context& c) mutable {
          // The engine's own wait for the block ran out: the same unknown outcome.
          const bool engine_timeout =
              commit && !out.result &&
              out.result.error().Message().find("timed out waiting for tx to be included") !=
                  std::string::npos;
          // A timeout leaves the outcome open only if the request had gone out; one that was never
          // sent falls through to the callback as an ordinary error. The engine's own timeout
          // counts only for a commit call, which is the one that waits for a block.
          if ((!out.result && out.sent && out.timed_out) || engine_timeout) {
            const std::string hex = UpperHex(hash);
            log::WithField("tx", hex).Warnf("broadcast outcome unknown: {}", out.result.error());
            return response::TxError(c, code::CodeTypeUnknownError,
                                     UnknownOutcomeMessage(hex, deadline), hash);
          }
          answer(c, std::move(out.result));
        });
      });
}

// Uses the sync broadcast, which returns once CheckTx has run. An OK therefore means that the
// transaction was accepted into the mempool, not that the schema is already in a block.
void Handler::CreateSchema(http::Context& c) {
  const std::string creator = c.request.headers.Get("access_token");
  auto body = BindCreateSchemaBody(c.request.body);
  if (!body) return response::BadArgument(c, "invalid argument: " + body.error().Message());
  auto tx = makeTxBody(creator, *body);
  if (!tx) {
    log::WithField("schema_name", body->SchemaName).Error(tx.error().Message());
    return response::Error(c, code::CodeTypeBadRequest,
                           "invalid argument:err=" + tx.error().Message());
  }
  // The schema name can be moved into the callback because the envelope already holds its own
  // copy; it is kept just for the log entries.
  broadcast(c, std::move(*tx), "broadcast_tx_sync", options_.sync_deadline,
            [name = std::move(body->SchemaName)](http::Context& c, Result<std::string> text) {
              auto res = tmrpc::ParseOutcome(text, [](std::string_view t) { return tmrpc::ParseResultBroadcastTx(t); });
              // This test must come before the general error branches, which would otherwise
              // answer a full mempool as an internal error and hide that a retry may work.
              if (answeredFull(c, res)) return;
              if (!res) {
                // There is no result to print here; the typed null pointer selects the right
                // overload of FormatResult.
                log::WithFields(log::Fields{{"schema_name", name},
                                 {"resp", tmrpc::FormatResult(
                                              static_cast<tmrpc::ResultBroadcastTx*>(nullptr))}})
                    .Errorf("failed to broadcast tx: err={}", res.error());
                return response::Error(c, code::CodeTypeInternalError,
                                       "failed to broadcast tx: err=" + res.error().Message());
              }
              // The call itself worked but CheckTx refused the transaction, so its log text is
              // passed to the client as the reason.
              if (res->Code != 0) {
                log::WithFields(log::Fields{{"schema_name", name}, {"resp", tmrpc::FormatResult(&*res)}})
                    .Error("failed to broadcast tx");
                return response::Error(c, code::CodeTypeInternalError, res->Log);
              }
              response::TxOK(c, res->Hash);
            });
}

// Follows the same path as CreateSchema but releases each copy of the document as soon as the next
// one exists, because documents can be large.
void Handler::PutDoc(http::Context& c) {
  const std::string creator = c.request.headers.Get("access_token");
  // An optional, so that the record can be destroyed before the broadcast and not only when the
  // function returns.
  std::optional<PutDocBody> body;
  if (auto b = BindPutDocBody(c.request.body); b) {
    body = std::move(*b);
  } else {
    return response::BadArgument(c, "invalid argument: " + b.error().Message());
  }
  // The bound record holds what is needed: the request's copy goes before the envelope's is made.
  c.request.body = std::string();
  auto tx = makeTxBody(creator, *body);
  body.reset();  // its copy of the document goes as soon as the envelope holds it
  if (!tx) {
    return response::Error(c, code::CodeTypeBadRequest,
                           "invalid argument: " + tx.error().Message());
  }
  broadcast(c, std::move(*tx), "broadcast_tx_sync", options_.sync_deadline,
            [](http::Context& c, Result<std::string> text) {
              auto res = tmrpc::ParseOutcome(text, [](std::string_view t) { return tmrpc::ParseResultBroadcastTx(t); });
              if (answeredFull(c, res)) return;
              if (!res) {
                return response::Error(c, code::CodeTypeInternalError, res.error().Message());
              }
              // The client gets a fixed text here, without the reason CheckTx gave.
              if (res->Code != 0) {
                return response::Error(c, code::CodeTypeInternalError,
                                       "internal error: failed to broadcast tx");
              }
              response::TxOK(c, res->Hash);
            });
}

// Uses the commit broadcast, which waits until the transaction is in a block, so the answer
// reports the applied result and the request may stay suspended up to commit_deadline.
void Handler::UpdateValidator(http::Context& c) {
  const std::string creator = c.request.headers.Get("access_token");
  auto body = BindUpdateValidatorBody(c.request.body);
  if (!body) return response::BadArgument(c, "invalid argument: " + body.error().Message());
  auto tx = makeTxBody(creator, *body);
  if (!tx) {
    log::WithField("pub_key", body->ValidatorPubKey).Error(tx.error().Message());
    return response::Error(c, code::CodeTypeBadRequest,
                           "invalid argument: " + tx.error().Message());
  }
  broadcast(
      c, std::move(*tx), "broadcast_tx_commit", options_.commit_deadline,
      [key = std::move(body->ValidatorPubKey)](http::Context& c, Result<std::string> text) {
        auto res = tmrpc::ParseOutcome(text, [](std::string_view t) { return tmrpc::ParseResultBroadcastTxCommit(t); });
        if (answeredFull(c, res)) return;
        if (!res) {
          log::WithFields(log::Fields{{"pub_key", key},
                           {"resp", tmrpc::FormatResult(
                                        static_cast<tmrpc::ResultBroadcastTxCommit*>(nullptr))}})
              .Errorf("failed to broadcast tx: err={}", res.error());
          return response::Error(c, code::CodeTypeInternalError,
                                 "internal error: failed to broadcast tx");
        }
        // Both stages must succeed: a transaction with CheckTx 0 and a nonzero DeliverTx code got
        // into a block but was refused when it was executed.
        if (res->CheckTx.Code != 0 || res->DeliverTx.Code != 0) {
          log::WithFields(log::Fields{{"pub_key", key}, {"resp", tmrpc::FormatResult(&*res)}})
              .Error("failed to broadcast tx");
          return response::Error(c, code::CodeTypeInternalError,
                                 "internal error: failed to broadcast tx");
        }
        // The result's bytes become a JSON value of their own, base64 in quotes or null when there
        // are none, and are placed in the answer as its data.
        json::Writer data;
        data.Bytes(res->DeliverTx.Data);
        response::TxOK(c, res->Hash, data.Take());
      });
}

}  // namespace norvask::api
