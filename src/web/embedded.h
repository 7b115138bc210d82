// The files compiled into the binary at build time: the search page's assets and the API
// description, each under its base name ("index.html", "openapi.json").
#pragma once

#include <span>
#include <string_view>

namespace norvask::web {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// Immutable; safe to read from any thread.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace norvask::web
