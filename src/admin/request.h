// Signed request bodies that the administrator sends to a node's HTTP API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "admin/key.h"
#include "base/error.h"

namespace norvask::admin {

// The JSON body of POST /v1/admin/update_validator: {"validator_pub_key","validator_power",
// "seq","signature"}, the signature made over app::validatorSignContent of the same three
// values. The validator key must be padded base64 of 32 bytes, as the node requires; a power
// below 0 would halt the chain at the block that applies it, and the API refuses a sequence
// number of 0, so both are refused here before anything is signed.
// The checks UpdateValidatorRequest makes of its values, alone.
Status CheckUpdateValidator(std::string_view validatorPubKey, int64_t power, int64_t seq);

Result<std::string> UpdateValidatorRequest(const AdminKey& admin, std::string_view validatorPubKey,
                                           int64_t power, int64_t seq);

}  // namespace norvask::admin
