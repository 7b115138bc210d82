/*
 * Maps the envelope's status codes to their texts through one constant table, which the lookup
 * searches without ever adding to it.
 */
#include "api/code.h"

namespace norvask::api::code {

const std::map<uint32_t, std::string>& statusText() {
  static const std::map<uint32_t, std::string> table = {
      {CodeTypeOK, "ok"},
      {CodeTypeBadRequest, "BadRequest"},
      {CodeTypeInternalError, "InternalError"},
      {CodeTypeEncodingError, "EncodingErr"},
      {CodeTypeBadNonce, "BadNonce"},
      {CodeTypeUnauthorized, "Unauthorized"},
      {CodeTypeUnknownError, "UnknownError"},
      {CodeTypeSchemaNotExist, "SchemaNotExist"},
      {CodeTypeRestoring, "Restoring"},
      {CodeTypeBusy, "Busy"},
  };
  return table;
}

// A code outside the table is no error: 404, for example, gives "code not exist".
std::string GetStatusInfo(uint32_t code) {
  auto it = statusText().find(code);
  return it == statusText().end() ? "code not exist" : it->second;
}

}  // namespace norvask::api::code
