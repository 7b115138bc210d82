// Log files that survive rotation: opened by path for appending, written a whole line per call,
// and opened again by the same path on request (SIGHUP, after logrotate moved the file away).
//
// Thread-safety: Write may be called from any thread at once; Reopen too. A line is written
// whole to the old file or whole to the new one, never split across the switch.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask::log {

// Opens `path` for appending; a file that does not exist yet is created (mode 0666 before the
// umask). Errors read as Go's path errors ("open /x: permission denied").
Result<int> OpenForAppend(const std::string& path);

class LogFile {
 public:
  static Result<std::shared_ptr<LogFile>> Open(std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // 0, or the errno of the failed write.
  int Write(std::string_view line);
  // Opens the path anew and writes there from now on. On failure the file in use stays.
  Status Reopen();
  const std::string& Path() const { return path_; }

 private:
  LogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;
  std::shared_mutex mu_;  // writers share it; Reopen takes it alone
  int fd_;                // guarded by mu_
};

}  // namespace norvask::log
