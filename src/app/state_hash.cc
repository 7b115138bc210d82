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
  // An app_state of another shape is some other tool's business: it chooses nothing, as it
  // always did.
  json::Parser parser;
  auto doc = parser.Parse(appState);
  if (!doc) return std::string();
  simdjson::dom::object obj;
  if (doc->get_object().get(obj) != simdjson::SUCCESS) return std::string();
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
  return HashRecords(
      [&db](std::string_view start, const auto& fn) { return db.Iterate(start, fn); });
}

Status ApplyBatch(LtHash16& h, const kvstore::DB& db, const kvstore::Batch& batch,
                  const BlockDelta* ahead) {
  // The last value the batch writes under each ledger key, in the order keys first appear; the
  // views point into the batch, which does not change meanwhile. Intermediate writes of a key
  // cancel out.
  std::unordered_map<std::string_view, std::optional<std::string_view>> last;
  last.reserve(batch.Count());
  std::vector<std::string_view> keys;
  keys.reserve(batch.Count());
  batch.ForEach([&](std::string_view key, std::optional<std::string_view> value) {
    if (!IsLedgerKey(key)) return;
    auto [it, inserted] = last.try_emplace(key, value);
    if (inserted) {
      keys.push_back(key);
    } else {
      it->second = value;
    }
  });
  // Keys the work done ahead covers (their last values agree) take its sum; the others need
  // their stored value, and so do the keys it holds wrongly (its share for them is taken back).
  std::vector<std::string_view> direct;
  std::vector<std::pair<std::string_view, std::string_view>> undo;  // key, its value there
  size_t covered = 0;
  if (ahead) h.Add(ahead->sum);
  for (std::string_view key : keys) {
    const std::optional<std::string_view>& v = last.find(key)->second;
    if (ahead) {
      auto it = ahead->last.find(key);
      if (it != ahead->last.end()) {
        if (v && *v == it->second) {
          ++covered;
          continue;
        }
      }
    }
    direct.push_back(key);
  }
  if (ahead && covered != ahead->last.size()) {
    for (const auto& [key, value] : ahead->last) {
      auto it = last.find(key);
      if (it != last.end() && it->second && *it->second == value) continue;
      undo.emplace_back(key, value);
    }
  }
  std::vector<std::string_view> reads = direct;
  for (const auto& [key, value] : undo) {
    if (!last.contains(key)) reads.push_back(key);
  }
  auto stored = db.MultiGet(reads);
  if (!stored) return std::unexpected(stored.error());
  std::unordered_map<std::string_view, const std::optional<std::string>*> before;
  for (size_t i = 0; i < reads.size(); ++i) before[reads[i]] = &(*stored)[i];
  for (const auto& [key, value] : undo) {
    // The work ahead added value and removed the stored one; take both back.
    h.Remove(LedgerRecord(key, value));
    if (const auto& old = *before[key]; old) h.Add(LedgerRecord(key, *old));
  }
  for (std::string_view key : direct) {
    if (const auto& old = *before[key]; old) h.Remove(LedgerRecord(key, *old));
    if (const auto& v = last[key]; v) h.Add(LedgerRecord(key, *v));
  }
  return {};
}

BlockHasher::BlockHasher(const kvstore::DB& db) : db_(db), worker_([this] { run(); }) {}

BlockHasher::~BlockHasher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void BlockHasher::Begin() { (void)Finish(); }

void BlockHasher::Submit(std::shared_ptr<const BufferItem> item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

BlockDelta BlockHasher::Finish() {
  std::deque<std::shared_ptr<const BufferItem>> rest;
  {
    // The hasher finishes the item in hand and takes no other; what it has not started is
    // hashed here, so Commit never waits on a thread that the scheduler has put aside.
    std::unique_lock lock(mu_);
    finishing_ = true;
    cv_.wait(lock, [this] { return !busy_; });
    rest.swap(queue_);
  }
  for (const auto& item : rest) hashOne(*item);
  BlockDelta out = std::move(delta_);
  delta_ = BlockDelta{};
  const bool failed = std::exchange(failed_, false);
  {
    std::lock_guard lock(mu_);
    finishing_ = false;
  }
  // A delta that missed a stored value is worth nothing: Commit then does all the work.
  return failed ? BlockDelta{} : out;
}

void BlockHasher::hashOne(const BufferItem& item) {
  auto marshalled = item.GetMarshalData();
  if (!marshalled) return;  // Commit leaves it out too (and says why)
  std::string key = item.GetKVStoreKey();
  std::string value = std::move(*marshalled);
  auto it = delta_.last.find(key);
  if (it != delta_.last.end()) {
    delta_.sum.Remove(LedgerRecord(key, it->second));
  } else if (auto old = db_.Get(key); !old) {
    failed_ = true;
  } else if (*old) {
    delta_.sum.Remove(LedgerRecord(key, **old));
  }
  delta_.sum.Add(LedgerRecord(key, value));
  delta_.last[std::move(key)] = std::move(value);
}

void BlockHasher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || (!finishing_ && !queue_.empty()); });
    if (stop_) return;
    std::shared_ptr<const BufferItem> item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    hashOne(*item);
    lock.lock();
    busy_ = false;
    if (finishing_) cv_.notify_all();
  }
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
