/*
 * Walks a parsed value recursively and replays it as calls on the Writer, which places commas and
 * escapes strings.
 */
#include "json/generic.h"

#include <map>
#include <string_view>

namespace norvask::json {

void WriteGeneric(Writer& w, Element e) {
  using simdjson::dom::element_type;
  // The kind is checked first, so the unchecked reads below cannot fail.
  switch (e.type()) {
    case element_type::OBJECT: {
      // Keys are views into the parse, so the parse must outlive this call. With
      // {"b":1,"a":2,"b":3} the second b replaces the first, giving {"a":2,"b":3}.
      std::map<std::string_view, Element> sorted;
      for (auto [key, value] : simdjson::dom::object(e)) sorted.insert_or_assign(key, value);
      w.BeginObject();
      for (const auto& [key, value] : sorted) {
        w.Key(key);
        WriteGeneric(w, value);
      }
      w.EndObject();
      return;
    }
    case element_type::ARRAY:
      w.BeginArray();
      for (Element item : simdjson::dom::array(e)) WriteGeneric(w, item);
      w.EndArray();
      return;
    case element_type::STRING: w.String(e.get_string().value_unsafe()); return;
    case element_type::INT64:
    case element_type::UINT64:
    // ReadDouble fails only for non-numeric kinds, so dereferencing its result holds here.
    case element_type::DOUBLE: w.Double(*ReadDouble(e, "")); return;
    case element_type::BOOL: w.Bool(e.get_bool().value_unsafe()); return;
    case element_type::NULL_VALUE: w.Null(); return;
  }
}

}  // namespace norvask::json
