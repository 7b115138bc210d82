/*
 * Turns schema JSON text into a graph of nodes under lenient rules, and supplies the naming and
 * index helpers that schema building and decoding rely on. ParseSchema parses the text, then scans
 * it a second time to record where each value lies, and finally walks the parsed tree and those
 * positions in step. The positions must exist before the walk starts, because attributes and
 * defaults are kept as exact source text. The walk shares one SchemaBuilder, which owns the nodes
 * and the table of defined names. Types enter that table as they are met, so a reference resolves
 * only to a name already entered.
 */
#include "avro/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "avro/internal.h"
#include "json/reader.h"

namespace norvask::avro {

// These words do more than fill messages: through BranchName they become the keys by which unnamed
// union members are found. Changing one changes which documents a union accepts.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Record:
      return "record";
    case Type::Enum:
      return "enum";
    case Type::Array:
      return "array";
    case Type::Map:
      return "map";
    case Type::Union:
      return "union";
    case Type::Fixed:
      return "fixed";
    case Type::String:
      return "string";
    case Type::Bytes:
      return "bytes";
    case Type::Int:
      return "int";
    case Type::Long:
      return "long";
    case Type::Float:
      return "float";
    case Type::Double:
      return "double";
    case Type::Boolean:
      return "boolean";
    case Type::Null:
      return "null";
  }
  return "unknown";
}

// The match is exact, case included. Words for the other kinds, such as "record" or "array", give
// nullopt, and so do the names of defined types.
std::optional<Type> PrimitiveType(std::string_view name) {
  static constexpr std::pair<std::string_view, Type> kPrimitives[] = {
      {"null", Type::Null},   {"boolean", Type::Boolean}, {"int", Type::Int},
      {"long", Type::Long},   {"float", Type::Float},     {"double", Type::Double},
      {"bytes", Type::Bytes}, {"string", Type::String},
  };
  for (const auto& [n, t] : kPrimitives) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// Named types answer with their full name, which tells two records in one union apart; other types
// answer with their kind, such as "array". The result can be a view of the node's own name, so the
// node must outlive it.
std::string_view BranchName(const Node& n) {
  switch (n.type) {
    case Type::Record:
    case Type::Enum:
    case Type::Fixed:
      return n.name;
    default:
      return TypeName(n.type);
  }
}

// Positions in `names` are what a lookup gives back, so the order must be that of the node's own
// list. Lists of up to kLinearMax names get no hash table.
void NameIndex::Build(const std::vector<std::string_view>& names) {
  names_ = names;
  table_.clear();
  if (names_.size() <= kLinearMax) {
    // A repeated name must still find its first occurrence in the scan; later copies are
    // unreachable and harmless there.
    return;
  }
  table_.reserve(names_.size());
  // emplace keeps an existing entry, so a repeated name leads to its first position, just as the
  // scan of a short list does.
  for (size_t i = 0; i < names_.size(); ++i) table_.emplace(names_[i], static_cast<int>(i));
}

// Compares keys one by one and returns a pointer into the field, good until its attributes change,
// or nullptr when the key is absent. Values that parseField stored are raw JSON, so a text value
// still has its quotes.
const std::string* Field::Attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace detail {

const Node* SchemaBuilder::Lookup(std::string_view name, std::string_view ns) const {
  // Inside namespace "a.b" the name "C" is tried as "a.b.C" and then as "C"; the parent namespace
  // "a" is not tried. A name with a dot goes straight to the second search.
  if (name.find('.') == std::string_view::npos && !ns.empty()) {
    std::string full;
    full.reserve(ns.size() + 1 + name.size());
    full.append(ns).append(".").append(name);
    if (auto it = names.find(full); it != names.end()) return it->second;
  }
  if (auto it = names.find(std::string(name)); it != names.end()) return it->second;
  return nullptr;
}

QualifiedName Qualify(std::string_view name, const std::string_view* ns_attr,
                      std::string_view enclosing) {
  // A dotted name carries its own namespace and overrides both other sources: "x.y.Z" gives the
  // namespace "x.y" whatever `ns_attr` says.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    return {std::string(name), std::string(name.substr(0, dot))};
  }
  // A namespace given as empty text is not the same as none given: the first puts the type in no
  // namespace, the second inherits the enclosing one.
  std::string_view ns = ns_attr != nullptr ? *ns_attr : enclosing;
  if (ns.empty()) return {std::string(name), ""};
  return {fmt::format("{}.{}", ns, name), std::string(ns)};
}

// Call this once the node's list is complete, because positions are fixed here. The views gathered
// below point into the strings of the node, or of its branches, so those must stay where they are
// while the views are in use.
void BuildIndex(Node& n) {
  std::vector<std::string_view> names;
  switch (n.type) {
    case Type::Record:
      names.reserve(n.fields.size());
      for (const Field& f : n.fields) names.push_back(f.name);
      break;
    case Type::Enum:
      names.assign(n.symbols.begin(), n.symbols.end());
      break;
    case Type::Union:
      names.reserve(n.branches.size());
      for (size_t i = 0; i < n.branches.size(); ++i) {
        names.push_back(BranchName(*n.branches[i]));
        // Keeps the first null member, so a union that lists null twice still has one definite
        // position for it.
        if (n.branches[i]->type == Type::Null && n.null_branch < 0) {
          n.null_branch = static_cast<int>(i);
        }
      }
      break;
    // The other types have no list of names to search, so their index is left as it is.
    default:
      return;
  }
  n.index.Build(names);
}

}  // namespace detail

namespace {

using detail::Element;
using detail::element_type;

// Where each JSON value lies in the text, in document (pre-)order, which is also the order in
// which simdjson's DOM lists them. The DOM does not keep source positions, and attributes must
// keep their exact text.
struct Span {
  // Offsets into the text, with `end` one past the last character. Keys get no span: in {"a": [1,
  // 2], "b": 3} the object is 0, the list 1, its items 2 and 3, and the last number 4. The list's
  // `next` is therefore 4.
  size_t begin;
  size_t end;
  size_t next;  // index of the first value after this one's subtree
};

// Knows the four white space characters of JSON. A position at or past the end, npos included,
// comes back unchanged, which lets skipKey test for failure after the call.
size_t skipSpace(std::string_view t, size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}

// Past the closing quote of the string that starts at p, or npos.
size_t skipString(std::string_view t, size_t p) {
  for (++p; p < t.size(); ++p) {
    if (t[p] == '\\') {
      ++p;
    } else if (t[p] == '"') {
      return p + 1;
    }
  }
  return std::string_view::npos;
}

// From a member's key to the start of its value, or npos.
size_t skipKey(std::string_view t, size_t p) {
  if (p >= t.size() || t[p] != '"') return std::string_view::npos;
  // If the string has no end, npos passes through skipSpace and is caught by the next test.
  p = skipSpace(t, skipString(t, p));
  if (p == std::string_view::npos || p >= t.size() || t[p] != ':') return std::string_view::npos;
  return skipSpace(t, p + 1);
}

// Lists the spans of `t`, which simdjson has already accepted; false if the scan disagrees. The
// scan keeps its own stack, so deep input costs memory, not stack.
bool buildSpans(std::string_view t, std::vector<Span>& out) {
  // The outer loop starts one value per turn; the inner loop runs after a value is complete and
  // closes whatever ends with it. A value gets its place in `out` when it starts, which gives
  // pre-order.
  constexpr size_t npos = std::string_view::npos;
  std::vector<size_t> open;  // containers not yet closed
  size_t p = skipSpace(t, 0);
  for (;;) {
    if (p >= t.size()) return false;
    const size_t idx = out.size();
    // The end and the next index are not known yet and are filled in when the value closes. The
    // entry is reached by index because `out` can move its elements as it grows.
    out.push_back({p, 0, 0});
    const char c = t[p];
    if (c == '{' || c == '[') {
      p = skipSpace(t, p + 1);
      if (p >= t.size()) return false;
      // An empty container is complete at once. It has no children, so its `next` is simply the
      // entry after its own.
      if (t[p] == (c == '{' ? '}' : ']')) {
        ++p;
        out[idx].end = p;
        out[idx].next = out.size();
      } else {
        // The container stays open while its first child is read on the next turn. In an object
        // the key has to be passed first, since just the value gets a span.
        open.push_back(idx);
        if (c == '{' && (p = skipKey(t, p)) == npos) return false;
        continue;
      }
    } else if (c == '"') {
      if ((p = skipString(t, p)) == npos) return false;
      out[idx].end = p;
      out[idx].next = out.size();
    } else {
      // Numbers, true, false and null run up to the next delimiter. Their spelling is not checked,
      // because simdjson has already done that.
      while (p < t.size() && t[p] != ',' && t[p] != '}' && t[p] != ']' && t[p] != ' ' &&
             t[p] != '\t' && t[p] != '\n' && t[p] != '\r') {
        ++p;
      }
      out[idx].end = p;
      out[idx].next = out.size();
    }
    // A value is complete: close containers until the next sibling starts.
    for (;;) {
      p = skipSpace(t, p);
      // With no container open, the value just completed is the top-level one, and the scan is
      // done.
      if (open.empty()) return true;
      if (p >= t.size()) return false;
      if (t[p] == ',') {
        p = skipSpace(t, p + 1);
        // The opening character tells an object from a list; only an object has a key before its
        // next value.
        if (t[out[open.back()].begin] == '{' && (p = skipKey(t, p)) == npos) return false;
        break;
      }
      // The kind of bracket is not compared with the opener, as simdjson has already matched the
      // pairs.
      if (t[p] != '}' && t[p] != ']') return false;
      ++p;
      const size_t top = open.back();
      open.pop_back();
      // By now all descendants have been listed, so the size of `out` is the index of whatever
      // follows the subtree. The loop goes on because the closed container is itself a complete
      // value of its parent, as with the two brackets that end [[1]].
      out[top].end = p;
      out[top].next = out.size();
    }
  }
}

// The unexpected value converts to a Result of whatever type the caller returns, so one helper
// serves all the parse methods.
std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

// Recursive walk over the parsed schema that creates nodes in the builder it is given. Index must
// succeed before Parse, and both the text and the builder must outlive the parser, which holds
// references to them. Each method that descends takes an element together with the index of its
// span, and the two must belong to the same value.
class LenientParser {
 public:
  LenientParser(std::string_view text, detail::SchemaBuilder& b) : text_(text), b_(b) {}

  bool Index() { return buildSpans(text_, spans_); }

  // `ns` is the namespace that names inside `e` inherit, and `depth` counts nested schemas, with
  // kMaxDepth itself still accepted. The returned node belongs to the builder. After a failure the
  // builder may hold half-built nodes, so it should be dropped rather than finished.
  Result<const Node*> Parse(Element e, size_t span, std::string_view ns, int depth) {
    if (depth > kMaxDepth)
      return fail(fmt::format("schema nests deeper than {} levels", kMaxDepth));
    switch (e.type()) {
      case element_type::NULL_VALUE:
        // A bare JSON null is read as the null type, the same as the text "null".
        return b_.Primitive(Type::Null);
      case element_type::STRING:
        return reference(e, ns);
      case element_type::ARRAY:
        return parseUnion(e, span, ns, depth);
      case element_type::OBJECT:
        return parseObject(e, span, ns, depth);
      default:
        return fail(fmt::format("a schema must be a string, a list or an object, got {}",
                                detail::JSONKind(e)));
    }
  }

 private:
  struct Member {
    std::string_view key;
    Element value;
    size_t span;
  };

  // The members of an object with their spans; an object is small, so a list serves.
  Result<std::vector<Member>> members(Element e, size_t span) {
    std::vector<Member> out;
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return fail("internal: not an object");
    // In pre-order the first child comes right after its container. From there each step jumps
    // over a whole subtree, because the grandchildren have entries of their own in between.
    size_t child = span + 1;
    for (auto [key, value] : obj) {
      // Stops before reading past the list if the spans and the parsed tree do not have the same
      // shape.
      if (child >= spans_.size()) return fail("internal: schema text index out of step");
      out.push_back({key, value, child});
      child = spans_[child].next;
    }
    return out;
  }

  // The last member named `key`, as Go's decoder keeps the last of repeated keys.
  static const Member* find(const std::vector<Member>& ms, std::string_view key) {
    for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
      if (it->key == key) return &*it;
    }
    return nullptr;
  }

  // Gives the value just as the source spells it, with quotes, escapes, inner white space and the
  // written form of numbers.
  std::string_view raw(size_t span) const {
    return text_.substr(spans_[span].begin, spans_[span].end - spans_[span].begin);
  }

  static std::optional<std::string_view> text(const Member* m) {
    std::string_view s;
    // An absent member and one that is not text both give nullopt. Callers for which absence is
    // fine must call find first, as docOf does.
    if (m == nullptr || m->value.get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
  }

  Result<const Node*> reference(Element e, std::string_view ns) {
    const auto name = detail::As<std::string_view>(e);
    // Primitive names are tested first, so a defined type whose full name is "int" cannot be
    // reached by that word.
    if (auto t = PrimitiveType(name)) return b_.Primitive(*t);
    if (const Node* n = b_.Lookup(name, ns)) return n;
    return fail(fmt::format("undefined type name \"{}\"", name));
  }

  Result<const Node*> parseUnion(Element e, size_t span, std::string_view ns, int depth) {
    // This reference is used again after recursive calls that add more nodes, so the builder's
    // storage must keep existing nodes in place as it grows. parseRecord relies on the same.
    Node& n = b_.NewNode(Type::Union);
    const auto arr = detail::As<simdjson::dom::array>(e);
    size_t child = span + 1;
    for (Element item : arr) {
      if (child >= spans_.size()) return fail("internal: schema text index out of step");
      auto branch = Parse(item, child, ns, depth + 1);
      if (!branch) return branch;
      n.branches.push_back(*branch);
      child = spans_[child].next;
    }
    // Has to follow the loop, since the index and the null position are taken from the finished
    // list of branches.
    detail::BuildIndex(n);
    return &n;
  }

  Result<const Node*> parseObject(Element e, size_t span, std::string_view ns, int depth) {
    auto ms = members(e, span);
    if (!ms) return std::unexpected(ms.error());
    const Member* type = find(*ms, "type");
    // An object without "type" is accepted as the null type, as parseField also does for a field
    // without one.
    if (type == nullptr) return b_.Primitive(Type::Null);
    std::string_view kind;
    if (type->value.get(kind) != simdjson::SUCCESS) {
      // A nested schema object or a union list in "type" is the schema itself.
      return Parse(type->value, type->span, ns, depth + 1);
    }
    // {"type": "string", "note": 1} gives the shared string node. The other members are dropped,
    // because a node used by many places cannot carry attributes of one of them.
    if (auto t = PrimitiveType(kind)) return b_.Primitive(*t);
    if (kind == "array" || kind == "map") {
      const bool array = kind == "array";
      const Member* inner = find(*ms, array ? "items" : "values");
      if (inner == nullptr) {
        return fail(fmt::format("{} schema needs \"{}\"", kind, array ? "items" : "values"));
      }
      // The inner schema is parsed before the node is made. That order is possible because a list
      // or map has no name by which its own content could refer to it.
      auto t = Parse(inner->value, inner->span, ns, depth + 1);
      if (!t) return t;
      Node& n = b_.NewNode(array ? Type::Array : Type::Map);
      (array ? n.items : n.values) = *t;
      return &n;
    }
    if (kind == "record") return parseRecord(*ms, ns, depth);
    if (kind == "enum") return parseEnum(*ms, ns);
    if (kind == "fixed") return parseFixed(*ms, ns);
    // Any other word is a reference, so {"type": "Address"} means the same as "Address". Parse
    // sends the text on to reference, which reports a name that is not defined.
    return Parse(type->value, type->span, ns, depth + 1);
  }

  // The full name of a named type; fails when "name" or "namespace" is not text.
  Result<detail::QualifiedName> qualify(const std::vector<Member>& ms, std::string_view what,
                                        std::string_view ns) {
    auto name = text(find(ms, "name"));
    if (!name) return fail(fmt::format("{} needs a text \"name\"", what));
    std::optional<std::string_view> space;
    if (const Member* m = find(ms, "namespace")) {
      // `space` stays empty when the key is absent and holds the text when it is present, even if
      // that text is empty. Qualify gives the two cases different meanings.
      if (!(space = text(m)))
        return fail(fmt::format("{} \"{}\": namespace must be text", what, *name));
    }
    return detail::Qualify(*name, space ? &*space : nullptr, ns);
  }

  Status docOf(const std::vector<Member>& ms, std::string_view what, std::string& out) {
    // An absent doc is not an error and leaves `out` as it was.
    if (const Member* m = find(ms, "doc")) {
      auto d = text(m);
      if (!d) return fail(fmt::format("{}: doc must be text", what));
      out.assign(*d);
    }
    return {};
  }

  Result<const Node*> parseRecord(const std::vector<Member>& ms, std::string_view ns, int depth) {
    auto qn = qualify(ms, "record", ns);
    if (!qn) return std::unexpected(qn.error());
    const Member* fields = find(ms, "fields");
    // Checked before the node is made and named, so a record without a list of fields does not
    // enter the table of names.
    if (fields == nullptr || !fields->value.is_array()) {
      return fail(fmt::format("record \"{}\" needs a list \"fields\"", qn->full));
    }
    Node& n = b_.NewNode(Type::Record);
    n.name = qn->full;
    if (auto s = docOf(ms, fmt::format("record \"{}\"", n.name), n.doc); !s) {
      return std::unexpected(s.error());
    }
    // Known before the fields are read, so that a field may refer to its own record.
    b_.names[n.name] = &n;
    const auto arr = detail::As<simdjson::dom::array>(fields->value);
    size_t child = fields->span + 1;
    for (Element fe : arr) {
      if (child >= spans_.size()) return fail("internal: schema text index out of step");
      // Passes on the record's own namespace rather than the enclosing one: inside a record
      // "x.y.R" a plain reference "S" is first tried as "x.y.S".
      auto f = parseField(fe, child, n.fields.size(), qn->ns, depth);
      // Each level puts its own name in front, so a nested failure reads from the outside in, as
      // in: record "R": field "f": undefined type name "S".
      if (!f) return fail(fmt::format("record \"{}\": {}", n.name, f.error().Message()));
      n.fields.push_back(std::move(*f));
      child = spans_[child].next;
    }
    // References taken while the fields were being read hold just the node's address, so the index
    // can wait until the last field is in place.
    detail::BuildIndex(n);
    return &n;
  }

  // `pos` counts from 0 and serves the messages given before the field's name is known; later
  // messages use the name.
  Result<Field> parseField(Element e, size_t span, size_t pos, std::string_view ns, int depth) {
    if (!e.is_object()) {
      return fail(
          fmt::format("field {}: a field must be an object, got {}", pos, detail::JSONKind(e)));
    }
    auto ms = members(e, span);
    if (!ms) return std::unexpected(ms.error());
    Field f;
    auto name = text(find(*ms, "name"));
    if (!name) return fail(fmt::format("field {}: a field needs a text \"name\"", pos));
    f.name.assign(*name);
    if (auto s = docOf(*ms, fmt::format("field \"{}\"", f.name), f.doc); !s) {
      return std::unexpected(s.error());
    }
    if (const Member* t = find(*ms, "type")) {
      auto type = Parse(t->value, t->span, ns, depth + 1);
      if (!type) return fail(fmt::format("field \"{}\": {}", f.name, type.error().Message()));
      f.type = *type;
    } else {
      f.type = b_.Primitive(Type::Null);
    }
    // These keys are left out of the attributes whether or not the field makes use of them.
    // "default" is not among them, so it is kept both in default_json and as an attribute.
    static constexpr std::string_view kReserved[] = {"doc",     "name",     "size",   "type",
                                                     "items",   "fields",   "values", "aliases",
                                                     "symbols", "namespace"};
    for (const Member& m : *ms) {
      if (std::find(std::begin(kReserved), std::end(kReserved), m.key) != std::end(kReserved)) {
        continue;
      }
      std::string value(raw(m.span));
      // The default is stored as raw JSON and is not compared with the field's type here, so a
      // text default keeps its quotes. If the key is repeated, the last one stays.
      if (m.key == "default") f.default_json = value;
      auto it = std::find_if(f.attributes.begin(), f.attributes.end(),
                             [&](const auto& a) { return a.first == m.key; });
      // A repeated key takes the later value but keeps its first place in the list, so looking up
      // an attribute agrees with the last-wins rule of find.
      if (it != f.attributes.end()) {
        it->second = std::move(value);
      } else {
        f.attributes.emplace_back(std::string(m.key), std::move(value));
      }
    }
    return f;
  }

  Result<const Node*> parseEnum(const std::vector<Member>& ms, std::string_view ns) {
    auto qn = qualify(ms, "enum", ns);
    if (!qn) return std::unexpected(qn.error());
    const Member* symbols = find(ms, "symbols");
    simdjson::dom::array arr;
    if (symbols == nullptr || symbols->value.get(arr) != simdjson::SUCCESS) {
      return fail(fmt::format("enum \"{}\" needs a list \"symbols\"", qn->full));
    }
    Node& n = b_.NewNode(Type::Enum);
    n.name = qn->full;
    if (auto s = docOf(ms, fmt::format("enum \"{}\"", n.name), n.doc); !s) {
      return std::unexpected(s.error());
    }
    for (Element s : arr) {
      std::string_view sym;
      if (s.get(sym) != simdjson::SUCCESS) {
        return fail(
            fmt::format("enum \"{}\": symbols must be text, got {}", n.name, detail::JSONKind(s)));
      }
      n.symbols.emplace_back(sym);
    }
    detail::BuildIndex(n);
    // Entering the name this late is enough for an enum: its symbols are plain text and cannot
    // refer back to it.
    b_.names[n.name] = &n;
    return &n;
  }

  Result<const Node*> parseFixed(const std::vector<Member>& ms, std::string_view ns) {
    auto qn = qualify(ms, "fixed", ns);
    if (!qn) return std::unexpected(qn.error());
    const Member* size = find(ms, "size");
    if (size == nullptr || !size->value.is_number()) {
      return fail(fmt::format("fixed \"{}\" needs a numeric \"size\"", qn->full));
    }
    int64_t n64 = 0;
    // An integer within 64 bits is taken exactly. Other numbers go through a double, so a size of
    // 16.7 becomes 16.
    if (size->value.get(n64) != simdjson::SUCCESS) {
      // A fraction is cut off; a size beyond 64 bits cannot be held.
      const auto d = detail::As<double>(size->value);
      // The limit lies just below 2^63, about 9.22e18, so the cast below stays within range.
      // Writing the test as a negation also refuses NaN, for which a comparison is false.
      if (!(std::fabs(d) < 9.2e18)) {
        return fail(
            fmt::format("fixed \"{}\": size {} is out of range", qn->full, raw(size->span)));
      }
      n64 = static_cast<int64_t>(d);
    }
    Node& n = b_.NewNode(Type::Fixed);
    n.name = qn->full;
    n.size = n64;
    b_.names[n.name] = &n;
    return &n;
  }

  std::string_view text_;
  detail::SchemaBuilder& b_;
  std::vector<Span> spans_;
};

}  // namespace

Result<std::shared_ptr<const Schema>> ParseSchema(std::string_view json_text) {
  // Has to stay in scope until the walk is over, because simdjson elements are views into the
  // parsed document and do not own their data.
  json::Parser parser;
  auto root = parser.Parse(json_text);
  if (!root) return std::unexpected(root.error());
  detail::SchemaBuilder builder;
  LenientParser p(json_text, builder);
  if (!p.Index()) return fail("internal: schema text could not be indexed");
  // The top-level value is span 0, stands in no namespace and starts at depth 0.
  auto node = p.Parse(*root, 0, "", 0);
  if (!node) return std::unexpected(node.error());
  // Hands the schema over by moving it out of the builder, which cannot make further nodes
  // afterwards. The returned pointer to const keeps callers from changing the finished graph.
  return builder.Finish(*node);
}

}  // namespace norvask::avro
