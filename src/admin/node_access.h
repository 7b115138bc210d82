// What the operator's store and index commands work on: a running node's store, read through a
// RocksDB secondary instance (never a second writer), and its search cluster, both as the node's
// configuration file names them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "es/client.h"
#include "kvstore/kvstore.h"

namespace norvask::admin {

class NodeAccess {
 public:
  // Reads the configuration file at `configPath` and opens both. The store view is the store
  // as it is at this moment; the node may keep writing.
  static Result<std::unique_ptr<NodeAccess>> Open(const std::string& configPath);
  ~NodeAccess();
  NodeAccess(const NodeAccess&) = delete;
  NodeAccess& operator=(const NodeAccess&) = delete;

  kvstore::DB& Store() { return *store_; }
  const es::Client& ES() const { return *es_; }
  const config::Config& Conf() const { return conf_; }

 private:
  NodeAccess() = default;

  config::Config conf_;
  std::string secondaryDir_;  // the secondary instance's own files, removed at the end
  std::unique_ptr<kvstore::DB> store_;
  std::shared_ptr<es::Client> es_;
};

// The schemas a command works on: `wanted` when given (each must be stored), else every stored
// schema; sorted, without repeats.
Result<std::vector<std::string>> SelectSchemas(const std::vector<std::string>& stored,
                                               const std::vector<std::string>& wanted);

}  // namespace norvask::admin
