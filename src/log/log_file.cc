/*
 * Each write goes through one append-mode descriptor that Reopen can exchange while other threads
 * keep logging. Write holds mu_ shared for the whole WriteAll, and Reopen holds it exclusively
 * just for the exchange.
 */
#include "log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fs.h"

namespace norvask::log {

Result<int> OpenForAppend(const std::string& path) {
  struct stat st {};
  int fd;
  if (::stat(path.c_str(), &st) == 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } else if (errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  } else {
    return Fail(PathError("stat", path, errno));
  }
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

Result<std::shared_ptr<LogFile>> LogFile::Open(std::string path) {
  auto fd = OpenForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  return std::shared_ptr<LogFile>(new LogFile(std::move(path), *fd));
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LogFile::Write(std::string_view line) {
  std::shared_lock lock(mu_);
  return WriteAll(fd_, line);
}

Status LogFile::Reopen() {
  // Opened before the lock is taken, so a slow open does not stall writers and a failed one leaves
  // fd_ untouched.
  auto fd = OpenForAppend(path_);
  if (!fd) return std::unexpected(fd.error());
  // Waits for writes in progress, which still use the old descriptor.
  std::unique_lock lock(mu_);
  ::close(fd_);
  fd_ = *fd;
  return {};
}

}  // namespace norvask::log
