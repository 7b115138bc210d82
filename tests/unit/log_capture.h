// The process log redirected into a temporary file, at debug level and above, while it lives.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace norvask::testing {

class ProcessLogCapture {
 public:
  ProcessLogCapture() {
    char tmpl[] = "/tmp/norvask-test-log.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    log::Process().SetOutputs(fd, false, path_);
    log::Process().SetLevel(log::Level::Debug);
  }
  ~ProcessLogCapture() {
    log::Process().SetOutputs(-1, true);
    log::Process().SetLevel(log::Level::Info);
    ::unlink(path_.c_str());
  }
  ProcessLogCapture(const ProcessLogCapture&) = delete;
  ProcessLogCapture& operator=(const ProcessLogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

}  // namespace norvask::testing
