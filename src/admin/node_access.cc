/*
 * Opens what the operator commands need from a node: its configuration, a secondary view of its
 * store and a client for its search cluster. Open fills a NodeAccess step by step, and the
 * destructor clears up whatever had been reached when a step fails. SelectSchemas is a separate
 * helper that checks a list of requested names against the stored ones.
 */
#include "admin/node_access.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "base/gotext.h"

namespace norvask::admin {

Result<std::unique_ptr<NodeAccess>> NodeAccess::Open(const std::string& configPath) {
  auto conf = config::Init(configPath);
  if (!conf) return std::unexpected(conf.error());
  std::unique_ptr<NodeAccess> access(new NodeAccess());
  access->conf_ = *conf;

  std::string primary = ExpandEnv(conf->App.DBPath);
  // Both "/data" and "/data/" give "/data/kvstore"; an empty path gives the relative "kvstore".
  primary += primary.empty() || primary.back() == '/' ? "kvstore" : "/kvstore";
  std::error_code ec;
  if (!std::filesystem::is_directory(primary, ec)) {
    return Fail(fmt::format("no store at {}: is db_path of the node's configuration right?",
                            primary));
  }
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "norvask-admin-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(fmt::format("make a folder for the store's read-only view: {}", tmpl));
  }
  // Recorded before the store is opened, so that the destructor removes the folder if a later step
  // returns early.
  access->secondaryDir_ = tmpl;
  auto store = kvstore::DB::OpenSecondary(primary, access->secondaryDir_);
  if (!store) {
    return Fail(fmt::format("open the store at {} for reading: {}", primary, store.error()));
  }
  access->store_ = std::move(*store);

  access->es_ = es::NewClient(app::ESConfigOf(conf->ES));
  if (Status s = access->es_->Init(); !s) return std::unexpected(s.error());
  return access;
}

NodeAccess::~NodeAccess() {
  // The store has to be closed before its folder is deleted; left to member destruction, it would
  // close only after this body.
  store_.reset();
  if (!secondaryDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(secondaryDir_, ec);
  }
}

Result<std::vector<std::string>> SelectSchemas(const std::vector<std::string>& stored,
                                               const std::vector<std::string>& wanted) {
  if (wanted.empty()) return stored;
  std::vector<std::string> out;
  for (const std::string& name : wanted) {
    if (std::find(stored.begin(), stored.end(), name) == stored.end()) {
      return Fail(fmt::format("schema {} is not in the store", name));
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, hence the sort: "b", "a", "b" becomes "a", "b".
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace norvask::admin
