// The process logger: levels, one key=value text line per entry, file and standard-error
// outputs; the console logger; and `TMLogger`, the adapter the ABCI server logs through.
//
// Thread-safety: every Logger, Entry and TMLogger operation may be called from any thread; each
// line is written whole with one write per output. `Init` replaces the process logger's outputs
// and level once, during start-up, before other threads exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/gotext.h"

namespace norvask::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace", any letter case.
Result<Level> ParseLevel(std::string_view name);
// The name written in lines: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);

struct Config {
  std::string Level;
  std::string LogFilePath;  // may hold $NAME / ${NAME}
};

// Field values are kept in their text form; keys sort in byte order.
using Fields = std::map<std::string, std::string>;

// Raised by the panic level after its line is written: an unrecoverable fault of the calling
// task. The ABCI socket server closes the connection that raised it; elsewhere it ends the process.
struct PanicFault {
  std::string message;
};

// A value in its default text form, remembering whether it was text to begin with (the list
// operations put a blank only between two adjacent values of which neither is text).
struct Arg {
  std::string text;
  bool is_string = false;

  Arg(std::string s) : text(std::move(s)), is_string(true) {}
  Arg(std::string_view s) : text(s), is_string(true) {}
  Arg(const char* s) : text(s), is_string(true) {}
  Arg(bool b) : text(b ? "true" : "false") {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : text(fmt::format("{}", v)) {}
  Arg(const Error& e) : text(e.Message()) {}
  // Anything else with a {fmt} formatter.
  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
             !std::is_same_v<std::decay_t<T>, Error> && fmt::is_formattable<T>::value)
  Arg(const T& v) : text(fmt::format("{}", v)) {}
};
using Args = std::vector<Arg>;

// One line of the log: time="..." level=... msg=... then the fields in key order.
std::string FormatLine(const Time& t, Level level, std::string_view msg, const Fields& fields);

// Joins values as the list operations do (no separator, except a blank between two adjacent
// non-text values).
std::string JoinArgs(const Args& args);

class Logger {
 public:
  // Writes to standard error at level info.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level l);
  Level GetLevel() const;
  bool Enabled(Level l) const { return static_cast<int>(l) <= level_.load(); }

  // Outputs: the file descriptor of the log file (-1 for none) and whether lines also go to
  // standard error. With no file, lines go to standard error only. The logger owns the descriptor
  // from then on and closes it when replaced or destroyed. `file_name` names the file in the
  // message about a failed write.
  void SetOutputs(int file_fd, bool also_stderr);
  void SetOutputs(int file_fd, bool also_stderr, std::string file_name);
  // The same for a file opened by its path (`file_name`), which Reopen can open again.
  void SetOutputFile(int file_fd, bool also_stderr, std::string path);
  // Opens the log file again by its path (after a rotation moved it away) and writes there
  // from now on; a line is written whole to one file or the other. Does nothing for outputs not
  // set by path; on failure the file in use stays.
  Status Reopen();

  // Formats and writes one entry, then applies the level's effect (panic raises PanicFault,
  // fatal ends the process with status 1).
  void Write(Level l, std::string_view msg, const Fields& fields);

 private:
  std::atomic<int> level_{static_cast<int>(Level::Info)};
  std::mutex mu_;  // guards the outputs and serialises writes
  int file_fd_ = -1;          // guarded by mu_
  bool also_stderr_ = true;   // guarded by mu_
  std::string file_name_;     // guarded by mu_
  bool by_path_ = false;      // guarded by mu_: file_name_ is a path Reopen may open
};

// An entry under construction: a logger and the fields it carries. Cheap to copy.
class Entry {
 public:
  Entry(Logger& logger, Fields fields = {}) : logger_(&logger), fields_(std::move(fields)) {}

  Entry WithField(std::string key, Arg value) const;
  Entry WithFields(const Fields& fields) const;
  const Fields& GetFields() const { return fields_; }

  void Log(Level l, std::string_view msg) const;
  void LogArgs(Level l, const Args& args) const {
    if (logger_->Enabled(l)) Log(l, JoinArgs(args));
  }

  template <class... A>
  void Debug(A&&... a) const { LogArgs(Level::Debug, Args{Arg(std::forward<A>(a))...}); }
  template <class... A>
  void Info(A&&... a) const { LogArgs(Level::Info, Args{Arg(std::forward<A>(a))...}); }
  template <class... A>
  void Error(A&&... a) const { LogArgs(Level::Error, Args{Arg(std::forward<A>(a))...}); }

#define NORVASK_LOG_FORMAT_OP(Name, Lvl)                                       \
  template <class... A>                                                       \
  void Name(fmt::format_string<A...> f, A&&... a) const {                     \
    if (logger_->Enabled(Lvl)) Log(Lvl, fmt::format(f, std::forward<A>(a)...)); \
  }
  NORVASK_LOG_FORMAT_OP(Tracef, Level::Trace)
  NORVASK_LOG_FORMAT_OP(Debugf, Level::Debug)
  NORVASK_LOG_FORMAT_OP(Infof, Level::Info)
  NORVASK_LOG_FORMAT_OP(Warnf, Level::Warn)
  NORVASK_LOG_FORMAT_OP(Errorf, Level::Error)
#undef NORVASK_LOG_FORMAT_OP
  // Panic and fatal take effect whatever the level: the line may be dropped, the fault or the
  // exit is not.
  template <class... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Panic, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Fatal, fmt::format(f, std::forward<A>(a)...));
    std::_Exit(1);  // not reached: the fatal level exits in Log
  }

 private:
  Logger* logger_;
  Fields fields_;
};

// The process logger (standard error at level info until Init succeeds).
Logger& Process();
// The console logger: standard error, level info, never configured.
Logger& Console();

// Configures the process logger from `cfg`: level, then the log file (created 0666 when missing,
// appended to when present; parent folders are not created). Lines go to the file, and also to
// standard error when the level is debug or trace; panic and fatal entries go to standard error
// in any case. On failure the process logger is unchanged.
Status Init(const Config& cfg);

// Operations on the process logger.
inline Entry Std() { return Entry(Process()); }
inline Entry WithField(std::string key, Arg value) { return Std().WithField(std::move(key), std::move(value)); }
inline Entry WithFields(const Fields& f) { return Std().WithFields(f); }
template <class... A> void Debug(A&&... a) { Std().Debug(std::forward<A>(a)...); }
template <class... A> void Info(A&&... a) { Std().Info(std::forward<A>(a)...); }
template <class... A> void Error(A&&... a) { Std().Error(std::forward<A>(a)...); }
#define NORVASK_LOG_FREE_FORMAT_OP(Name)                            \
  template <class... A>                                            \
  void Name(fmt::format_string<A...> f, A&&... a) {                \
    Std().Name(f, std::forward<A>(a)...);                          \
  }
NORVASK_LOG_FREE_FORMAT_OP(Tracef)
NORVASK_LOG_FREE_FORMAT_OP(Debugf)
NORVASK_LOG_FREE_FORMAT_OP(Infof)
NORVASK_LOG_FREE_FORMAT_OP(Warnf)
NORVASK_LOG_FREE_FORMAT_OP(Errorf)
NORVASK_LOG_FREE_FORMAT_OP(Panicf)
NORVASK_LOG_FREE_FORMAT_OP(Fatalf)
#undef NORVASK_LOG_FREE_FORMAT_OP

// Adapter to the consensus engine's logger interface (message plus an alternating key-value
// list). Its own fields never change; `With` returns a new adapter.
class TMLogger {
 public:
  explicit TMLogger(Logger& logger) : logger_(&logger) {}
  TMLogger(Logger& logger, Fields fields) : logger_(&logger), fields_(std::move(fields)) {}

  void Info(std::string_view msg, const Args& kvs = {}) const;
  // Not in the engine's interface: for our own servers' lines about something an operator should
  // look at that is no failure.
  void Warn(std::string_view msg, const Args& kvs = {}) const;
  void Error(std::string_view msg, const Args& kvs = {}) const;
  void Debug(std::string_view msg, const Args& kvs = {}) const;
  TMLogger With(const Args& kvs) const;

  // The fields of an entry logged with `kvs`: none at all when the list has odd length;
  // otherwise the adapter's own fields overridden by the pairs in order.
  Fields convKVs2LogFields(const Args& kvs) const;

 private:
  Logger* logger_;
  Fields fields_;
};

// A TMLogger over the process logger with no fields.
TMLogger GetTMLogger();

}  // namespace norvask::log
