// The transaction envelope and the bodies of every registered transaction kind, on arbitrary
// bytes, as CheckTx and DeliverTx receive them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/tx.h"
#include "log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Rejected bodies are logged at error level; at this rate that is noise.
  norvask::log::Process().SetLevel(norvask::log::Level::Fatal);
  norvask::app::RegisterTxServices();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto service =
      norvask::app::ParseTxInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  // Validating needs an application object and its store; decoding is what is fuzzed here.
  if (service && *service == nullptr) std::abort();
  return 0;
}
