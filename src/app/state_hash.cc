#include "app/state_hash.h"

#include <sodium.h>

#include <unordered_map>

#include <fmt/format.h>

#include "app/buffer.h"
#include "app/validator_service.h"
#include "json/reader.h"

namespace norvask::app {
namespace {

void appendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

Result<std::string> StateHashOfGenesis(std::string_view appState) {
  if (appState.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string();
  json::Parser parser;
  auto doc = parser.Parse(appState);
  if (!doc) return Fail(fmt::format("genesis app_state is not JSON: {}", doc.error()));
  if (doc->is_null()) return std::string();
  simdjson::dom::object obj;
  if (doc->get_object().get(obj) != simdjson::SUCCESS) {
    return Fail("genesis app_state is not a JSON object");
  }
  simdjson::dom::element v;
  if (obj["state_hash"].get(v) != simdjson::SUCCESS || v.is_null()) return std::string();
  std::string_view name;
  if (v.get_string().get(name) != simdjson::SUCCESS) {
    return Fail("genesis app_state.state_hash is not a string");
  }
  if (name.empty()) return std::string();
  if (name != kStateHashScheme) {
    return Fail(fmt::format("genesis app_state.state_hash \"{}\" is not a scheme this node "
                            "computes (it computes \"{}\")",
                            name, kStateHashScheme));
  }
  return std::string(name);
}

bool IsLedgerKey(std::string_view key) {
  return key.starts_with(kSchemaKeyPrefix) || key.starts_with(kDocKeyPrefix) ||
         key.starts_with(kValidatorKeyPrefix) || key == kValidatorSeqKey;
}

std::string LedgerRecord(std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(8 + key.size() + value.size());
  appendU64(out, key.size());
  out.append(key);
  out.append(value);
  return out;
}

std::string AppHashOf(const LtHash16& records, const State& s) {
  std::string msg = fmt::format("norvask/state-hash/{}", kStateHashScheme);
  msg.push_back('\0');
  const auto digest = records.Digest();
  msg.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  appendU64(msg, static_cast<uint64_t>(s.Height));
  appendU64(msg, static_cast<uint64_t>(s.Tx));
  appendU64(msg, static_cast<uint64_t>(s.Document));
  appendU64(msg, static_cast<uint64_t>(s.Size));
  appendU64(msg, s.SchemaState.size());
  for (const auto& [name, st] : s.SchemaState) {
    appendU64(msg, name.size());
    msg.append(name);
    appendU64(msg, static_cast<uint64_t>(st.Count));
  }
  std::string out(32, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), nullptr, 0);
  return out;
}

Result<LtHash16> HashRecords(const Scan& scan) {
  LtHash16 h;
  // Ledger keys all start with '_' or 'v'; everything is scanned once in key order.
  Status st = scan("", [&](std::string_view key, std::string_view value) {
    if (IsLedgerKey(key)) h.Add(LedgerRecord(key, value));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return h;
}

Result<LtHash16> HashStoredRecords(const kvstore::DB& db) {
  return HashRecords([&db](std::string_view start, const auto& fn) { return db.Iterate(start, fn); });
}

Status ApplyBatch(LtHash16& h, const kvstore::DB& db, const kvstore::Batch& batch) {
  // What each key holds once the batch's earlier writes are applied.
  std::unordered_map<std::string, std::optional<std::string>> written;
  std::optional<Error> failed;
  batch.ForEach([&](std::string_view key, std::optional<std::string_view> value) {
    if (failed || !IsLedgerKey(key)) return;
    std::string k(key);
    std::optional<std::string> before;
    if (auto it = written.find(k); it != written.end()) {
      before = it->second;
    } else {
      auto stored = db.Get(key);
      if (!stored) {
        failed = stored.error();
        return;
      }
      before = std::move(*stored);
    }
    if (before) h.Remove(LedgerRecord(key, *before));
    if (value) h.Add(LedgerRecord(key, *value));
    written[std::move(k)] = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  });
  if (failed) return std::unexpected(*failed);
  return {};
}

Result<std::optional<LtHash16>> StoredLtHash(const kvstore::DB& db) {
  auto v = db.Get(kLtHashKey);
  if (!v) return std::unexpected(v.error());
  if (!v->has_value()) return std::optional<LtHash16>();
  auto h = LtHash16::FromBytes(**v);
  if (!h) return std::optional<LtHash16>();
  return std::optional<LtHash16>(*h);
}

}  // namespace norvask::app
