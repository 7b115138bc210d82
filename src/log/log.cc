/*
 * Turns log calls into single text lines and writes them to a file, to standard error or to both.
 * Entry and TMLogger gather fields and pass them to Logger::Write, which checks the level, formats
 * the line before taking the lock, writes it under the lock, and then throws or exits for the two
 * gravest levels. Changes of outputs take the same lock, so a descriptor is not closed in the
 * middle of a line.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "log/log_file.h"

namespace norvask::log {

namespace {

// Only these characters may stand unquoted in a line; anything else (including every byte of a
// multi-byte character) makes the value quoted.
bool needsQuoting(std::string_view text) {
  // An empty value passes as plain and is written as nothing after the equals sign. A colon is not
  // plain, so 12:30 gets quoted while a/b does not.
  for (char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                       ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

void appendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (needsQuoting(value)) {
    out += GoQuote(value);
  } else {
    out += value;
  }
}

// Writes to the descriptor directly: Logger::Write calls this while holding its mutex, so logging
// the failure through the same logger would deadlock.
void reportWriteFailure(std::string_view name, int err) {
  const std::string text =
      "Failed to write to log, write " + std::string(name) + ": " + OSErrorText(err) + "\n";
  (void)WriteAll(STDERR_FILENO, text);
}

constexpr std::string_view kStderrName = "/dev/stderr";

}  // namespace

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale: 'W' is 87 and becomes 119, 'w'. The error
    // below still quotes the name as it was given.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return Fail("not a valid logrus Level: " + GoQuote(name));
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string FormatLine(const Time& t, Level level, std::string_view msg, const Fields& fields) {
  // Fields must not hide the fixed keys, so theirs move aside before sorting.
  const Fields* data = &fields;
  Fields renamed;
  if (fields.contains("time") || fields.contains("msg") || fields.contains("level")) {
    renamed = fields;
    for (const char* key : {"time", "msg", "level"}) {
      auto node = renamed.extract(key);
      // Moves the value to its new key, so {msg: x} becomes {fields.msg: x}, replacing a value
      // already under that name. The caller's map is untouched, as this works on a copy.
      if (!node.empty()) renamed["fields." + std::string(key)] = std::move(node.mapped());
    }
    data = &renamed;
  }
  std::string out;
  out.reserve(64 + msg.size() + 32 * data->size());
  appendKeyValue(out, "time", FormatRFC3339(t));
  appendKeyValue(out, "level", LevelName(level));
  if (!msg.empty()) appendKeyValue(out, "msg", msg);
  for (const auto& [key, value] : *data) appendKeyValue(out, key, value);
  out += '\n';
  return out;
}

std::string JoinArgs(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // The values "height", 5, 6, "x" give "height5 6x": only 5 and 6 are neighbours of which
    // neither is text.
    if (i > 0 && !args[i].is_string && !args[i - 1].is_string) out += ' ';
    out += args[i].text;
  }
  return out;
}

Logger::Logger() = default;

Logger::~Logger() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

void Logger::SetLevel(Level l) { level_.store(static_cast<int>(l)); }

Level Logger::GetLevel() const { return static_cast<Level>(level_.load()); }

void Logger::SetOutputs(int file_fd, bool also_stderr) {
  SetOutputs(file_fd, also_stderr, file_fd >= 0 ? "fd " + std::to_string(file_fd) : "");
}

void Logger::SetOutputs(int file_fd, bool also_stderr, std::string file_name) {
  std::lock_guard lock(mu_);
  // Passing the descriptor already in use must not close it, hence the comparison. Passing -1
  // closes the file and leaves standard error alone.
  if (file_fd_ >= 0 && file_fd_ != file_fd) ::close(file_fd_);
  file_fd_ = file_fd;
  also_stderr_ = also_stderr;
  file_name_ = std::move(file_name);
  by_path_ = false;
}

void Logger::SetOutputFile(int file_fd, bool also_stderr, std::string path) {
  SetOutputs(file_fd, also_stderr, std::move(path));
  std::lock_guard lock(mu_);
  // Set after SetOutputs, which clears the flag, and under a second lock, since SetOutputs takes
  // the mutex itself. A Reopen that slips in between finds the flag false and does nothing.
  by_path_ = true;
}

Status Logger::Reopen() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (!by_path_) return {};
    path = file_name_;
  }
  // Opened without the lock, so that other threads can go on logging meanwhile. That is why the
  // path is copied first and compared again afterwards.
  auto fd = OpenForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  std::lock_guard lock(mu_);
  if (!by_path_ || file_name_ != path) {
    ::close(*fd);  // the outputs changed meanwhile
    return {};
  }
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = *fd;
  return {};
}

void Logger::Write(Level l, std::string_view msg, const Fields& fields) {
  // The level decides only whether the line is written; the throw and the exit below stand outside
  // this test.
  if (Enabled(l)) {
    const std::string line = FormatLine(Time::Now(), l, msg, fields);
    std::lock_guard lock(mu_);
    // Like a chain of writers: the first failing output stops the line there. An entry that
    // ends the process or the task also goes to standard error whatever the outputs, so that an
    // operator who started the node by hand sees why it stopped.
    const bool severe = l == Level::Panic || l == Level::Fatal;
    if (file_fd_ >= 0) {
      // When the file fails, an ordinary line is not sent to standard error even if also_stderr_
      // is set; only the failure message goes there.
      if (int err = WriteAll(file_fd_, line); err != 0) {
        reportWriteFailure(file_name_, err);
        if (severe) (void)WriteAll(STDERR_FILENO, line);
      } else if (also_stderr_ || severe) {
        if (int e2 = WriteAll(STDERR_FILENO, line); e2 != 0) reportWriteFailure(kStderrName, e2);
      }
    } else if (int err = WriteAll(STDERR_FILENO, line); err != 0) {
      reportWriteFailure(kStderrName, err);
    }
  }
  if (l == Level::Panic) throw PanicFault{std::string(msg)};
  // Lines are written unbuffered, so nothing is lost by skipping exit handlers.
  if (l == Level::Fatal) std::_Exit(1);
}

// Returns a new entry and leaves this one as it was; a field of the same name is replaced. The
// entry keeps only a pointer to the logger, which must outlive it.
Entry Entry::WithField(std::string key, Arg value) const {
  Fields f = fields_;
  f[std::move(key)] = std::move(value.text);
  return Entry(*logger_, std::move(f));
}

Entry Entry::WithFields(const Fields& fields) const {
  Fields f = fields_;
  for (const auto& [k, v] : fields) f[k] = v;
  return Entry(*logger_, std::move(f));
}

void Entry::Log(Level l, std::string_view msg) const { logger_->Write(l, msg, fields_); }

Logger& Process() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const logger = new Logger();
  return *logger;
}

Logger& Console() {
  static Logger* const logger = new Logger();
  return *logger;
}

Status Init(const Config& cfg) {
  auto level = ParseLevel(cfg.Level);
  if (!level) return std::unexpected(level.error());
  const std::string path = ExpandEnv(cfg.LogFilePath);
  auto fd = OpenForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  Logger& logger = Process();
  // Reached only once the level is parsed and the file is open, so a failure changes nothing.
  // Level debug (5) or trace (6) adds standard error; info (4) does not.
  logger.SetOutputFile(*fd, *level >= Level::Debug, path);
  logger.SetLevel(*level);
  return {};
}

void TMLogger::Info(std::string_view msg, const Args& kvs) const {
  // Write tests the level again; testing it here saves building the field map for a line that
  // would be dropped.
  if (logger_->Enabled(Level::Info)) Entry(*logger_, convKVs2LogFields(kvs)).Log(Level::Info, msg);
}

void TMLogger::Warn(std::string_view msg, const Args& kvs) const {
  if (logger_->Enabled(Level::Warn)) Entry(*logger_, convKVs2LogFields(kvs)).Log(Level::Warn, msg);
}

void TMLogger::Error(std::string_view msg, const Args& kvs) const {
  if (logger_->Enabled(Level::Error)) {
    Entry(*logger_, convKVs2LogFields(kvs)).Log(Level::Error, msg);
  }
}

void TMLogger::Debug(std::string_view msg, const Args& kvs) const {
  if (logger_->Enabled(Level::Debug)) {
    Entry(*logger_, convKVs2LogFields(kvs)).Log(Level::Debug, msg);
  }
}

// A list of odd length gives an adapter with no fields at all, losing those of this one too.
TMLogger TMLogger::With(const Args& kvs) const {
  return TMLogger(*logger_, convKVs2LogFields(kvs));
}

Fields TMLogger::convKVs2LogFields(const Args& kvs) const {
  if (kvs.size() % 2 != 0) return {};
  Fields out = fields_;
  // Later pairs win: own fields {module: a} with the list module, b, height, 7 give {height: 7,
  // module: b}.
  for (size_t i = 0; i + 1 < kvs.size(); i += 2) out[kvs[i].text] = kvs[i + 1].text;
  return out;
}

TMLogger GetTMLogger() { return TMLogger(Process()); }

}  // namespace norvask::log
