// Small file-system helpers shared by the units.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask {

// Creates `path` and its missing parents with `mode` (before the umask), like `mkdir -p`.
// Succeeds when the folder already exists.
Status MkdirAll(std::string_view path, mode_t mode);

// Go's text of a failed system call on a path: "open /x: permission denied".
std::string PathError(std::string_view op, std::string_view path, int err);

// Writes all of `data` to `fd`, resuming after interruptions (EINTR) and short writes. 0 when
// every byte went out; otherwise the errno of the failed write, or EIO for a write that took
// nothing, which would otherwise be retried for ever.
int WriteAll(int fd, std::string_view data);

}  // namespace norvask
