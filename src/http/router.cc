/*
 * Matches a request's method and path to a route, runs the middleware and handler as one chain
 * over a Context, and finishes the answer at once or after a suspension. Router::Serve builds the
 * chain and hands it to RunStep, which catches what a step throws and calls complete unless the
 * step suspended. A Resume sends its continuation through Post back into RunStep, so later steps
 * take the same path. The chain index, the suspended flag and the response have no lock: they rely
 * on the steps of one request never overlapping, which Post ensures when no executor is set.
 */
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "http/http.h"

namespace norvask::http {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Empty segments are kept: "/a/" gives "", "a", "" while "/a" gives "", "a". The loop runs while
// start equals the size so that a trailing slash yields its last empty segment, and find can then
// tell the two paths apart by count.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The same target with the trailing slash of its path added or removed; the path stays escaped
// as the client sent it.
void redirectTrailingSlash(const Request& req, Response& res) {
  std::string_view target = req.target;
  if (!target.starts_with('/')) {  // absolute form: scheme://authority/path
    const size_t scheme = target.find("://");
    const size_t slash =
        scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string path(target.substr(0, target.find('?')));
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  } else {
    path.push_back('/');
  }
  std::string location = path;
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  const bool get = req.method == "GET";
  // 307 makes the client repeat its method and body, whereas after a 301 it may switch to GET.
  res.status = get ? 301 : 307;
  res.headers.Set("Location", location);
  if (get || req.method == "HEAD") res.headers.Set("Content-Type", "text/html; charset=utf-8");
  if (get) {
    res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The pointer is into fields_, so it is good only until the next Set, Add or Del.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

// The new field goes to the end of the order. Neither argument may view a field being replaced, as
// Del frees it before Add copies.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const http::Header& f) { return EqualFoldASCII(f.name, name); });
}

// The first increment wraps SIZE_MAX to 0. With two handlers, if handler 0 calls Next, the inner
// loop runs handler 1 and leaves index_ at 2; the outer loop then steps to 3 and stops, so none
// runs twice. A handler that never calls Next is still followed by the next one, unless it aborts.
void Context::Next() {
  for (++index_; index_ < handlers_.size(); ++index_) handlers_[index_](*this);
}

void Context::Abort() { index_ = kAborted; }

// Each Next loop still on the stack increments index_ once more after an abort, hence ">=".
// SIZE_MAX is also above kAborted but means that the chain has not started.
bool Context::IsAborted() const { return index_ >= kAborted && index_ != SIZE_MAX; }

void Context::AbortWithStatus(int status) {
  // The status must be set before the head is committed, or it would be ignored.
  Status(status);
  WriteHeaderNow();
  Abort();
}

void Context::Status(int status) {
  if (!written_) response.status = status;
}

void Context::Data(int status, std::string_view content_type, std::string_view body) {
  Status(status);
  Header("Content-Type", content_type);
  WriteHeaderNow();
  // The body grows even when the head was already written: a second Data call keeps the first
  // status and content type and adds its text.
  response.body.append(body);
}

void Context::Header(std::string_view name, std::string_view value) {
  if (!written_) response.headers.Set(name, value);
}

const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Context::SetHandlers(HandlersChain handlers) {
  handlers_ = std::move(handlers);
  index_ = SIZE_MAX;
}

Resume Context::Suspend() {
  suspended_ = true;
  // The weak keep_ becomes a strong reference here, so the owner lives as long as the Resume does;
  // it is null when no executor was set.
  return Resume(this, keep_.lock());
}

void Context::SetExecutor(std::function<void(std::function<void()>)> post,
                          std::shared_ptr<void> keep) {
  post_ = std::move(post);
  keep_ = std::move(keep);
}

void Context::RunStep(const std::function<void()>& step) {
  suspended_ = false;
  try {
    step();
  } catch (...) {
    // A fault ends the step: whatever it left suspended is abandoned with it.
    suspended_ = false;
    std::string what = "unknown fault";
    try {
      // Rethrowing lets one outer handler sort the exception by type; Fault needs its own clause
      // because it does not derive from std::exception.
      throw;
    } catch (const Fault& f) {
      what = f.message;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (fault_) {
      try {
        fault_(*this, what);
      } catch (...) {
        AbortWithStatus(500);
      }
    } else {
      response = Response();
      AbortWithStatus(500);
    }
  }
  // The fault hook may itself have suspended the request, which then stays open until its Resume
  // runs.
  if (!suspended_) complete();
}

void Context::complete() {
  for (auto it = finish_.rbegin(); it != finish_.rend(); ++it) {
    try {
      (*it)(*this);
    } catch (const Fault& f) {
      if (fault_) fault_(*this, f.message);
    } catch (const std::exception& e) {
      if (fault_) fault_(*this, e.what());
    } catch (...) {
      // A hook that fails costs its own record, never the answer.
    }
  }
  finish_.clear();
  if (on_complete_) {
    // The callback may destroy this Context, as the server's does when its write resets ctx_. It
    // therefore runs from a local, and no member may be touched after it, here or in RunStep.
    auto done = std::move(on_complete_);
    on_complete_ = nullptr;
    done();
  }
}

void Context::Post(std::function<void()> f) {
  if (post_) return post_(std::move(f));
  std::unique_lock lock(serial_mu_);
  serial_.push_back(std::move(f));
  if (draining_) return;  // the thread running a step runs this one after it
  draining_ = true;
  while (!serial_.empty()) {
    auto next = std::move(serial_.front());
    serial_.erase(serial_.begin());
    // Unlocked while the step runs, so that the step itself or another thread can queue more; the
    // step was taken out of serial_ first because a push may move the elements.
    lock.unlock();
    next();
    lock.lock();
  }
  draining_ = false;
}

// Must not be called from a step run by Post's own loop: draining_ stays true until that step
// returns, so the wait would never end.
void Context::WaitIdle() {
  for (;;) {
    {
      std::lock_guard lock(serial_mu_);
      if (!draining_) return;
    }
    std::this_thread::yield();
  }
}

void Resume::operator()(Continuation k) const {
  Context* c = ctx_;
  if (c == nullptr) return;
  c->Post([c, k = std::move(k), keep = keep_]() { c->RunStep([&] { k(*c); }); });
}

namespace {

// Runs `start` on `c` and waits until the request completes, also when a handler suspended it
// and another thread resumes it.
void waitForCompletion(Context& c, const std::function<void()>& start) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  c.SetOnComplete([&] {
    std::lock_guard lock(mu);
    done = true;
    // Notified under the lock, so the waiter cannot return and destroy cv while this call still
    // uses it.
    cv.notify_all();
  });
  start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  // The thread that completed it may still be leaving the step.
  c.WaitIdle();
}

}  // namespace

void RunToCompletion(Context& c, HandlersChain chain) {
  c.SetHandlers(std::move(chain));
  // The first step goes through Post too, so that a Resume called from another thread while the
  // chain still runs is queued behind it.
  waitForCompletion(c, [&] { c.Post([&] { c.RunStep([&] { c.Next(); }); }); });
}

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be present: "%2" fails here, while "%2F" gives 2 * 16 + 15 = 47, a slash.
    // On failure `out` keeps what was decoded so far.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Serve reads the list for each request, so middleware added after a route applies to that route
// as well.
void Router::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view pattern, HandlerFunc handler) {
  route r;
  for (std::string_view s : splitPath(pattern)) r.segments.emplace_back(s);
  // A route without parameters serves one path, its pattern; one with them is labelled by its
  // pattern too, so that labels stay as few as the routes.
  r.label = std::string(pattern);
  r.handler = std::move(handler);
  routes_[std::string(method)].push_back(std::move(r));
}

// The first match in order of registration wins: "/a/:x" registered before "/a/b" also takes
// "/a/b".
const Router::route* Router::find(std::string_view method, std::string_view path) const {
  auto it = routes_.find(method);
  if (it == routes_.end()) return nullptr;
  const std::vector<std::string_view> parts = splitPath(path);
  for (const route& r : it->second) {
    if (r.segments.size() != parts.size()) continue;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want[0] == ':') {
        // An empty segment is refused, so "/users/" does not match "/users/:id".
        match = !parts[i].empty();
      } else {
        match = want == parts[i];
      }
    }
    if (match) return &r;
  }
  return nullptr;
}

void Router::Serve(Context& c) const {
  Request& req = c.request;
  Response& res = c.response;
  if (const route* r = find(req.method, req.path)) {
    c.SetRoute(r->label);
    // A copy for each request, which leaves the shared router unchanged while several threads
    // serve.
    HandlersChain chain = middleware_;
    chain.push_back(r->handler);
    c.SetHandlers(std::move(chain));
    c.RunStep([&] { c.Next(); });
    return;
  }
  if (req.method != "CONNECT" && req.path != "/" && !req.path.empty()) {
    const bool slash = req.path.back() == '/';
    const std::string other = slash ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    if (find(req.method, other) != nullptr) {
      redirectTrailingSlash(req, res);
      // An empty step still runs the finish hooks and the completion callback, without which the
      // redirect would not be sent.
      c.RunStep([] {});
      return;
    }
  }
  // No route: the middleware runs for the not-found answer, and any of it may answer instead.
  c.SetRoute(std::string(kUnmatchedRoute));
  // Set before the chain so that the middleware sees 404 as the status; a layer that changes it
  // without writing the head keeps its own status and gets no not-found text.
  res.status = 404;
  c.SetHandlers(middleware_);
  c.RunStep([&] {
    c.Next();
    if (c.Written()) return;
    if (res.status == 404) {
      res.headers.Set("Content-Type", kPlainContentType);
      res.body = kNotFoundBody;
    }
    c.WriteHeaderNow();
  });
}

void Router::Serve(Request& req, Response& res) const {
  Context c(req, res);
  // The Context is a local without an executor, so later steps run on the resuming thread while
  // this one blocks. The caller must not be the only thread able to resume.
  waitForCompletion(c, [&] { c.Post([&] { Serve(c); }); });
}

}  // namespace norvask::http
