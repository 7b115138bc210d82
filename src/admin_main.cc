// norvask-admin: the operator's tool (keys of the validator administrator, signed requests).
#include <iostream>
#include <string_view>
#include <vector>

#include "admin/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = norvask::admin::Run(args, std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << norvask::admin::kToolName << ": cannot write the output\n";
    return norvask::admin::kExitFailure;
  }
  return status;
}
