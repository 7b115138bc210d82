/*
 * Turns Linux's /proc files and the process's resource limits into seven unlabelled metric
 * families. Collect takes one parsed snapshot of /proc/self/stat and derives CPU time, memory
 * sizes and start time from it, while descriptor count and limits come from separate calls. Each
 * source reports failure as an empty optional, so a missing one costs only the metrics that depend
 * on it. Describe and Collect draw names, help and types from the same table, which keeps what is
 * registered equal to what is exported.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace norvask::metrics {

namespace {

// Succeeds only if the whole of s is the number: "12" parses, while "12x", an empty string or a
// value too large for T fails.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
std::optional<uint64_t> bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime ")) continue;
    uint64_t v = 0;
    if (parseNumber(std::string_view(line).substr(6), v)) return v;
  }
  return std::nullopt;
}

std::optional<uint64_t> openFDs() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries; the descriptor entries have plain numbers as names.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::optional<double> softLimit(int resource) {
  rlimit rl{};
  if (getrlimit(resource, &rl) != 0) return std::nullopt;
  return static_cast<double>(rl.rlim_cur);
}

class processCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    std::vector<Desc> out;
    for (const auto& d : kDescs) out.push_back(Desc{d.name, d.help, d.type, {}});
    return out;
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    std::optional<ProcStat> stat;
    if (auto text = readFile("/proc/self/stat")) {
      if (auto parsed = parseProcStat(*text)) stat = *parsed;
    }
    const std::optional<uint64_t> boot = bootTime();

    // i is a position in kDescs. An empty v appends no family at all, rather than a misleading
    // zero.
    auto emit = [&](size_t i, std::optional<double> v) {
      if (!v) return;
      Sample s;
      s.value = *v;
      out.push_back(MetricFamily{kDescs[i].name, kDescs[i].help, kDescs[i].type, {s}});
    };
    // sysconf returns -1 on failure, so the test also protects the division. With 100 ticks per
    // second, 250 user and 50 system ticks give 3 seconds.
    if (stat && ticks > 0) {
      emit(0, static_cast<double>(stat->utime_ticks + stat->stime_ticks) /
                  static_cast<double>(ticks));
    }
    if (auto n = openFDs()) emit(1, static_cast<double>(*n));
    emit(2, softLimit(RLIMIT_NOFILE));
    if (stat) emit(3, static_cast<double>(stat->vsize_bytes));
    emit(4, softLimit(RLIMIT_AS));
    if (stat && page > 0) emit(5, static_cast<double>(stat->rss_pages * page));
    // The kernel gives the start as ticks since boot, so boot time is added: 1700000000 plus 12345
    // ticks at 100 per second gives 1700000123.45.
    if (stat && boot && ticks > 0) {
      emit(6, static_cast<double>(*boot) +
                  static_cast<double>(stat->start_ticks) / static_cast<double>(ticks));
    }
  }

 private:
  struct desc {
    const char* name;
    const char* help;
    MetricType type;
  };
  // Collect addresses these entries by number, so reordering or inserting one means changing the
  // emit calls too.
  static constexpr desc kDescs[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       MetricType::kCounter},
      {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge},
      {"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge},
      {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
       MetricType::kGauge},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       MetricType::kGauge},
  };
};

}  // namespace

Result<ProcStat> parseProcStat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Fail("parse proc stat: no command name");
  std::vector<std::string_view> fields;  // fields[0] is the state, the stat file's third field
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last field may have no separator after it; find_first_of then yields npos and min cuts
    // it to the remaining length.
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // utime, stime, starttime, vsize and rss are the stat file's fields 14, 15, 22, 23 and 24.
  if (fields.size() < 22) {
    // The pid and the command name precede the split part, hence the 2 added to the reported
    // count.
    return Fail(fmt::format("parse proc stat: too few fields count={}", fields.size() + 2));
  }
  ProcStat s;
  // Field n of the file is fields[n - 3]: 14 is fields[11] and 24 is fields[21], which is why at
  // least 22 entries are required.
  if (!parseNumber(fields[11], s.utime_ticks) || !parseNumber(fields[12], s.stime_ticks) ||
      !parseNumber(fields[19], s.start_ticks) || !parseNumber(fields[20], s.vsize_bytes) ||
      !parseNumber(fields[21], s.rss_pages)) {
    return Fail("parse proc stat: malformed number");
  }
  return s;
}

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<processCollector>(); }

}  // namespace norvask::metrics
