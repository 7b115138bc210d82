// The standard process metrics of Prometheus clients (CPU time, file descriptors, memory, start
// time), read from /proc at every scrape. Values that cannot be read are left out.
//
// Thread-safety: the collector keeps no state; collecting from several threads is safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"

namespace norvask::metrics {

// The fields of /proc/<pid>/stat the collector uses.
struct ProcStat {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  int64_t rss_pages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name in parentheses may hold blanks and
// parentheses itself, so fields are counted from the last ')'.
Result<ProcStat> parseProcStat(std::string_view text);

// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace norvask::metrics
