#include "api/binding.h"

#include <fmt/format.h>

namespace norvask::api {

Status ValidateRequired(std::initializer_list<RequiredRule> rules) {
  std::string text;
  for (const RequiredRule& r : rules) {
    if (r.present) continue;
    if (!text.empty()) text += '\n';
    text += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag",
                        r.record, r.field, r.field);
  }
  if (text.empty()) return {};
  return Fail(std::move(text));
}

Status BindJSON(std::string_view body, std::string_view type_name,
                std::initializer_list<json::FieldRef> fields) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  auto decoded = json::DecodeObject(body, type_name, fields);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

}  // namespace norvask::api
