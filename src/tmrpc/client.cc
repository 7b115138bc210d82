/*
 * Turns engine calls into JSON-RPC 2.0 requests and the answers into typed results. A call takes
 * an id from the client's shared counter and goes out either on the calling thread or through the
 * asynchronous client. A received body then passes the same check in both cases, which separates
 * errors from results and hands the result back as JSON text. The Parse functions read that text
 * through a small field reader that remembers the first bad field, so one check after the last
 * read covers them all.
 */
#include "tmrpc/client.h"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>

#include "json/reader.h"
#include "base/base64.h"
#include "base/gotext.h"
#include "base/net.h"
#include "json/writer.h"

namespace norvask::tmrpc {

namespace {

using json::Element;

// The fields of one result object, read by the engine's JSON rules. Absent and null members
// read as zero values.
class reader {
 public:
  // An absent value reads as an empty object.
  reader(std::optional<Element> e, std::string what) : what_(std::move(what)) {
    if (!e || e->is_null()) return;
    if (e->is_object()) {
      obj_ = simdjson::dom::object(*e);
    } else {
      err_ = Error(fmt::format("error unmarshalling result: {} is not an object", what_));
    }
  }

  // Looks a key up without recording an error: a reader without an object, an absent key and a
  // null all come back as nullopt. The element points into the parser's document, so it is valid
  // only until that parser parses again.
  std::optional<Element> member(std::string_view key) {
    if (!obj_) return std::nullopt;
    Element v;
    if (obj_->at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
    return v;
  }

  std::string str(std::string_view key) {
    auto v = member(key);
    if (!v) return {};
    std::string_view s;
    if (v->get_string().get(s) != simdjson::SUCCESS) return fail<std::string>(key, "a string");
    return std::string(s);
  }

  uint32_t u32(std::string_view key) {
    auto v = member(key);
    if (!v) return 0;
    uint64_t n = 0;
    // Unlike i64 and u64, this takes no quoted form: 4294967295 passes, while 4294967296, -1 and
    // "0" fail.
    if (v->get_uint64().get(n) != simdjson::SUCCESS || n > UINT32_MAX) {
      return fail<uint32_t>(key, "a uint32 number");
    }
    return static_cast<uint32_t>(n);
  }

  // 64-bit integers travel as decimal strings; a bare number is taken as well.
  int64_t i64(std::string_view key) {
    auto v = member(key);
    if (!v) return 0;
    int64_t n = 0;
    if (v->get_int64().get(n) == simdjson::SUCCESS) return n;
    std::string_view s;
    if (v->get_string().get(s) != simdjson::SUCCESS) return fail<int64_t>(key, "an int64 string");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed: "42" gives 42, while "", "42x" and "9223372036854775808"
    // are errors.
    if (ec != std::errc() || p != s.data() + s.size()) return fail<int64_t>(key, "an int64 string");
    return n;
  }

  uint64_t u64(std::string_view key) {
    auto v = member(key);
    if (!v) return 0;
    uint64_t n = 0;
    if (v->get_uint64().get(n) == simdjson::SUCCESS) return n;
    std::string_view s;
    if (v->get_string().get(s) != simdjson::SUCCESS) return fail<uint64_t>(key, "a uint64 string");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars takes no minus sign for an unsigned type, so "-1" is refused instead of wrapping
    // round.
    if (ec != std::errc() || p != s.data() + s.size())
      return fail<uint64_t>(key, "a uint64 string");
    return n;
  }

  std::string b64(std::string_view key) {
    auto v = member(key);
    if (!v) return {};
    auto bytes = json::ReadBytes(*v, fmt::format("{}.{}", what_, key));
    if (!bytes) return fail<std::string>(key, "base64 text");
    return *bytes;
  }

  std::string hex(std::string_view key) {
    const std::string text = str(key);
    // Two digits make one byte: "0A1B" gives the bytes 0x0A and 0x1B. For odd text the division
    // rounds down, so the last digit finds no room and the conversion fails. An absent member is
    // empty text and decodes to no bytes.
    std::string out(text.size() / 2, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium_hex2bin stops at a character that is not a hex digit and still
    // reports success, so the end must also be compared with that of the text.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                       text.size(), nullptr, &len, &end) != 0 ||
        end != text.data() + text.size()) {
      return fail<std::string>(key, "hex text");
    }
    out.resize(len);
    return out;
  }

  std::optional<Element> object(std::string_view key) { return member(key); }

  const std::optional<Error>& err() const { return err_; }
  // Adopts a nested reader's error unless one is already held, so the order of the take calls
  // decides which error is reported.
  void take(const std::optional<Error>& other) {
    if (!err_ && other) err_ = other;
  }

 private:
  // Keeps the first error and returns a zero value, which lets callers read on through the
  // remaining fields and check err() once.
  template <class T>
  T fail(std::string_view key, std::string_view want) {
    if (!err_) {
      err_ = Error(fmt::format("error unmarshalling result: {}.{} is not {}", what_, key, want));
    }
    return T{};
  }

  std::string what_;
  std::optional<simdjson::dom::object> obj_;
  std::optional<Error> err_;
};

// Serves both ResponseCheckTx and ResponseDeliverTx, which share these field names. Data is base64
// here, whereas the top-level data of ResultBroadcastTx is hex.
template <class R>
void readTxResponse(reader& r, R& out) {
  out.Code = r.u32("code");
  out.Data = r.b64("data");
  out.Log = r.str("log");
  out.Info = r.str("info");
  out.GasWanted = r.i64("gas_wanted");
  out.GasUsed = r.i64("gas_used");
  out.Codespace = r.str("codespace");
}

std::string dataText(std::string_view bytes) { return UpperHex(bytes); }

// Go's "%v" of a byte string: its numbers.
std::string goBytes(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return out + "]";
}

}  // namespace

std::string GoURLOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  }
  return out;
}

std::string ErrorReason(const Error& err, std::string_view method, std::string_view url) {
  const std::string& m = err.Message();
  const std::string lead = fmt::format("{} {}: ", method, url);
  if (m.starts_with(lead)) return m.substr(lead.size());
  // After a redirect the error names a later URL.
  if (m.starts_with(std::string(method) + " ")) {
    // The search starts at the URL, whose scheme colon is followed by a slash, so the first colon
    // with a space after it ends the URL: "POST <url>: refused" gives "refused".
    const size_t colon = m.find(": ", method.size() + 1);
    if (colon != std::string::npos) return m.substr(colon + 2);
  }
  return m;
}

std::string FormatResult(const ResultBroadcastTx* r) {
  if (r == nullptr) return "<nil>";
  return fmt::format("&{{{} {} {} {} {}}}", r->Code, dataText(r->Data), r->Log, r->Codespace,
                     UpperHex(r->Hash));
}

std::string FormatResult(const ResultBroadcastTxCommit* r) {
  if (r == nullptr) return "<nil>";
  auto tx = [](const auto& t) {
    return fmt::format("{{{} {} {} {} {} {} [] {}}}", t.Code, GoList(std::vector<int>()), t.Log,
                       t.Info, t.GasWanted, t.GasUsed, t.Codespace);
  };
  return fmt::format("&{{{} {} {} {}}}", tx(r->CheckTx), tx(r->DeliverTx), UpperHex(r->Hash),
                     r->Height);
}

std::string FormatResult(const ResultABCIQuery* r) {
  if (r == nullptr) return "<nil>";
  const ResponseQuery& q = r->Response;
  // Doubled braces print as single ones, so the five opening braces give "&{{" followed by Code.
  // The <nil> is literal text: ResponseQuery has no field at that place.
  return fmt::format("&{{{{{} {} {} {} {} {} <nil> {} {}}}}}", q.Code, q.Log, q.Info, q.Index,
                     goBytes(q.Key), goBytes(q.Value), q.Height, q.Codespace);
}

Result<std::unique_ptr<Client>> Client::New(std::string_view remote, std::string_view ws_endpoint) {
  std::string_view scheme = "tcp";
  std::string_view rest = remote;
  if (const size_t at = remote.find("://"); at != std::string_view::npos) {
    scheme = remote.substr(0, at);
    rest = remote.substr(at + 3);
  }
  std::string url;
  if (scheme == "tcp" || scheme == "http") {
    url = "http://";
  } else if (scheme == "https") {
    url = "https://";
  } else {
    return Fail(fmt::format("invalid remote {}: unsupported scheme {}", remote, scheme));
  }
  if (rest.empty() || rest.front() == '/') {
    return Fail(fmt::format("invalid remote {}: no host", remote));
  }
  url += rest;
  return std::unique_ptr<Client>(new Client(std::move(url), std::string(ws_endpoint)));
}

std::string Client::request(std::string_view method, std::string_view params,
                            int64_t id) const {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("id").Int(id);
  w.Key("method").String(method);
  // Spliced in as it stands, so params must already be valid JSON; broken text here would break
  // the whole request.
  w.Key("params").Raw(params);
  w.EndObject();
  return w.Take();
}

// The order of the checks matters: an error is reported before the id is compared, so the engine's
// own message survives even in an answer whose id does not match. An absent or null id is let
// through.
Result<std::string> Client::answer(std::string_view body, int64_t id) const {
  thread_local json::Parser parser;
  auto root = parser.Parse(body);
  if (!root) return Fail(fmt::format("error unmarshalling: {}", root.error().Message()));
  reader top(*root, "RPCResponse");
  if (auto e = top.object("error")) {
    reader rpc(e, "RPCError");
    const int64_t code = rpc.i64("code");
    const std::string message = rpc.str("message");
    const std::string data = rpc.str("data");
    if (data.empty()) return Fail(fmt::format("RPC error {} - {}", code, message));
    return Fail(fmt::format("RPC error {} - {}: {}", code, message, data));
  }
  if (auto got = top.member("id")) {
    int64_t n = -1;
    if (got->get_int64().get(n) != simdjson::SUCCESS || n != id) {
      return Fail(fmt::format("wrong ID: got {}, expected {}", json::Minify(*got), id));
    }
  }
  if (top.err()) return std::unexpected(*top.err());
  auto result = top.member("result");
  // The Parse functions read this null as a result with every field zero or empty.
  if (!result) return std::string("null");
  return json::Minify(*result);
}

Result<std::string> Client::Call(std::string_view method, std::string_view params,
                                 Deadline deadline) {
  const int64_t id = next_id_.fetch_add(1);
  const std::string body = request(method, params, id);
  httpclient::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {"Content-Type: application/json"};
  req.body = body;
  req.timeout = deadline;
  auto resp = http_.Do(req);
  if (!resp) {
    return Fail(fmt::format("post failed: Post \"{}\": {}", RedactURL(url_),
                            ErrorReason(resp.error(), req.method, req.url)));
  }
  return answer(resp->body, id);
}

void Client::CallAsync(std::string_view method, std::string_view params, Deadline deadline,
                       std::function<void(CallOutcome)> done) {
  const int64_t id = next_id_.fetch_add(1);
  send(request(method, params, id), id, deadline, std::move(done));
}

// Adds the fixed text, the longest possible id, the quoted method and the padded base64 length.
// For "broadcast_tx_sync" and 100 bytes that is 32 + 20 + 19 + 20 + 136 = 227, the last from 102 /
// 3 * 4.
size_t BroadcastBodySize(std::string_view method, size_t tx_size) {
  json::Writer name;
  name.String(method);
  constexpr std::string_view head = R"({"jsonrpc":"2.0","id":,"method":)";
  constexpr std::string_view params = R"(,"params":{"tx":""}})";
  constexpr size_t kMaxIdDigits = 20;  // an int64 with its sign
  return head.size() + kMaxIdDigits + name.Str().size() + params.size() + (tx_size + 2) / 3 * 4;
}

void Client::BroadcastAsync(std::string_view method, std::string_view tx, Deadline deadline,
                            std::function<void(CallOutcome)> done) {
  const int64_t id = next_id_.fetch_add(1);
  // Must keep the same fixed text as head in BroadcastBodySize, or the size computed there no
  // longer bounds this body.
  const std::string head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":)", id);
  json::Writer name;
  name.String(method);
  // The transaction may be large: its encoding goes straight into the one buffer reserved for
  // the whole body. The 24 spare bytes hold the text around it and the encoder's terminating NUL.
  const size_t b64 = (tx.size() + 2) / 3 * 4;
  std::string body;
  // The text after the method takes 17 bytes before the base64 and 3 after it; with the NUL that
  // is 21 of the 24. Longer fixed text needs a larger reserve, or the buffer is reallocated and
  // copied.
  body.reserve(head.size() + name.Str().size() + b64 + 24);
  body += head;
  body += name.Str();
  body += R"(,"params":{"tx":")";
  AppendBase64Std(body, tx);
  body += "\"}}";
  send(std::move(body), id, deadline, std::move(done));
}

// The callback uses this and url_, so the client must still exist when the outcome arrives. It
// runs answer on whichever thread delivers the outcome, which works because the parser there is
// thread_local.
void Client::send(std::string body, int64_t id, Deadline deadline,
                  std::function<void(CallOutcome)> done) {
  httpclient::AsyncRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {"Content-Type: application/json"};
  req.body = std::move(body);
  req.timeout = deadline;
  req.max_answer = max_answer_.load();
  async_->Do(std::move(req), [this, id, done = std::move(done)](httpclient::AsyncOutcome out) {
    CallOutcome co{std::string(), out.sent, out.timed_out};
    if (!out.result) {
      // req was moved into Do, so the method and URL are named afresh.
      co.result = Fail(fmt::format("post failed: Post \"{}\": {}", RedactURL(url_),
                                   ErrorReason(out.result.error(), "POST", url_)));
    } else {
      co.result = answer(out.result->body, id);
    }
    done(std::move(co));
  });
}

// Base64 text holds no character that JSON must escape, so the quotes can be written by hand: the
// bytes "abc" give {"tx":"YWJj"}.
std::string BroadcastTxParams(std::string_view tx) {
  std::string out = "{\"tx\":\"";
  AppendBase64Std(out, tx);
  out += "\"}";
  return out;
}

std::string ABCIQueryParams(std::string_view path, std::string_view data, int64_t height,
                            bool prove) {
  json::Writer p;
  p.BeginObject();
  p.Key("path").String(path);
  // The data travels as upper-case hex and the height as a quoted decimal: the bytes "ab" at
  // height 7 give "6162" and "7".
  p.Key("data").String(UpperHex(data));
  p.Key("height").String(std::to_string(height));
  p.Key("prove").Bool(prove);
  p.EndObject();
  return p.Take();
}

// Text that reads well is a success whatever its Code, so callers must look at Code themselves.
// The fields are copied into out, which therefore does not depend on the parser kept for this
// thread.
Result<ResultBroadcastTx> ParseResultBroadcastTx(std::string_view text) {
  thread_local json::Parser parser;
  auto root = parser.Parse(text);
  if (!root) return Fail(fmt::format("error unmarshalling result: {}", root.error().Message()));
  reader r(*root, "ResultBroadcastTx");
  ResultBroadcastTx out;
  out.Code = r.u32("code");
  out.Data = r.hex("data");
  out.Log = r.str("log");
  out.Codespace = r.str("codespace");
  out.Hash = r.hex("hash");
  if (r.err()) return std::unexpected(*r.err());
  return out;
}

Result<ResultBroadcastTxCommit> ParseResultBroadcastTxCommit(std::string_view text) {
  thread_local json::Parser parser;
  auto root = parser.Parse(text);
  if (!root) return Fail(fmt::format("error unmarshalling result: {}", root.error().Message()));
  reader r(*root, "ResultBroadcastTxCommit");
  ResultBroadcastTxCommit out;
  reader check(r.object("check_tx"), "ResponseCheckTx");
  readTxResponse(check, out.CheckTx);
  reader deliver(r.object("deliver_tx"), "ResponseDeliverTx");
  readTxResponse(deliver, out.DeliverTx);
  out.Hash = r.hex("hash");
  out.Height = r.i64("height");
  // Taken after r's own fields: a bad hash or height is reported before a bad check_tx, and that
  // before a bad deliver_tx.
  r.take(check.err());
  r.take(deliver.err());
  if (r.err()) return std::unexpected(*r.err());
  return out;
}

Result<ResultABCIQuery> ParseResultABCIQuery(std::string_view text) {
  thread_local json::Parser parser;
  auto root = parser.Parse(text);
  if (!root) return Fail(fmt::format("error unmarshalling result: {}", root.error().Message()));
  reader top(*root, "ResultABCIQuery");
  reader r(top.object("response"), "ResponseQuery");
  ResultABCIQuery out;
  ResponseQuery& q = out.Response;
  q.Code = r.u32("code");
  q.Log = r.str("log");
  q.Info = r.str("info");
  q.Index = r.i64("index");
  q.Key = r.b64("key");
  q.Value = r.b64("value");
  q.Height = r.i64("height");
  q.Codespace = r.str("codespace");
  // A root that is not an object leaves r empty but without an error; only this take makes such
  // text fail instead of reading as a zero response.
  r.take(top.err());
  if (r.err()) return std::unexpected(*r.err());
  return out;
}

Result<ResultABCIInfo> ParseResultABCIInfo(std::string_view text) {
  thread_local json::Parser parser;
  auto root = parser.Parse(text);
  if (!root) return Fail(fmt::format("error unmarshalling result: {}", root.error().Message()));
  reader top(*root, "ResultABCIInfo");
  reader r(top.object("response"), "ResponseInfo");
  ResultABCIInfo out;
  ResponseInfo& i = out.Response;
  i.Data = r.str("data");
  i.Version = r.str("version");
  i.AppVersion = r.u64("app_version");
  i.LastBlockHeight = r.i64("last_block_height");
  i.LastBlockAppHash = r.b64("last_block_app_hash");
  // As in ParseResultABCIQuery, this carries over the error of a root that is not an object.
  r.take(top.err());
  if (r.err()) return std::unexpected(*r.err());
  return out;
}

// A failed call passes through with Call's wording and nothing is parsed. Success means that an
// answer came and could be read, not that the transaction was accepted: Code tells that.
Result<ResultBroadcastTx> Client::BroadcastTxSync(std::string_view tx, Deadline deadline) {
  auto text = Call("broadcast_tx_sync", BroadcastTxParams(tx), deadline);
  if (!text) return std::unexpected(text.error());
  return ParseResultBroadcastTx(*text);
}

Result<ResultBroadcastTxCommit> Client::BroadcastTxCommit(std::string_view tx, Deadline deadline) {
  auto text = Call("broadcast_tx_commit", BroadcastTxParams(tx), deadline);
  if (!text) return std::unexpected(text.error());
  return ParseResultBroadcastTxCommit(*text);
}

Result<ResultABCIQuery> Client::ABCIQuery(std::string_view path, std::string_view data,
                                          int64_t height, bool prove, Deadline deadline) {
  auto text = Call("abci_query", ABCIQueryParams(path, data, height, prove), deadline);
  if (!text) return std::unexpected(text.error());
  return ParseResultABCIQuery(*text);
}

Result<ResultABCIInfo> Client::ABCIInfo(Deadline deadline) {
  // The call has no parameters, but request splices this text in after the key, so it cannot be
  // left empty.
  auto text = Call("abci_info", "{}", deadline);
  if (!text) return std::unexpected(text.error());
  return ParseResultABCIInfo(*text);
}

}  // namespace norvask::tmrpc
