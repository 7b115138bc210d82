/*
 * Turns schema text into a Codec under strict naming and structure rules, and decodes JSON
 * documents with it. Codec::New lets StrictParser walk the parsed JSON and build nodes in a
 * SchemaBuilder, while field defaults are set aside as raw JSON. ResolveDefaults must follow once
 * the tree is complete, with the JSON parser still alive, because the waiting defaults refer to
 * its document. Only then does Finish hand over the schema. Codec::DecodeJSON runs a document
 * against the finished root through detail::Decode, the same function that decodes the defaults.
 */
#include "avro/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "avro/internal.h"
#include "json/reader.h"

namespace norvask::avro {

namespace {

using detail::Element;
using detail::element_type;

std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

// [A-Za-z_][A-Za-z0-9_]*
bool validName(std::string_view s) {
  // This also refuses the empty parts that validFullName cuts from ".a", "a..b" or "a.".
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Names separated by dots.
bool validFullName(std::string_view s) {
  for (;;) {
    // Without a dot, substr takes the whole rest, which is the last part. "a.b" is checked as "a"
    // and then "b"; "a." leaves an empty rest and fails.
    const size_t dot = s.find('.');
    if (!validName(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// The last member named `key` (a repeated key counts once, with its last value), or nullopt.
std::optional<Element> member(simdjson::dom::object obj, std::string_view key) {
  std::optional<Element> found;
  for (auto [k, v] : obj) {
    // No early exit: the loop runs on so that a later repetition overrides an earlier one.
    if (k == key) found = v;
  }
  return found;
}

// The text of an optional member; fails when it is present and not text.
Result<std::optional<std::string_view>> optionalText(simdjson::dom::object obj,
                                                     std::string_view key, std::string_view what) {
  // An absent member gives an empty optional, while a JSON null is present and not text, so it
  // fails. The returned view points into the parsed document and must not outlive it.
  auto m = member(obj, key);
  if (!m) return std::optional<std::string_view>();
  std::string_view s;
  if (m->get(s) != simdjson::SUCCESS) {
    return fail(fmt::format("{}: \"{}\" must be text, got {}", what, key, detail::JSONKind(*m)));
  }
  return std::optional<std::string_view>(s);
}

// Checks an optional "aliases" list of names.
Status checkAliases(simdjson::dom::object obj, std::string_view what) {
  auto m = member(obj, "aliases");
  if (!m) return {};
  simdjson::dom::array arr;
  if (m->get(arr) != simdjson::SUCCESS)
    return fail(fmt::format("{}: aliases must be a list", what));
  // Dotted names are accepted, for the aliases of fields too. The names are checked for form and
  // not stored in the node or among the builder's names.
  for (Element a : arr) {
    std::string_view s;
    if (a.get(s) != simdjson::SUCCESS || !validFullName(s)) {
      return fail(fmt::format("{}: invalid alias {}", what, json::Minify(a)));
    }
  }
  return {};
}

// Reads a schema under the full Avro rules. Defaults are checked after the whole tree is built,
// since a default may need types (and other defaults) defined after it.
class StrictParser : public detail::DefaultResolver {
 public:
  explicit StrictParser(detail::SchemaBuilder& b) : b_(b) {}

  Result<const Node*> Parse(Element e, std::string_view ns, int depth) {
    // The root has depth 0 and each nested schema adds one. The bound keeps the recursion, and
    // with it the stack, limited for hostile or runaway nesting.
    if (depth > kMaxDepth)
      return fail(fmt::format("schema nests deeper than {} levels", kMaxDepth));
    switch (e.type()) {
      case element_type::STRING: {
        // A bare string is a reference: a primitive type or a named type already defined, looked
        // up from the enclosing namespace ns.
        const auto s = detail::As<std::string_view>(e);
        return reference(s, ns);
      }
      case element_type::ARRAY:
        return parseUnion(e, ns, depth);
      case element_type::OBJECT:
        return parseObject(e, ns, depth);
      default:
        return fail(fmt::format("a schema must be a string, a list or an object, got {}",
                                detail::JSONKind(e)));
    }
  }

  // Decodes every default in the order the fields were declared.
  Status ResolveDefaults() {
    for (const auto& [field, record] : order_) {
      detail::DecodeFailure f;
      // Resolve may already have decoded this default on behalf of an earlier one; it then returns
      // the stored value at once.
      if (Resolve(*field, f, 0) == nullptr) {
        return fail(fmt::format("record {}: {}", record->name, f.what));
      }
    }
    return {};
  }

  // Gives the decoded default of a field, decoding it on first use. Besides ResolveDefaults,
  // detail::Decode can call it through the resolver option when one default needs another. A null
  // result with f untouched means that the field has no default; other failures fill f.what.
  const Value* Resolve(const Field& field, detail::DecodeFailure& f, int depth) override {
    auto it = pending_.find(&field);
    if (it == pending_.end()) return nullptr;
    Pending& p = it->second;
    switch (p.state) {
      case Pending::Done:
        return &*p.field->default_value;
      // Busy means that this default is being decoded further up the call stack. A record R with a
      // field of type R and default {} gets here when decoding {} asks for the same field's
      // default again.
      case Pending::Busy:
        f.what = fmt::format("the default of field \"{}\" depends on itself", field.name);
        return nullptr;
      case Pending::Todo:
        break;
    }
    // Set before Decode, since the nested call has to see it; otherwise a default that needs
    // itself would recurse until the depth limit or the stack ended it.
    p.state = Pending::Busy;
    detail::DecodeOptions o{.default_mode = true, .resolver = this};
    detail::DecodeFailure inner;
    // Decoded into a local value, so the field receives a default only when all of it is valid.
    // The separate failure keeps a path relative to this default, which is then folded into one
    // message naming the field.
    Value v;
    if (!detail::Decode(*field.type, p.json, v, o, inner, depth)) {
      f.what = fmt::format("invalid default of field \"{}\": {}", field.name,
                           inner.path.empty() ? inner.what : detail::FailureText(inner));
      p.state = Pending::Todo;
      return nullptr;
    }
    p.field->default_value = std::move(v);
    p.state = Pending::Done;
    return &*p.field->default_value;
  }

 private:
  // A default waiting to be decoded. json refers to the document held by the parser in Codec::New,
  // and field is a writable pointer because the map's key is const.
  struct Pending {
    enum State { Todo, Busy, Done };
    Field* field;
    Element json;
    State state = Todo;
  };

  Result<const Node*> reference(std::string_view s, std::string_view ns) {
    // Primitive names come first and cannot be hidden, as named() refuses to define a type with
    // such a name.
    if (auto t = PrimitiveType(s)) return b_.Primitive(*t);
    // Only types already entered are found, so a name must be defined before its use in reading
    // order. A record may still name itself, since it is entered before its fields.
    if (const Node* n = b_.Lookup(s, ns)) return n;
    return fail(fmt::format("unknown type name \"{}\"", s));
  }

  Result<const Node*> parseObject(Element e, std::string_view ns, int depth) {
    const auto obj = detail::As<simdjson::dom::object>(e);
    auto type = member(obj, "type");
    if (!type) return fail("a schema object needs a \"type\"");
    std::string_view kind;
    if (type->get(kind) != simdjson::SUCCESS) {
      // The type may itself be a full schema, as in {"type": {"type": "array", "items": "int"}}.
      // The inner schema is the result, and other members of the outer object are not read.
      if (type->is_object() || type->is_array()) return Parse(*type, ns, depth + 1);
      return fail(fmt::format("\"type\" must be a string, a list or an object, got {}",
                              detail::JSONKind(*type)));
    }
    // Further attributes beside a primitive type are ignored; the object yields the same node as
    // the bare name.
    if (auto t = PrimitiveType(kind)) return b_.Primitive(*t);
    if (kind == "record") return parseRecord(obj, ns, depth);
    if (kind == "enum") return parseEnum(obj, ns);
    if (kind == "fixed") return parseFixed(obj, ns);
    if (kind == "array" || kind == "map") {
      const bool array = kind == "array";
      auto inner = member(obj, array ? "items" : "values");
      if (!inner) return fail(fmt::format("{} needs \"{}\"", kind, array ? "items" : "values"));
      // Items and values inherit the namespace ns, since arrays and maps have no name or namespace
      // of their own.
      auto t = Parse(*inner, ns, depth + 1);
      if (!t)
        return fail(
            fmt::format("{} {}: {}", kind, array ? "items" : "values", t.error().Message()));
      Node& n = b_.NewNode(array ? Type::Array : Type::Map);
      (array ? n.items : n.values) = *t;
      return &n;
    }
    // Any other text is taken as the name of a defined type, so {"type": "Foo"} means the same as
    // "Foo".
    return reference(kind, ns);
  }

  Result<const Node*> parseUnion(Element e, std::string_view ns, int depth) {
    const auto arr = detail::As<simdjson::dom::array>(e);
    Node& n = b_.NewNode(Type::Union);
    for (Element item : arr) {
      auto branch = Parse(item, ns, depth + 1);
      if (!branch) return branch;
      // The check is on the built node, so a union wrapped in an object, as in [{"type": ["null",
      // "int"]}], is refused too.
      if ((*branch)->type == Type::Union) return fail("a union may not directly contain a union");
      const std::string_view name = BranchName(**branch);
      for (const Node* other : n.branches) {
        // Branches must differ by BranchName, or a tagged value could not tell which one it means:
        // ["null", "string", "null"] fails at its third member.
        if (BranchName(*other) == name) {
          return fail(fmt::format("union lists {} more than once", name));
        }
      }
      n.branches.push_back(*branch);
    }
    if (n.branches.empty()) return fail("a union needs at least one member");
    // The index is built after the last branch was added, since it has to cover the complete list.
    detail::BuildIndex(n);
    return &n;
  }

  // Checks the name, namespace, doc and aliases of a named type and gives its full name.
  Result<detail::QualifiedName> named(simdjson::dom::object obj, std::string_view kind,
                                      std::string_view ns, std::string& doc) {
    // The name is not entered here: each caller does so once its node exists. doc is written only
    // when the member is present.
    auto nm = member(obj, "name");
    if (!nm) return fail(fmt::format("{} needs a \"name\"", kind));
    std::string_view name;
    if (nm->get(name) != simdjson::SUCCESS) {
      return fail(fmt::format("{} name must be text, got {}", kind, detail::JSONKind(*nm)));
    }
    auto space = optionalText(obj, "namespace", fmt::format("{} \"{}\"", kind, name));
    if (!space) return std::unexpected(space.error());
    // An empty namespace is allowed and differs from an absent one: below, Qualify gets a pointer
    // to empty text for the first and a null pointer for the second.
    if (*space && !(*space)->empty() && !validFullName(**space)) {
      return fail(fmt::format("{} \"{}\": invalid namespace \"{}\"", kind, name, **space));
    }
    auto qn = detail::Qualify(name, *space ? &**space : nullptr, ns);
    if (!validFullName(qn.full)) return fail(fmt::format("invalid {} name \"{}\"", kind, qn.full));
    // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole name is taken. For
    // "a.string" the last part is "string", which is refused even inside a namespace.
    const std::string_view simple = std::string_view(qn.full).substr(qn.full.rfind('.') + 1);
    if (PrimitiveType(simple)) {
      return fail(
          fmt::format("{} \"{}\": a primitive type name cannot be redefined", kind, qn.full));
    }
    if (b_.names.contains(qn.full))
      return fail(fmt::format("name \"{}\" is defined twice", qn.full));
    const std::string what = fmt::format("{} {}", kind, qn.full);
    auto d = optionalText(obj, "doc", what);
    if (!d) return std::unexpected(d.error());
    if (*d) doc.assign(**d);
    if (auto s = checkAliases(obj, what); !s) return std::unexpected(s.error());
    return qn;
  }

  Result<const Node*> parseRecord(simdjson::dom::object obj, std::string_view ns, int depth) {
    std::string doc;
    auto qn = named(obj, "record", ns, doc);
    if (!qn) return std::unexpected(qn.error());
    auto fields = member(obj, "fields");
    simdjson::dom::array arr;
    if (!fields || fields->get(arr) != simdjson::SUCCESS) {
      return fail(fmt::format("record {} needs a list \"fields\"", qn->full));
    }
    if (arr.size() == 0) return fail(fmt::format("record {} has no fields", qn->full));
    Node& n = b_.NewNode(Type::Record);
    n.name = qn->full;
    n.doc = std::move(doc);
    // Defined before its fields are read, so that they may refer to it.
    b_.names.emplace(n.name, &n);
    // Defaults are remembered by field index, because n.fields may reallocate while it grows and
    // would leave pointers dangling.
    std::vector<std::pair<size_t, Element>> defaults;
    for (Element fe : arr) {
      simdjson::dom::object fo;
      if (fe.get(fo) != simdjson::SUCCESS) {
        return fail(fmt::format("record {}: a field must be an object, got {}", n.name,
                                detail::JSONKind(fe)));
      }
      // Types inside the record resolve against the record's own namespace, qn->ns, and not the
      // one around it.
      auto f = parseField(fo, n, qn->ns, depth);
      if (!f) return fail(fmt::format("record {}: {}", n.name, f.error().Message()));
      // The size before the push is the index of this field, 0 for the first. An explicit null
      // default is a present member and counts as a default.
      if (auto d = member(fo, "default")) defaults.emplace_back(n.fields.size(), *d);
      n.fields.push_back(std::move(*f));
    }
    // The field list is final: pointers to its fields stay valid from here on.
    detail::BuildIndex(n);
    for (const auto& [i, json] : defaults) {
      Field* f = &n.fields[i];
      // The default is only queued here, since it may need types defined later in the schema.
      pending_.emplace(f, Pending{f, json});
      order_.emplace_back(f, &n);
    }
    return &n;
  }

  Result<Field> parseField(simdjson::dom::object fo, const Node& record, std::string_view ns,
                           int depth) {
    auto nm = member(fo, "name");
    std::string_view name;
    if (!nm || nm->get(name) != simdjson::SUCCESS) return fail("a field needs a text \"name\"");
    if (!validName(name)) return fail(fmt::format("invalid field name \"{}\"", name));
    // The record holds just the fields before this one, because parseRecord appends a field after
    // it was parsed.
    for (const Field& other : record.fields) {
      if (other.name == name) return fail(fmt::format("field \"{}\" is declared twice", name));
    }
    Field f;
    f.name.assign(name);
    const std::string what = fmt::format("field \"{}\"", name);
    auto type = member(fo, "type");
    if (!type) return fail(what + " has no type");
    auto t = Parse(*type, ns, depth + 1);
    if (!t) return fail(fmt::format("{}: {}", what, t.error().Message()));
    f.type = *t;
    auto d = optionalText(fo, "doc", what);
    if (!d) return std::unexpected(d.error());
    if (*d) f.doc.assign(**d);
    auto order = optionalText(fo, "order", what);
    if (!order) return std::unexpected(order.error());
    // The sort order is checked for its three allowed words but not kept in the Field.
    if (*order && **order != "ascending" && **order != "descending" && **order != "ignore") {
      return fail(fmt::format("{}: order must be ascending, descending or ignore", what));
    }
    if (auto s = checkAliases(fo, what); !s) return std::unexpected(s.error());
    return f;
  }

  Result<const Node*> parseEnum(simdjson::dom::object obj, std::string_view ns) {
    std::string doc;
    auto qn = named(obj, "enum", ns, doc);
    if (!qn) return std::unexpected(qn.error());
    auto symbols = member(obj, "symbols");
    simdjson::dom::array arr;
    if (!symbols || symbols->get(arr) != simdjson::SUCCESS) {
      return fail(fmt::format("enum {} needs a list \"symbols\"", qn->full));
    }
    Node& n = b_.NewNode(Type::Enum);
    n.name = qn->full;
    n.doc = std::move(doc);
    // The views point into the parsed document rather than into n.symbols, so they stay valid
    // while that list grows.
    std::unordered_set<std::string_view> seen;
    for (Element s : arr) {
      std::string_view sym;
      if (s.get(sym) != simdjson::SUCCESS || !validName(sym)) {
        return fail(fmt::format("enum {}: invalid symbol {}", n.name, json::Minify(s)));
      }
      if (!seen.insert(sym).second) {
        return fail(fmt::format("enum {}: symbol \"{}\" is listed twice", n.name, sym));
      }
      n.symbols.emplace_back(sym);
    }
    if (n.symbols.empty()) return fail(fmt::format("enum {} has no symbols", n.name));
    auto def = optionalText(obj, "default", "enum " + n.name);
    if (!def) return std::unexpected(def.error());
    // A default outside the symbols is refused. optionalText has already refused one that is not
    // text, null included.
    if (*def && !seen.contains(**def)) {
      return fail(fmt::format("enum {}: default \"{}\" is not a symbol", n.name, **def));
    }
    detail::BuildIndex(n);
    // Entered at the end, unlike a record: symbols are plain text and cannot refer back to the
    // enum.
    b_.names.emplace(n.name, &n);
    return &n;
  }

  Result<const Node*> parseFixed(simdjson::dom::object obj, std::string_view ns) {
    std::string doc;
    auto qn = named(obj, "fixed", ns, doc);
    if (!qn) return std::unexpected(qn.error());
    auto size = member(obj, "size");
    if (!size) return fail(fmt::format("fixed {} needs a \"size\"", qn->full));
    int64_t n64 = 0;
    // The JSON number must be of integer type, so 16.0 is refused, as is a number beyond 64 bits.
    // Size 0 is allowed.
    if (size->type() != element_type::INT64 || size->get(n64) != simdjson::SUCCESS || n64 < 0 ||
        n64 > std::numeric_limits<int32_t>::max()) {
      return fail(fmt::format("fixed {}: size must be a whole number from 0 to {}, got {}",
                              qn->full, std::numeric_limits<int32_t>::max(), json::Minify(*size)));
    }
    Node& n = b_.NewNode(Type::Fixed);
    n.name = qn->full;
    n.doc = std::move(doc);
    n.size = n64;
    b_.names.emplace(n.name, &n);
    return &n;
  }

  detail::SchemaBuilder& b_;
  // Keyed by the field's address, so a record's field list must not change once its defaults are
  // entered here.
  std::unordered_map<const Field*, Pending> pending_;
  std::vector<std::pair<Field*, const Node*>> order_;  // fields with defaults, as declared
};

// One parser per thread: building one allocates, and its buffers are reused for the next
// document. Dropped after a large document so that a thread does not keep its memory.
constexpr size_t kKeepParserCapacity = 1 << 20;

}  // namespace

Result<std::shared_ptr<const Codec>> Codec::New(std::string_view schema_text) {
  // Declared before the StrictParser and kept to the end of the function, because the pending
  // defaults refer to this parser's document.
  json::Parser parser;
  auto root = parser.Parse(schema_text);
  if (!root) return std::unexpected(root.error());
  detail::SchemaBuilder builder;
  StrictParser p(builder);
  auto node = p.Parse(*root, "", 0);
  if (!node) return std::unexpected(node.error());
  // Must come before Finish: resolving still writes the decoded defaults into the builder's nodes.
  if (auto s = p.ResolveDefaults(); !s) return std::unexpected(s.error());
  return std::shared_ptr<const Codec>(new Codec(builder.Finish(*node)));
}

Result<Value> Codec::DecodeJSON(std::string_view json_text) const {
  // One per thread, so that concurrent calls on a shared const Codec do not overwrite each other's
  // buffers.
  thread_local json::Parser parser;
  auto root = parser.ParseWithBigNumbers(json_text);
  if (!root) {
    return Fail(fmt::format("cannot decode document: invalid JSON: {}",
                            simdjson::error_message(parser.LastError())));
  }
  Value out;
  detail::DecodeFailure f;
  const bool ok =
      detail::Decode(schema_->Root(), *root, out, detail::DecodeOptions{.parse = &parser}, f, 0);
  // Done after Decode, because root refers to the parser's buffers, and before the failure return,
  // so a large document that was refused gives its memory back too. A capacity of exactly 1048576
  // is kept.
  if (parser.Capacity() > kKeepParserCapacity) parser = json::Parser();
  if (!ok) return Fail("cannot decode " + detail::FailureText(f));
  return out;
}

}  // namespace norvask::avro
