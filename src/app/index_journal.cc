#include "app/index_journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace norvask::app {

namespace {

// Fields are written "<length>:<bytes>", numbers in decimal the same way, so that any byte may
// stand in a name or a mapping.
void putField(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

void putNumber(std::string& out, int64_t v) { putField(out, std::to_string(v)); }

struct reader {
  std::string_view in;
  bool ok = true;

  std::string_view field() {
    const size_t colon = in.find(':');
    size_t n = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(in.data(), in.data() + colon, n).ptr != in.data() + colon ||
        n > in.size() - colon - 1) {
      ok = false;
      in = {};
      return {};
    }
    std::string_view out = in.substr(colon + 1, n);
    in.remove_prefix(colon + 1 + n);
    return out;
  }
  int64_t number() {
    std::string_view f = field();
    int64_t v = 0;
    if (!ok || f.empty() || std::from_chars(f.data(), f.data() + f.size(), v).ptr != f.data() + f.size()) {
      ok = false;
    }
    return v;
  }
};

}  // namespace

int64_t DocumentVersion(int64_t height, int64_t position) {
  // A block of more documents than positions shares its last version among the rest rather
  // than reaching into the next block's: the indexer sends each document's stored value, which
  // is the block's last write of it, so equal versions within a block lose nothing.
  return kVersionBase + height * kPositionsPerBlock +
         std::clamp<int64_t>(position, 0, kPositionsPerBlock - 1);
}

int64_t LastVersionOf(int64_t height) { return DocumentVersion(height, kPositionsPerBlock - 1); }

std::string JournalKey(int64_t height) {
  return fmt::format("{}{:020}", kJournalPrefix, height);
}

std::optional<int64_t> JournalHeight(std::string_view key) {
  if (!key.starts_with(kJournalPrefix) || key.size() != kJournalPrefix.size() + 20) {
    return std::nullopt;
  }
  key.remove_prefix(kJournalPrefix.size());
  int64_t h = 0;
  if (std::from_chars(key.data(), key.data() + key.size(), h).ptr != key.data() + key.size()) {
    return std::nullopt;
  }
  return h;
}

std::string EncodeJournalBlock(const JournalBlock& block) {
  std::string out;
  putNumber(out, block.time_unix_nanos);
  putNumber(out, static_cast<int64_t>(block.entries.size()));
  for (const JournalEntry& e : block.entries) {
    if (e.kind == JournalEntry::Kind::CreateIndex) {
      putField(out, "i");
      putField(out, e.schema);
      putField(out, e.mapping);
    } else {
      putField(out, "d");
      putField(out, e.schema);
      putField(out, e.id);
      putField(out, e.key);
      putNumber(out, e.version);
    }
  }
  return out;
}

Result<JournalBlock> DecodeJournalBlock(int64_t height, std::string_view value) {
  JournalBlock block;
  block.height = height;
  reader r{value};
  block.time_unix_nanos = r.number();
  const int64_t n = r.number();
  for (int64_t i = 0; r.ok && i < n; ++i) {
    JournalEntry e;
    const std::string_view kind = r.field();
    e.schema = std::string(r.field());
    if (kind == "i") {
      e.kind = JournalEntry::Kind::CreateIndex;
      e.mapping = std::string(r.field());
    } else if (kind == "d") {
      e.id = std::string(r.field());
      e.key = std::string(r.field());
      e.version = r.number();
    } else {
      r.ok = false;
    }
    block.entries.push_back(std::move(e));
  }
  if (!r.ok || !r.in.empty()) {
    return Fail(fmt::format("index journal record of height {} does not decode", height));
  }
  return block;
}

}  // namespace norvask::app
