// A client of the consensus engine's JSON-RPC interface (Tendermint 0.34) over HTTP: the
// broadcast, query and info calls the API makes. Results keep the engine's meaning: byte fields
// decoded (base64 inside ABCI responses, hex for hashes), 64-bit integers read from their
// quoted form.
//
// Thread-safety: one client serves the whole process; any number of threads may call at once,
// each call with its own deadline (zero: none). Connections are kept per calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/async_client.h"
#include "httpclient/http_client.h"

namespace norvask::tmrpc {

// Byte fields hold raw bytes.
struct ResultBroadcastTx {
  uint32_t Code = 0;
  std::string Data;
  std::string Log;
  std::string Codespace;
  std::string Hash;
};

struct ResponseCheckTx {
  uint32_t Code = 0;
  std::string Data;
  std::string Log;
  std::string Info;
  int64_t GasWanted = 0;
  int64_t GasUsed = 0;
  std::string Codespace;
};

struct ResponseDeliverTx {
  uint32_t Code = 0;
  std::string Data;
  std::string Log;
  std::string Info;
  int64_t GasWanted = 0;
  int64_t GasUsed = 0;
  std::string Codespace;
};

struct ResultBroadcastTxCommit {
  ResponseCheckTx CheckTx;
  ResponseDeliverTx DeliverTx;
  std::string Hash;
  int64_t Height = 0;
};

struct ResponseQuery {
  uint32_t Code = 0;
  std::string Log;
  std::string Info;
  int64_t Index = 0;
  std::string Key;
  std::string Value;
  int64_t Height = 0;
  std::string Codespace;
};

struct ResultABCIQuery {
  ResponseQuery Response;
};

struct ResponseInfo {
  std::string Data;
  std::string Version;
  uint64_t AppVersion = 0;
  int64_t LastBlockHeight = 0;
  std::string LastBlockAppHash;
};

struct ResultABCIInfo {
  ResponseInfo Response;
};

// Go's "%v" of a result pointer, as the write endpoints log it ("&{0  ok  0A1B}").
std::string FormatResult(const ResultBroadcastTx* r);
std::string FormatResult(const ResultBroadcastTxCommit* r);
// The same of a query result, as the search endpoints log it ("&{{0   0 [] [123 125] <nil> 4 }}").
std::string FormatResult(const ResultABCIQuery* r);

// What an asynchronous call ended with: the JSON text of the result or the error, and whether
// the request reached the engine whole (it may act on it although no answer came) or ran out of
// time.
struct CallOutcome {
  Result<std::string> result;
  bool sent = false;
  bool timed_out = false;
};

// Readers of the JSON text of each result, as the synchronous calls read it.
Result<ResultBroadcastTx> ParseResultBroadcastTx(std::string_view text);
Result<ResultBroadcastTxCommit> ParseResultBroadcastTxCommit(std::string_view text);
Result<ResultABCIQuery> ParseResultABCIQuery(std::string_view text);
Result<ResultABCIInfo> ParseResultABCIInfo(std::string_view text);

// `parse` applied to the text of a call, or the call's error.
template <class F>
auto ParseOutcome(const Result<std::string>& text, F parse) -> decltype(parse(std::string_view())) {
  if (!text) return std::unexpected(text.error());
  return parse(*text);
}

// The largest body BroadcastAsync sends for a transaction of `tx_size` bytes under `method`,
// whatever the request's id: what the engine's [rpc] max_body_bytes is checked against.
size_t BroadcastBodySize(std::string_view method, size_t tx_size);

// The parameters of each call, as JSON text.
std::string BroadcastTxParams(std::string_view tx);
std::string ABCIQueryParams(std::string_view path, std::string_view data, int64_t height,
                            bool prove);

class Client {
 public:
  // `remote` is "tcp://host:port", "http://host:port" or "https://host:port" (a bare
  // "host:port" is taken as tcp). `ws_endpoint` names the event path ("/websocket"); no event
  // connection is ever opened. Fails when the address has another scheme or no host.
  static Result<std::unique_ptr<Client>> New(std::string_view remote, std::string_view ws_endpoint);

  using Deadline = std::chrono::milliseconds;

  Result<ResultBroadcastTx> BroadcastTxSync(std::string_view tx, Deadline deadline);
  Result<ResultBroadcastTxCommit> BroadcastTxCommit(std::string_view tx, Deadline deadline);
  Result<ResultABCIQuery> ABCIQuery(std::string_view path, std::string_view data, int64_t height,
                                    bool prove, Deadline deadline);
  Result<ResultABCIInfo> ABCIInfo(Deadline deadline);

  // One call: `params` is the JSON object of the parameters; returns the JSON text of the result.
  // Errors read as the engine's Go client words them: "post failed: Post \"<url>\": <reason>",
  // "RPC error <code> - <message>: <data>", "error unmarshalling: ...".
  Result<std::string> Call(std::string_view method, std::string_view params, Deadline deadline);

  // The same call without holding the calling thread: `done` runs once on the client's I/O
  // thread with the outcome (errors worded as Call's).
  void CallAsync(std::string_view method, std::string_view params, Deadline deadline,
                 std::function<void(CallOutcome)> done);

  // broadcast_tx_sync or broadcast_tx_commit of `tx` as CallAsync makes them, the request built
  // in one piece with the transaction's base64 written straight into it.
  void BroadcastAsync(std::string_view method, std::string_view tx, Deadline deadline,
                      std::function<void(CallOutcome)> done);

  // Largest answer read for one call; zero: no limit.
  void SetMaxAnswer(size_t bytes) { max_answer_ = bytes; }

  // The client's asynchronous HTTP client, shared with other upstream calls of its owner.
  httpclient::AsyncClient& Async() { return *async_; }

  const std::string& URL() const { return url_; }

 private:
  Client(std::string url, std::string ws_endpoint)
      : url_(std::move(url)), ws_endpoint_(std::move(ws_endpoint)) {}

  std::string request(std::string_view method, std::string_view params, int64_t id) const;
  Result<std::string> answer(std::string_view body, int64_t id) const;
  void send(std::string body, int64_t id, Deadline deadline, std::function<void(CallOutcome)> done);

  const std::string url_;  // http:// or https:// form of the remote
  const std::string ws_endpoint_;
  httpclient::HttpClient http_;
  std::unique_ptr<httpclient::AsyncClient> async_ = std::make_unique<httpclient::AsyncClient>();
  std::atomic<int64_t> next_id_{0};
  std::atomic<size_t> max_answer_{0};
};

// "Get", "Post": the operation word of Go's URL errors for an HTTP method.
std::string GoURLOp(std::string_view method);
// The reason of an HTTP client error, without its "<method> <url>: " lead.
std::string ErrorReason(const Error& err, std::string_view method, std::string_view url);

}  // namespace norvask::tmrpc
