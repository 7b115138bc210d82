/*
 * Serves the embedded page, its assets and the API description over HTTP. Register looks the files
 * up once, computes their types and tags, and hands the finished assets to the route handlers,
 * which share them read-only. A request then picks its asset and either gets the bytes or, when
 * the client's cached tag still matches, a 304 without a body.
 */
#include "web/web.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "web/embedded.h"

namespace norvask::web {

namespace {

// Only the page's own files and requests: a document shown on the page can bring in nothing.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Both views must outlive the handlers: data points at the embedded bytes, content_type at a
// literal. Only the tag is owned.
struct asset {
  std::string_view data;
  std::string_view content_type;
  std::string etag;
  bool page = false;
};

// serve sends nosniff, so browsers would refuse a script or stylesheet whose suffix is missing
// here and which goes out as application/octet-stream.
std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// FNV-1a: the tag only has to change when the bytes do.
std::string etagOf(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : data) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  // The quotes are part of the tag. Empty data gives "cbf29ce484222325-0": the untouched start
  // value and the length.
  return fmt::format("\"{:016x}-{:x}\"", h, data.size());
}

std::shared_ptr<const asset> find(std::string_view name) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.name == name) {
      auto a = std::make_shared<asset>();
      a->data = f.data;
      a->content_type = contentType(name);
      a->etag = etagOf(f.data);
      a->page = name.ends_with(".html");
      return a;
    }
  }
  return nullptr;
}

// True when the If-None-Match list names `etag` (or is "*"). Weak tags match by their opaque
// part, as a conditional GET compares them.
bool notModified(const http::Request& req, std::string_view etag) {
  const std::string* header = req.headers.Find("If-None-Match");
  if (header == nullptr) return false;
  std::string_view list = *header;
  // For the list W/"a", "b" the tags compared are "a" and then "b". Without a further comma,
  // substr takes the rest and the loop ends.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The headers are set before the 304 branch, so a revalidated answer carries them too. With
// no-cache, clients may keep a copy but must ask before each reuse.
void serve(http::Context& c, const asset& a) {
  c.Header("Cache-Control", "no-cache");
  c.Header("ETag", a.etag);
  c.Header("X-Content-Type-Options", "nosniff");
  if (a.page) {
    c.Header("Content-Security-Policy", kPagePolicy);
    c.Header("Referrer-Policy", "no-referrer");
  }
  if (notModified(c.request, a.etag)) {
    c.Status(304);
    c.WriteHeaderNow();
    return;
  }
  c.Data(200, a.content_type, a.data);
}

void notFound(http::Context& c) { c.Data(404, http::kPlainContentType, http::kNotFoundBody); }

}  // namespace

void Register(http::Router& r) {
  auto page = find("index.html");
  auto description = find("openapi.json");
  // The page's own files; the description has its route under /v1.
  std::vector<std::pair<std::string, std::shared_ptr<const asset>>> files;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    // Both have their own routes, so /ui/index.html answers 404.
    if (f.name != "index.html" && f.name != "openapi.json") {
      files.emplace_back(std::string(f.name), find(f.name));
    }
  }
  r.Handle("GET", "/", [page](http::Context& c) {
    // A page that was not embedded shows as a 404 on request, not as a failure to register.
    if (page) return serve(c, *page);
    notFound(c);
  });
  r.Handle("GET", "/v1/openapi.json", [description](http::Context& c) {
    if (description) return serve(c, *description);
    notFound(c);
  });
  r.Handle("GET", "/ui/:file", [files = std::move(files)](http::Context& c) {
    std::string_view name = c.request.path;
    // The route has matched, so the path starts with "/ui/" and the cut stays in range:
    // "/ui/app.js" leaves "app.js".
    name.remove_prefix(std::string_view("/ui/").size());
    for (const auto& [file, a] : files) {
      if (file == name) return serve(c, *a);
    }
    notFound(c);
  });
}

}  // namespace norvask::web
