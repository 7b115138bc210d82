// The chain state: block, transaction and document counters and per-schema statistics, saved
// as JSON under the key "stateKey" at every Commit.
//
// Not thread-safe: only the consensus connection changes it, one call at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"

namespace norvask::app {

inline constexpr std::string_view kStateKey = "stateKey";

struct schemaState {
  int64_t Count = 0;
  // The time (UTC) of the last block that wrote an item of the schema; zero until one did. The
  // block's time, never the clock: every node stores the same bytes.
  Time LastUpdateTime;
};

struct State {
  int64_t Size = 0;
  int64_t Height = 0;
  int64_t Tx = 0;
  int64_t Document = 0;
  std::string AppHash;
  // The state commitment the network chose in its genesis (see state_hash.h); empty when it
  // chose none, and then AppHash stays empty.
  std::string StateHash;
  std::map<std::string, schemaState> SchemaState;  // byte order of names, as stored

  // The entry for `name`, created empty when missing.
  schemaState& GetSchemaState(const std::string& name) { return SchemaState[name]; }
  void increaseCount(const std::string& name) { ++GetSchemaState(name).Count; }
  void RefreshUpdateTime(const std::string& name, const Time& block_time) {
    GetSchemaState(name).LastUpdateTime = block_time;
  }
};

inline State NewState() { return State{}; }

// The stored form: compact JSON with keys "size", "height", "tx", "document", "app_hash",
// "schema_state", and "state_hash" when one is chosen.
Result<std::string> EncodeState(const State& s);

// Decodes a stored record into `s`: keys present replace fields, schema entries present replace
// entries of that name, others stay. On failure the fields decoded before it keep their values.
Status DecodeStateInto(std::string_view text, State& s);

// The schema map in its stored JSON form, and in Go's "%+v" form for log lines.
std::string EncodeSchemaStates(const std::map<std::string, schemaState>& m);
std::string FormatSchemaStates(const std::map<std::string, schemaState>& m);

}  // namespace norvask::app
