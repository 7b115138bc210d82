/*
 * Creates folder chains, words system call failures and writes whole buffers, reporting errors as
 * a Status or, in WriteAll, as a bare errno.
 */
#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace norvask {

Status MkdirAll(std::string_view path, mode_t mode) {
  std::string dir;
  size_t pos = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b", so each parent is made before its child.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    dir.assign(path.substr(0, next));
    pos = next + 1;
    if (dir.empty()) continue;  // the leading slash of an absolute path
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", dir, errno));
    }
  }
  // EEXIST is tolerated above even for a regular file, so the full path must still prove to be a
  // folder; an empty path, for which nothing was created, fails here.
  struct stat st;
  std::string full(path);
  if (::stat(full.c_str(), &st) != 0) return Fail(PathError("stat", full, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", full, ENOTDIR));
  return {};
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, OSErrorText(err));
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace norvask
