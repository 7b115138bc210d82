// The decoder of the Avro JSON encoding, shared by document decoding and default checking.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "avro/internal.h"
#include "base/utf8.h"

namespace norvask::avro::detail {

namespace {

// Sets only the reason and returns false, so a caller can write "return failWith(...)". The path
// is left alone: each enclosing level adds its own segment while the failure unwinds.
bool failWith(DecodeFailure& f, std::string what) {
  f.what = std::move(what);
  return false;
}

// Reports a mismatch of JSON kind. A value of the right kind but out of range gets its own message
// at the place that checks it.
bool expected(DecodeFailure& f, std::string_view type, Element e) {
  return failWith(f, fmt::format("expected {}, got {}", type, JSONKind(e)));
}

// The number beyond 64 bits that `e` stands for, if it is one.
const json::BigNumber* bigNumber(const DecodeOptions& o, Element e) {
  // Without a parse in the options there is nothing to look up, and a number is then taken just as
  // simdjson gives it.
  return o.parse != nullptr ? o.parse->BigNumberOf(e) : nullptr;
}

// "union [null, string]" for messages.
std::string unionText(const Node& n) {
  // Named members appear under their full names, which are the keys a document has to use for
  // them.
  std::string s = "union [";
  for (size_t i = 0; i < n.branches.size(); ++i) {
    if (i > 0) s += ", ";
    s += BranchName(*n.branches[i]);
  }
  s += "]";
  return s;
}

// The bytes of a JSON string under the Avro JSON encoding: each code point from 0 to 255 is one
// byte. simdjson has checked the UTF-8, so a code point below 256 is one byte or a two-byte
// sequence led by 0xC2 or 0xC3.
bool toBytes(std::string_view s, std::string& out, DecodeFailure& f) {
  // A code point takes one or two bytes of text and gives one byte, so the output cannot outgrow
  // this reservation.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
      // The lead byte gives the top two bits and the next byte the lower six: 0xC3 0xA9 becomes (3
      // << 6) | 0x29 = 0xE9.
      out.push_back(
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
      i += 2;
    } else {
      // Any other lead byte starts a code point of 256 or more. It is decoded just for the
      // message, and i is an offset into the text, not a count of characters.
      const DecodedRune r = DecodeRune(s.substr(i));
      return failWith(f,
                      fmt::format("code point U+{:04X} at byte {} is not a byte value (0 to 255)",
                                  static_cast<uint32_t>(r.rune), i));
    }
  }
  return true;
}

// Which fields of a record a document has given: a word for small records, a vector beyond.
class Seen {
 public:
  // An empty big_ is what marks the one-word form, so it is filled only when 64 bits are not
  // enough.
  explicit Seen(size_t n) {
    if (n > 64) big_.assign(n, false);
  }
  // Marks field i; false if it was already marked.
  bool Mark(size_t i) {
    // With at most 64 fields i is at most 63, which keeps the shift within the width of the word.
    // Callers must pass an index below the n given to the constructor.
    if (big_.empty()) {
      const uint64_t bit = uint64_t{1} << i;
      if (small_ & bit) return false;
      small_ |= bit;
      return true;
    }
    if (big_[i]) return false;
    big_[i] = true;
    return true;
  }
  bool Has(size_t i) const { return big_.empty() ? (small_ >> i) & 1 : big_[i]; }

 private:
  uint64_t small_ = 0;
  std::vector<bool> big_;
};

// Works in two passes: first the members the document gives, in its order, then the fields it left
// out, in schema order. A failure can leave `out` partly filled, so callers must not use it after
// false.
bool decodeRecord(const Node& n, Element e, Value& out, const DecodeOptions& o, DecodeFailure& f,
                  int depth) {
  simdjson::dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) return expected(f, "record " + n.name + " (an object)", e);
  Value::Map& m = out.MutableMap();
  Seen seen(n.fields.size());
  size_t given = 0;
  for (auto [key, value] : obj) {
    const int idx = n.FieldIndex(key);
    if (idx < 0) {
      // The offending key goes on the path first, as the innermost segment; the levels above add
      // theirs after it.
      f.path.emplace_back(key);
      return failWith(f, fmt::format("not a field of record {}", n.name));
    }
    if (!seen.Mark(static_cast<size_t>(idx))) {
      f.path.emplace_back(key);
      return failWith(f, "given more than once");
    }
    ++given;
    const Field& field = n.fields[static_cast<size_t>(idx)];
    // The entry is made before its value is decoded so that the value is built in place, without a
    // temporary.
    auto [it, inserted] = m.try_emplace(field.name);
    if (!Decode(*field.type, value, it->second, o, f, depth + 1)) {
      f.path.push_back(field.name);
      return false;
    }
  }
  // Repeats and unknown keys have already been refused, so `given` counts distinct fields and
  // equality means that none is missing. The search for defaults is then skipped.
  if (given == n.fields.size()) return true;
  for (size_t i = 0; i < n.fields.size(); ++i) {
    if (seen.Has(i)) continue;
    const Field& field = n.fields[i];
    const Value* d = field.default_value ? &*field.default_value : nullptr;
    // The resolver is asked only while the default is not filled in yet. It receives the next
    // depth so that defaults which lead to further defaults can go on counting from here.
    if (d == nullptr && o.resolver != nullptr) d = o.resolver->Resolve(field, f, depth + 1);
    if (d == nullptr) {
      // A message set by the resolver is more exact and is kept; this text covers the case where
      // nobody gave a reason.
      if (f.what.empty()) f.what = "missing, and the field has no default";
      f.path.push_back(field.name);
      return false;
    }
    // The default is copied, because the schema keeps its own for the next value decoded.
    m.try_emplace(field.name, *d);
  }
  return true;
}

bool decodeUnion(const Node& n, Element e, Value& out, const DecodeOptions& o, DecodeFailure& f,
                 int depth) {
  // The options travel down unchanged, so a union nested inside a default is read by the same
  // first-member rule.
  if (o.default_mode) {
    // A default is written as a value of the first member, without a wrapper.
    const Node& first = *n.branches.front();
    Value inner;
    if (!Decode(first, e, inner, o, f, depth + 1)) return false;
    // The result has the same shape as a decoded document value: for the union [string, null] the
    // default "x" becomes the map {"string": "x"}. A null default gets no wrapper and leaves `out`
    // as it came.
    if (first.type != Type::Null) {
      Value::Map m;
      m.try_emplace(std::string(BranchName(first)), std::move(inner));
      out = Value(std::move(m));
    }
    return true;
  }
  if (e.is_null()) {
    // Nothing is written here, so `out` must come in as a default-constructed Value, which is
    // null. The recursive calls in the decoder pass such fresh values.
    if (n.null_branch >= 0) return true;
    return failWith(f, fmt::format("null is not a member of {}", unionText(n)));
  }
  simdjson::dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) {
    return failWith(f, fmt::format("expected a value of {} as an object with one key, got {}",
                                   unionText(n), JSONKind(e)));
  }
  // Repeated keys count separately, so {"int": 1, "int": 2} has size 2 and is refused here.
  if (obj.size() != 1) {
    return failWith(f, fmt::format("a value of {} must be an object with exactly one key, got {}",
                                   unionText(n), obj.size()));
  }
  auto [key, value] = *obj.begin();
  const int idx = n.BranchIndex(key);
  if (idx < 0) {
    return failWith(f, fmt::format("\"{}\" is not a member of {}", key, unionText(n)));
  }
  const Node& branch = *n.branches[static_cast<size_t>(idx)];
  // The name "null" is found in the index like any other, so {"null": null} has to be turned away
  // explicitly.
  if (branch.type == Type::Null) {
    return failWith(f, "the null member of a union is written as null, not as an object");
  }
  Value::Map m;
  // The key matched the index, so it equals the member's type name and can serve as the key of the
  // one-entry map.
  auto [it, inserted] = m.try_emplace(std::string(key));
  if (!Decode(branch, value, it->second, o, f, depth + 1)) return false;
  out = Value(std::move(m));
  return true;
}

}  // namespace

// Chooses the case by the schema type and then tests whether the JSON element fits it. Containers,
// records and unions call back in with depth + 1. On false, `f.what` holds the reason and `f.path`
// the segments gathered so far.
bool Decode(const Node& n, Element e, Value& out, const DecodeOptions& o, DecodeFailure& f,
            int depth) {
  // Tested before the element is looked at, so scalars count as a level too. A union takes a level
  // of its own besides that of its member's value.
  if (depth >= kMaxDepth) {
    return failWith(f, fmt::format("value nests deeper than {} levels", kMaxDepth));
  }
  switch (n.type) {
    case Type::Null:
      if (!e.is_null()) return expected(f, "null", e);
      out = Value();
      return true;
    case Type::Boolean: {
      bool b = false;
      if (e.get(b) != simdjson::SUCCESS) return expected(f, "boolean", e);
      out = Value(b);
      return true;
    }
    case Type::Int:
    case Type::Long: {
      const bool is_int = n.type == Type::Int;
      const std::string_view type = is_int ? "int" : "long";
      // simdjson sorts numbers by how they are written and how large they are, so 5 arrives as
      // INT64 but 5.0 as DOUBLE, and an int field refuses the latter.
      switch (e.type()) {
        case element_type::INT64: {
          const auto v = As<int64_t>(e);
          if (is_int) {
            if (v < std::numeric_limits<int32_t>::min() ||
                v > std::numeric_limits<int32_t>::max()) {
              return failWith(f, fmt::format("{} is out of range for int", v));
            }
            out = Value(static_cast<int32_t>(v));
          } else {
            out = Value(v);
          }
          return true;
        }
        // simdjson uses this kind just for integers above 2^63-1, such as 9223372036854775808, so
        // neither int nor long can hold it.
        case element_type::UINT64: {
          const auto v = As<uint64_t>(e);
          return failWith(f, fmt::format("{} is out of range for {}", v, type));
        }
        // An integer too long for 64 bits also arrives as a double. Asking for the big number
        // first lets the message call it out of range instead of blaming a fraction.
        case element_type::DOUBLE:
          if (const json::BigNumber* big = bigNumber(o, e); big != nullptr && big->integer) {
            return failWith(f, fmt::format("{} is out of range for {}", big->Shown(), type));
          }
          return failWith(
              f, fmt::format("expected {}, got a number with a fraction or exponent", type));
        default:
          return expected(f, type, e);
      }
    }
    case Type::Float:
    case Type::Double: {
      if (!e.is_number()) return expected(f, TypeName(n.type), e);
      if (const json::BigNumber* big = bigNumber(o, e)) {
        // Go's strconv.ParseFloat: the nearest double, or a range error past the largest one.
        if (std::isinf(big->value)) {
          return failWith(f, fmt::format("{} is out of range for {}", big->Shown(),
                                         TypeName(n.type)));
        }
        out = Value(big->value);
        return true;
      }
      // Integers are accepted and converted, so 3 gives 3.0. A float is held as a double as well
      // and is not rounded to 32 bits.
      out = Value(As<double>(e));
      return true;
    }
    case Type::String: {
      std::string_view s;
      if (e.get(s) != simdjson::SUCCESS) return expected(f, "string", e);
      out = Value(s);
      return true;
    }
    case Type::Bytes:
    case Type::Fixed: {
      std::string_view s;
      if (e.get(s) != simdjson::SUCCESS) return expected(f, TypeName(n.type), e);
      // Each byte takes one or two bytes of text: settle the length before building anything.
      const auto size = static_cast<size_t>(n.size);
      // For size 4 the text must have 4 to 8 bytes; anything else cannot give 4 bytes, however it
      // decodes.
      if (n.type == Type::Fixed && (s.size() < size || s.size() > 2 * size)) {
        return failWith(f, fmt::format("fixed {} needs exactly {} bytes", n.name, n.size));
      }
      Value::Bytes b;
      if (!toBytes(s, b.data, f)) return false;
      // The first test is just a bound: six ASCII characters pass it for size 4 but give six
      // bytes, so the exact length is checked here.
      if (n.type == Type::Fixed && b.data.size() != size) {
        return failWith(f, fmt::format("fixed {} needs exactly {} bytes, got {}", n.name, n.size,
                                       b.data.size()));
      }
      out = Value(std::move(b));
      return true;
    }
    case Type::Enum: {
      std::string_view s;
      if (e.get(s) != simdjson::SUCCESS) return expected(f, "enum " + n.name + " (a string)", e);
      const int idx = n.SymbolIndex(s);
      if (idx < 0) return failWith(f, fmt::format("\"{}\" is not a symbol of enum {}", s, n.name));
      out = Value(n.symbols[static_cast<size_t>(idx)]);
      return true;
    }
    case Type::Array: {
      simdjson::dom::array arr;
      if (e.get(arr) != simdjson::SUCCESS) return expected(f, "array", e);
      Value::List& list = out.MutableList();
      list.reserve(arr.size());
      size_t i = 0;
      for (Element item : arr) {
        if (!Decode(*n.items, item, list.emplace_back(), o, f, depth + 1)) {
          // List positions and map keys go on the path in brackets, which tells FailureText to
          // join them without a dot.
          f.path.push_back(fmt::format("[{}]", i));
          return false;
        }
        ++i;
      }
      return true;
    }
    case Type::Map: {
      simdjson::dom::object obj;
      if (e.get(obj) != simdjson::SUCCESS) return expected(f, "map (an object)", e);
      Value::Map& m = out.MutableMap();
      for (auto [key, value] : obj) {
        // simdjson lists repeated keys one by one, so a failed insertion is how a duplicate shows
        // itself.
        auto [it, inserted] = m.try_emplace(std::string(key));
        if (!inserted) {
          f.path.push_back(fmt::format("[{}]", key));
          return failWith(f, "map key given more than once");
        }
        if (!Decode(*n.values, value, it->second, o, f, depth + 1)) {
          f.path.push_back(fmt::format("[{}]", key));
          return false;
        }
      }
      return true;
    }
    case Type::Record:
      return decodeRecord(n, e, out, o, f, depth);
    case Type::Union:
      return decodeUnion(n, e, out, o, f, depth);
  }
  // Reached only if n.type holds none of the values listed in the switch.
  return failWith(f, "unknown schema type");
}

std::string FailureText(const DecodeFailure& f) {
  if (f.path.empty()) return "document: " + f.what;
  std::string path;
  // The path was collected from the inside out and is read backwards here: the segments "[2]",
  // "b", "a" become a.b[2].
  for (auto it = f.path.rbegin(); it != f.path.rend(); ++it) {
    if (!path.empty() && !it->starts_with("[")) path += '.';
    path += *it;
  }
  return fmt::format("field \"{}\": {}", path, f.what);
}

}  // namespace norvask::avro::detail
