/*
 * Checks the values of a validator update, signs them with the administrator's key and writes them
 * with the signature as one JSON object. The checks run first, so a refused value never reaches
 * the signing step.
 */
#include "admin/request.h"

#include <fmt/format.h>

#include "app/validator_sign.h"
#include "base/base64.h"
#include "json/writer.h"

namespace norvask::admin {

Status CheckUpdateValidator(std::string_view validatorPubKey, int64_t power, int64_t seq) {
  auto raw = DecodeBase64Std(validatorPubKey);
  if (!raw) {
    return Fail(fmt::format("validator public key is not base64: {}", raw.error()));
  }
  if (raw->size() != kPubKeySize) {
    return Fail(fmt::format("validator public key has {} bytes, want {} (Ed25519)", raw->size(),
                            kPubKeySize));
  }
  // Zero passes: only a power below 0 is refused, while the sequence number must be at least 1.
  if (power < 0) return Fail(fmt::format("power {} is negative", power));
  if (seq <= 0) return Fail(fmt::format("sequence number {} is not positive", seq));
  return {};
}

Result<std::string> UpdateValidatorRequest(const AdminKey& admin, std::string_view validatorPubKey,
                                           int64_t power, int64_t seq) {
  if (Status s = CheckUpdateValidator(validatorPubKey, power, seq); !s) {
    return std::unexpected(s.error());
  }

  // The key is signed as the base64 text received, not as its decoded bytes, and the same text
  // goes into the body below.
  const std::string signature =
      Sign(admin, app::validatorSignContent(validatorPubKey, power, seq));
  json::Writer w;
  w.BeginObject();
  w.Key("validator_pub_key").String(validatorPubKey);
  w.Key("validator_power").Int(power);
  w.Key("seq").Int(seq);
  w.Key("signature").Bytes(signature);
  w.EndObject();
  return w.Take();
}

}  // namespace norvask::admin
