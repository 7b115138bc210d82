// Requests, responses and the handler chain of the node's HTTP server, free of any networking
// library so that handlers and their tests include only this.
//
// A Context carries one request through its chain of handlers, in the manner of middleware:
// each layer may act, call Next to run the rest of the chain, and act again afterwards. The
// response is buffered and goes out whole after the chain returns; "written" marks the point
// after which the status can no longer change, as for a streamed response whose head has gone
// out. A Context belongs to the one thread that runs its chain.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvask::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were added; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Header>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Header> fields_;
};

bool EqualFoldASCII(std::string_view a, std::string_view b);

struct Request {
  std::string method;       // as on the request line, "GET"
  std::string target;       // the request target exactly as received (path and query, escaped)
  std::string path;         // the target's path, unescaped
  std::string raw_query;    // after "?", still escaped; empty when none
  std::string host;         // the Host header, or the authority of an absolute target
  std::string remote_addr;  // the peer, "127.0.0.1:50312" or "[::1]:50312"
  int version = 11;         // 10 or 11
  Headers headers;
  std::string body;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// An internal fault of a handler (an answer that cannot be encoded, a missing process-wide
// value). Raised only inside a handler chain, where a recovery middleware turns it into an
// answer; the server answers 500 should one escape the chain.
struct Fault {
  std::string message;
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;
// A later step of a request, run by Resume.
using Continuation = std::function<void(Context&)>;

// Finishes a suspended request: Resume(k) runs `k` on the request's own executor (never at once on
// the calling thread when the request is served by Server), then, unless `k` suspended again, the
// finish hooks and the answer. Call it exactly once per Suspend; it keeps the request alive.
class Resume {
 public:
  Resume() = default;
  void operator()(Continuation k) const;

 private:
  friend class Context;
  Resume(Context* c, std::shared_ptr<void> keep) : ctx_(c), keep_(std::move(keep)) {}
  Context* ctx_ = nullptr;
  std::shared_ptr<void> keep_;
};

class Context {
 public:
  Context(Request& req, Response& res) : request(req), response(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Runs the handlers of the chain that follow the current one.
  void Next();
  // The handlers after the current one will not run; the current one continues.
  void Abort();
  bool IsAborted() const;
  // Abort, and answer `status` with no body.
  void AbortWithStatus(int status);

  // Sets the status while the head has not been written; ignored afterwards.
  void Status(int status);
  int StatusCode() const { return response.status; }
  // Commits the head: the status can no longer change.
  void WriteHeaderNow() { written_ = true; }
  bool Written() const { return written_; }
  // Writes the status (when still possible), the content type and appends the body.
  void Data(int status, std::string_view content_type, std::string_view body);
  // A response header, set while the head has not been written.
  void Header(std::string_view name, std::string_view value);

  // Values kept for the rest of the request, for example the envelope code for the metrics.
  void Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;

  // The chain to run; set by the router.
  void SetHandlers(HandlersChain handlers);

  // The route that matched, as a bounded label: the path of a route without parameters, the
  // pattern of one with them, kUnmatchedRoute when none matched. Set by the router.
  const std::string& Route() const { return route_; }
  void SetRoute(std::string route) { route_ = std::move(route); }

  // ---- answering later ----
  // A handler that waits on a peer suspends the request instead of its thread: the chain returns
  // with the answer pending, and the returned Resume finishes it.
  Resume Suspend();
  bool Suspended() const { return suspended_; }
  // Runs when the answer is final, after the last step; hooks run in the reverse order of their
  // registration, so a middleware's hook sees what every later layer did.
  void OnFinish(Continuation hook) { finish_.push_back(std::move(hook)); }
  // What a step may call, from any thread, to count the bytes it holds for this request's answer
  // (an upstream answer as it is read, say) against the server's memory budget: each call
  // replaces the count before. It returns false when the budget has no room for that many, and
  // the step should then give up; without a server that counts, it always returns true. The
  // count ends when the answer is made.
  std::function<bool(uint64_t bytes)> Holder() const {
    if (hold_) return hold_;
    return [](uint64_t) { return true; };
  }
  // Handles a fault raised by a later step (one run by Resume); without one, the answer is a
  // bare 500.
  void OnFault(std::function<void(Context&, std::string_view fault)> hook) {
    fault_ = std::move(hook);
  }

  // ---- for the server that owns the request ----
  // How later steps are scheduled (`post` runs the function it is given on the request's
  // executor); by default they run at once on the thread that resumes. `keep` is held by every
  // Resume so that the owner outlives the steps under way.
  void SetExecutor(std::function<void(std::function<void()>)> post, std::shared_ptr<void> keep);
  // Called once, when the answer is final and every finish hook has run.
  void SetOnComplete(std::function<void()> done) { on_complete_ = std::move(done); }
  // What Holder returns.
  void SetHold(std::function<bool(uint64_t)> hold) { hold_ = std::move(hold); }
  // Runs `step` (the chain, or a continuation) as one step of the request: a fault is handed to
  // the fault hook, and when nothing suspended the request completes.
  void RunStep(const std::function<void()>& step);
  // Runs `f` on the request's executor. Without one, steps still never overlap: one posted while
  // another runs is run by that step's thread right after it.
  void Post(std::function<void()> f);
  // Without an executor: returns once no thread runs steps of this request any more, so that
  // the request may go.
  void WaitIdle();

  Request& request;
  Response& response;

 private:
  friend class Resume;
  void complete();

  static constexpr size_t kAborted = SIZE_MAX / 2;
  HandlersChain handlers_;
  std::function<bool(uint64_t)> hold_;
  size_t index_ = SIZE_MAX;  // one before the first, as Next increments first
  bool written_ = false;
  bool suspended_ = false;
  std::string route_;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<Continuation> finish_;
  std::function<void(Context&, std::string_view)> fault_;
  std::function<void(std::function<void()>)> post_;
  std::weak_ptr<void> keep_;  // weak: the owner holds this Context
  // Steps waiting to run when there is no executor, and whether a thread is running them.
  std::mutex serial_mu_;
  std::vector<std::function<void()>> serial_;  // guarded by serial_mu_
  bool draining_ = false;                      // guarded by serial_mu_
  std::function<void()> on_complete_;
};

// Runs `chain` on `c` and waits until the request completes, also when a handler suspended and
// is resumed from another thread. For tests and tools that serve without a server.
void RunToCompletion(Context& c, HandlersChain chain);

// The route label of a request that matches no route.
inline constexpr std::string_view kUnmatchedRoute = "<unmatched>";

// The text of the answer to a request that matches no route.
inline constexpr std::string_view kNotFoundBody = "404 page not found";
inline constexpr std::string_view kPlainContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Routes by method and path, with a chain of middleware in front of every route and of the
// not-found answer. A pattern segment ":name" matches one non-empty segment. A path that misses
// a route of its method only by a trailing slash is redirected to it (301 for GET, 307 for other
// methods) without running the middleware. Built during start-up, then only read: Serve may run
// on any number of threads at once.
class Router {
 public:
  void Use(HandlerFunc middleware);
  void Handle(std::string_view method, std::string_view pattern, HandlerFunc handler);

  // Routes the request of `c` and runs its chain as the first step (Context::RunStep); the
  // request completes then, or later when a handler suspended it. The caller sets the executor
  // and the completion callback of `c` before.
  void Serve(Context& c) const;
  // The same for a request that completes before this returns, waiting when a handler suspends.
  void Serve(Request& req, Response& res) const;

 private:
  struct route {
    std::vector<std::string> segments;
    std::string label;  // the metrics label of the requests it serves
    HandlerFunc handler;
  };
  const route* find(std::string_view method, std::string_view path) const;

  HandlersChain middleware_;
  std::map<std::string, std::vector<route>, std::less<>> routes_;  // by method
};

// Percent-decoding of a URL path; false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);

}  // namespace norvask::http
