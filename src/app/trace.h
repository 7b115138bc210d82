// The call trace that starts every ABCI call: the callee, then each argument, at debug level.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>

#include "log/log.h"

namespace norvask::app {

inline void printfunc(std::string_view func) {
  if (!log::Process().Enabled(log::Level::Debug)) return;
  log::Debug("[enter func]", func);
}

inline void printfunc(std::string_view func, const google::protobuf::Message& arg) {
  if (!log::Process().Enabled(log::Level::Debug)) return;
  log::Debug("[enter func]", func);
  log::Debugf("- argument({}): {}\n", 0, arg.ShortDebugString());
}

}  // namespace norvask::app
