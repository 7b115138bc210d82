#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace norvask {

Status MkdirAll(std::string_view path, mode_t mode) {
  std::string dir;
  size_t pos = 0;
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
  struct stat st;
  std::string full(path);
  if (::stat(full.c_str(), &st) != 0) return Fail(PathError("stat", full, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", full, ENOTDIR));
  return {};
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, OSErrorText(err));
}

}  // namespace norvask
