// The bytes an administrator signs for a validator change. The node checks signatures over
// them and the operator tool produces them, so both take them from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace norvask::app {

// {"validator_pub_key":K,"validator_power":P,"seq":S}, compact, keys in this order, K exactly as
// received.
inline std::string validatorSignContent(std::string_view pubKey, int64_t power, int64_t seq) {
  json::Writer w;
  w.BeginObject();
  w.Key("validator_pub_key").String(pubKey);
  w.Key("validator_power").Int(power);
  w.Key("seq").Int(seq);
  w.EndObject();
  return w.Take();
}

}  // namespace norvask::app
