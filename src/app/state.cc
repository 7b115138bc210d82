/*
 * Turns the chain state into its stored JSON and back, and renders the schema map as text.
 * Encoding writes the fields in a fixed order and walks the map in name order, so equal states
 * give equal text. Decoding goes through the keys found in the text and overwrites the matching
 * fields of the caller's State one by one, so an error midway leaves the earlier ones changed.
 */
#include "app/state.h"

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"

namespace norvask::app {
namespace {

// Writes exactly one object value, so it can stand alone or follow a key already written by the
// caller. An empty map gives an empty object.
void writeSchemaStates(json::Writer& w, const std::map<std::string, schemaState>& m) {
  w.BeginObject();
  for (const auto& [name, st] : m) {
    w.Key(name).BeginObject();
    w.Key("count").Int(st.Count);
    w.Key("last_update_time").Time(st.LastUpdateTime);
    w.EndObject();
  }
  w.EndObject();
}

// A null entry succeeds and leaves `out` as passed in; the caller hands over a fresh schemaState,
// so null decodes to a zero count and time.
Status decodeSchemaState(json::Element e, std::string_view name, schemaState& out) {
  std::string where = fmt::format("State.schema_state[{}]", name);
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", "non-object",
                            where));
  }
  for (auto field : obj) {
    // The case numbers are positions in this list, so the two must change together. Other keys are
    // skipped.
    switch (json::MatchField(field.key, {"count", "last_update_time"})) {
      case 0: {
        auto v = json::ReadInt64(field.value, where + ".count");
        if (!v) return std::unexpected(v.error());
        out.Count = *v;
        break;
      }
      case 1: {
        // A null time leaves the value as it was, as for any time field.
        if (field.value.is_null()) break;
        auto v = json::ReadTime(field.value, where + ".last_update_time");
        if (!v) return std::unexpected(v.error());
        out.LastUpdateTime = *v;
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<std::string> EncodeState(const State& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("size").Int(s.Size);
  w.Key("height").Int(s.Height);
  w.Key("tx").Int(s.Tx);
  w.Key("document").Int(s.Document);
  w.Key("app_hash").Bytes(s.AppHash);
  w.Key("schema_state");
  writeSchemaStates(w, s.SchemaState);
  // Without a chosen scheme the key is left out altogether, and decoding such a record leaves
  // StateHash untouched.
  if (!s.StateHash.empty()) w.Key("state_hash").String(s.StateHash);
  w.EndObject();
  if (w.Err()) return std::unexpected(*w.Err());
  return w.Take();
}

std::string EncodeSchemaStates(const std::map<std::string, schemaState>& m) {
  json::Writer w;
  writeSchemaStates(w, m);
  return w.Take();
}

// An empty map gives "map[]"; entries are separated by one space, with none before the first.
std::string FormatSchemaStates(const std::map<std::string, schemaState>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, st] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{{Count:{} LastUpdateTime:{}}}", name, st.Count,
                       FormatRFC3339Nano(st.LastUpdateTime));
  }
  out += ']';
  return out;
}

Status DecodeStateInto(std::string_view text, State& s) {
  json::Parser parser;
  auto doc = parser.Parse(text);
  if (!doc) return std::unexpected(doc.error());
  // A null document counts as success and changes nothing.
  if (doc->is_null()) return {};
  simdjson::dom::object obj;
  if (doc->get_object().get(obj) != simdjson::SUCCESS) {
    return Fail("json: cannot unmarshal non-object into Go value of type app.State");
  }
  for (auto field : obj) {
    // The four integer cases only pick a target here and share the read after the switch: for
    // "height": 7 it points at s.Height, which then receives 7. It stays null for the other keys.
    int64_t* counter = nullptr;
    std::string where = fmt::format("State.{}", std::string_view(field.key));
    switch (json::MatchField(field.key,
                             {"size", "height", "tx", "document", "app_hash", "schema_state",
                              "state_hash"})) {
      case 0: counter = &s.Size; break;
      case 1: counter = &s.Height; break;
      case 2: counter = &s.Tx; break;
      case 3: counter = &s.Document; break;
      case 4: {
        auto v = json::ReadBytes(field.value, where);
        if (!v) return std::unexpected(v.error());
        s.AppHash = std::move(*v);
        break;
      }
      case 5: {
        if (field.value.is_null()) break;  // the map stays present
        simdjson::dom::object entries;
        if (field.value.get_object().get(entries) != simdjson::SUCCESS) {
          return Fail(fmt::format(
              "json: cannot unmarshal non-object into Go struct field {} of type map", where));
        }
        for (auto entry : entries) {
          std::string name(entry.key);
          schemaState st;  // each entry present replaces the one of that name
          // The map is touched only after the entry decodes, so a bad entry leaves the old one in
          // place. An entry holding only "count": 5 ends with count 5 and a zero time, whatever
          // time was there before.
          if (Status r = decodeSchemaState(entry.value, name, st); !r) return r;
          s.SchemaState[name] = st;
        }
        break;
      }
      case 6: {
        // Unlike schema_state, a null here is an error, since null is not a string.
        std::string_view v;
        if (field.value.get_string().get(v) != simdjson::SUCCESS) {
          return Fail(fmt::format(
              "json: cannot unmarshal non-string into Go struct field {} of type string", where));
        }
        s.StateHash = std::string(v);
        break;
      }
      default:
        break;
    }
    if (counter) {
      auto v = json::ReadInt64(field.value, where);
      if (!v) return std::unexpected(v.error());
      *counter = *v;
    }
  }
  return {};
}

}  // namespace norvask::app
