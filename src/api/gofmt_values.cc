// Go's "%v" and "%+v" of the search records, as the search endpoints log them.
#include <map>

#include <fmt/format.h>

#include "api/handler.h"
#include "base/gotext.h"
#include "json/reader.h"

namespace norvask::api {

namespace {

// Go's "%v" of a value decoded from JSON into an empty interface.
std::string goValue(json::Element e) {
  using simdjson::dom::element_type;
  // The kind is checked first, so the unchecked reads below cannot fail.
  switch (e.type()) {
    case element_type::STRING: return std::string(e.get_string().value_unsafe());
    case element_type::INT64:
    case element_type::UINT64:
    // Integers go through a double too, because Go decodes every JSON number in an empty interface
    // as float64; beyond 2^53 the logged digits may therefore differ from those sent.
    case element_type::DOUBLE: return FormatShortest(*json::ReadDouble(e, ""), -4, 6);
    case element_type::BOOL: return e.get_bool().value_unsafe() ? "true" : "false";
    case element_type::NULL_VALUE: return "<nil>";
    case element_type::ARRAY: {
      std::vector<std::string> items;
      for (json::Element item : simdjson::dom::array(e)) items.push_back(goValue(item));
      return GoList(items);
    }
    case element_type::OBJECT: {
      // Go prints maps in key order, and its decoder lets the last of duplicate keys win:
      // {"b":1,"a":2,"b":3} becomes map[a:2 b:3].
      std::map<std::string_view, json::Element> sorted;
      for (auto [key, value] : simdjson::dom::object(e)) sorted.insert_or_assign(key, value);
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += fmt::format("{}:{}", key, goValue(value));
      }
      return out + "]";
    }
  }
  // Reached only by a kind the switch does not list, which prints as nothing.
  return {};
}

std::string goJSONValue(std::string_view text) {
  // The parser owns the memory its elements point into, so it has to live until goValue has built
  // the string.
  json::Parser parser;
  auto e = parser.Parse(text);
  // Text that does not parse is logged as it came, so a bad filter value cannot make the logging
  // fail.
  return e ? goValue(*e) : std::string(text);
}

std::string goStrings(const std::optional<std::vector<std::string>>& list) {
  // An absent list prints like Go's nil slice, without a sign that it was absent.
  return list ? GoList(*list) : "[]";
}

std::string goFilter(const es::Filter& f, bool names) {
  const std::string value = goJSONValue(f.Value);
  const std::string from = FormatShortest(f.From, -4, 6);
  const std::string to = FormatShortest(f.To, -4, 6);
  if (names) {
    // In fmt a doubled brace stands for one literal brace, so the three at each end are a brace of
    // the output next to a placeholder.
    return fmt::format("{{Type:{} Field:{} Value:{} From:{} To:{} DocCount:{}}}", f.Type, f.Field,
                       value, from, to, f.DocCount);
  }
  return fmt::format("{{{} {} {} {} {} {}}}", f.Type, f.Field, value, from, to, f.DocCount);
}

}  // namespace

std::string FormatV1SearchQuery(const V1SearchQuery& q) {
  // The leading "&" is how Go prints a pointer to a struct.
  return fmt::format("&{{{} {} {} {} {} {} {}}}", q.Index, q.Query, goStrings(q.QueryField),
                     goStrings(q.AggsField), q.OrderBy, q.Limit, q.Page);
}

std::string FormatV1ComplexSearchBody(const V1ComplexSearchBody& b, bool field_names) {
  std::vector<std::string> filters;
  // Absent filters leave the list empty, so they print the same as an empty array.
  if (b.Filters) {
    for (const es::Filter& f : *b.Filters) filters.push_back(goFilter(f, field_names));
  }
  if (field_names) {
    return fmt::format(
        "&{{Index:{} Query:{} Filters:{} QueryField:{} AggsField:{} OrderBy:{} Limit:{} Page:{}}}",
        b.Index, b.Query, GoList(filters), goStrings(b.QueryField), goStrings(b.AggsField),
        b.OrderBy, b.Limit, b.Page);
  }
  return fmt::format("&{{{} {} {} {} {} {} {} {}}}", b.Index, b.Query, GoList(filters),
                     goStrings(b.QueryField), goStrings(b.AggsField), b.OrderBy, b.Limit, b.Page);
}

}  // namespace norvask::api
