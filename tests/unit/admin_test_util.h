// Runs norvask-admin in process, as the tests of its commands do.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "admin/cli.h"

namespace norvask::admin::testutil {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The tool on `args` (the program name left out): its exit status and what it printed.
inline Outcome run(std::vector<std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  std::ostringstream out, err;
  int status = Run(views, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace norvask::admin::testutil
