/*
 * Checks the logger from the formatting of one line up to file rotation under load. Pure functions
 * such as FormatLine and JoinArgs are compared with literal text; the rest writes through real
 * descriptors and reads the files back. The LogTest fixture points standard error at a file, so
 * tests can tell which of the two outputs a line reached. Init and the Init tests change the one
 * process logger, which TearDown resets, while most other tests use a Logger of their own.
 * TMLogger tests cover the adapter that turns key-value lists into fields.
 */
#include "log/log.h"
#include "log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norvask::log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison in the caller.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held, and creates it if needed.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Lines of `text` with their leading time="..." checked as an RFC 3339 time and removed.
std::vector<std::string> linesWithoutTime(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "time=\"";
    // The search starts behind the opening quote, so it finds the closing one.
    const size_t end = line.find('"', prefix.size());
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_NE(end, std::string::npos) << line;
    // The expectations above do not stop the function, so a malformed line is skipped here before
    // its positions are used.
    if (line.rfind(prefix, 0) != 0 || end == std::string::npos) continue;
    EXPECT_TRUE(ParseRFC3339(line.substr(prefix.size(), end - prefix.size())).has_value()) << line;
    // Skips the closing quote and the blank after it, so what is kept starts at level=.
    out.push_back(line.substr(end + 2));
  }
  // getline hides a missing final newline, so it is checked on the whole text.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

// A temporary folder, removed afterwards, and standard error redirected into a file for the life
// of the test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stderr_path_ = dir_ / "stderr";
    const int fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The original standard error must be duplicated before dup2 replaces it, or TearDown would
    // have nothing to restore.
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    // Init tests replace the process logger's outputs; give later tests the initial one back.
    Process().SetOutputs(-1, true);
    // The level outlives a test just as the outputs do; a later test that expects debug lines to
    // be dropped depends on this reset.
    Process().SetLevel(Level::Info);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    fs::remove_all(dir_);
  }
  std::string Stderr() const { return readFile(stderr_path_); }
  // A logger writing to `name` in the folder; returns the file's path.
  fs::path OpenInto(Logger& logger, const std::string& name, bool also_stderr = false) {
    const fs::path p = dir_ / name;
    // The descriptor is handed to the logger and not closed here, since lines are written to it
    // after this returns.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    logger.SetOutputs(fd, also_stderr, p.string());
    return p;
  }

  fs::path dir_;
  fs::path stderr_path_;
  int saved_stderr_ = -1;
};

// The offset changes only how the instant is written: 3600 gives 10:05:07+01:00 for the same
// unix_sec.
Time fixedTime(int32_t offset = 0) {
  Time t;
  t.unix_sec = 1797411907;  // 2026-12-16T09:05:07Z
  t.offset_sec = offset;
  return t;
}

TEST(FormatLine, FixedKeysThenMessage) {
  // The message is quoted because it holds blanks; the single word in the next case stays bare.
  EXPECT_EQ(FormatLine(fixedTime(), Level::Info, "Init chain success", {}),
            "time=\"2026-12-16T09:05:07Z\" level=info msg=\"Init chain success\"\n");
  EXPECT_EQ(FormatLine(fixedTime(3600), Level::Info, "started", {}),
            "time=\"2026-12-16T10:05:07+01:00\" level=info msg=started\n");
  // An empty message leaves out the msg key entirely.
  EXPECT_EQ(FormatLine(fixedTime(), Level::Error, "", {{"k", "v"}}),
            "time=\"2026-12-16T09:05:07Z\" level=error k=v\n");
}

// Warn is the one level whose written name differs from its enumerator: it appears as warning.
TEST(FormatLine, LevelNames) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Panic, "panic"}, {Level::Fatal, "fatal"}, {Level::Error, "error"},
      {Level::Warn, "warning"}, {Level::Info, "info"},  {Level::Debug, "debug"},
      {Level::Trace, "trace"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(LevelName(level), name);
    EXPECT_EQ(FormatLine(fixedTime(), level, "m", {}),
              std::string("time=\"2026-12-16T09:05:07Z\" level=") + name + " msg=m\n");
  }
}

// Letters, digits and - . _ / @ ^ + stay bare; a blank, =, colon, comma, bracket, quote, control
// byte or non-ASCII letter puts the whole value in quotes. An invalid byte is kept visible as
// \xff.
TEST(FormatLine, QuotesValuesOutsideThePlainSet) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"-1.5", "-1.5"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"a:b", "\"a:b\""},
      {"a,b", "\"a,b\""},
      {"[1 2]", "\"[1 2]\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nbreak\t", R"("line\nbreak\t")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(fixedTime(), Level::Info, "", {{"k", c.value}}),
              "time=\"2026-12-16T09:05:07Z\" level=info k=" + c.written + "\n")
        << c.value;
    // The same text as a message must follow the same quoting rule. Only the empty case differs: a
    // field keeps its key with nothing after the equals sign, a message loses its key.
    EXPECT_EQ(FormatLine(fixedTime(), Level::Info, c.value, {}),
              "time=\"2026-12-16T09:05:07Z\" level=info" +
                  (c.value.empty() ? "" : " msg=" + c.written) + "\n")
        << c.value;
  }
}

TEST(FormatLine, FieldsSortedAndFixedKeysMovedAside) {
  const Fields fields = {{"b", "1"},          {"a", "2"},          {"Zeta", "3"},
                         {"msg", "shadow"},   {"time", "t0"},      {"level", "l0"},
                         {"fields.x", "4"},   {"g", "5"}};
  EXPECT_EQ(FormatLine(fixedTime(), Level::Debug, "hello", fields),
            "time=\"2026-12-16T09:05:07Z\" level=debug msg=hello Zeta=3 a=2 b=1 fields.level=l0 "
            "fields.msg=shadow fields.time=t0 fields.x=4 g=5\n");
}

// With x, 1, 2, y only the pair 1 and 2 is parted, giving x1 2y. An Error counts as a non-text
// value, so a blank follows boom, while std::string and std::string_view both count as text.
TEST(JoinArgs, BlankOnlyBetweenTwoNonTextValues) {
  const struct {
    Args args;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"a", "b"}, "ab"},
      {{1, 2}, "1 2"},
      {{"x", 1, 2, "y"}, "x1 2y"},
      {{1, "x", 2}, "1x2"},
      {{true, 2.5, int64_t{-3}}, "true 2.5 -3"},
      {{norvask::Error("boom"), 7}, "boom 7"},
      {{std::string("s"), std::string_view("v")}, "sv"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinArgs(c.args), c.want);
}

TEST_F(LogTest, LevelFilterAndOperations) {
  Logger logger;
  const fs::path file = OpenInto(logger, "node.log");
  Entry e(logger);
  // A new logger starts at info, so this line is dropped without any SetLevel call.
  e.Debug("dropped");
  e.Info("height ", 5);
  e.Warnf("slow {} of {}", "commit", 3);
  // Two numbers are joined by the JoinArgs rule, hence the blank in the expected message.
  e.Error(1, 2);
  logger.SetLevel(Level::Debug);
  e.Debug("kept");
  // Trace ranks below debug, so it stays filtered even after the level was lowered.
  e.Tracef("dropped");
  EXPECT_EQ(linesWithoutTime(readFile(file)),
            (std::vector<std::string>{"level=info msg=\"height 5\"",
                                      "level=warning msg=\"slow commit of 3\"",
                                      "level=error msg=\"1 2\"", "level=debug msg=kept"}));
  EXPECT_EQ(Stderr(), "");
}

TEST_F(LogTest, EntriesCarryFields) {
  Logger logger;
  const fs::path file = OpenInto(logger, "node.log");
  const Entry base = Entry(logger).WithField("module", "abci");
  // WithFields works on a copy: consensus replaces abci for this entry only, and the later entries
  // made from base still carry abci.
  base.WithFields({{"height", "7"}, {"module", "consensus"}}).Info("block");
  base.WithField("err", norvask::Error("no such schema")).Errorf("commit failed");
  base.Info("plain");
  EXPECT_EQ(linesWithoutTime(readFile(file)),
            (std::vector<std::string>{"level=info msg=block height=7 module=consensus",
                                      "level=error msg=\"commit failed\" err=\"no such schema\" "
                                      "module=abci",
                                      "level=info msg=plain module=abci"}));
}

TEST_F(LogTest, PanicWritesThenRaises) {
  Logger logger;
  const fs::path file = OpenInto(logger, "node.log");
  try {
    Entry(logger).Panicf("state save failed: {}", "disk full");
    // Reached only when Panicf returns, which it must not do.
    ADD_FAILURE() << "no PanicFault raised";
  } catch (const PanicFault& f) {
    EXPECT_EQ(f.message, "state save failed: disk full");
  }
  EXPECT_EQ(linesWithoutTime(readFile(file)),
            std::vector<std::string>{"level=panic msg=\"state save failed: disk full\""});
  // An entry that ends a task goes to standard error too, whatever the outputs.
  EXPECT_EQ(Stderr(), readFile(file));
}

TEST_F(LogTest, FatalWritesThenExitsWithOne) {
  // Named before the death test so that the child process, which writes the file, and the parent,
  // which reads it afterwards, agree on the path.
  const fs::path file = dir_ / "fatal.log";
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetOutputs(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), false);
        Entry(logger).Fatalf("failed to init log: err={}", "bad");
      },
      // Also on standard error: an operator who started the node by hand sees why it stopped.
      ::testing::ExitedWithCode(1), "level=fatal msg=\"failed to init log: err=bad\"\n");
  EXPECT_EQ(linesWithoutTime(readFile(file)),
            std::vector<std::string>{"level=fatal msg=\"failed to init log: err=bad\""});
}

TEST_F(LogTest, FailedWriteIsReportedAndLoggingGoesOn) {
  Logger logger;
  const fs::path file = dir_ / "readonly.log";
  // The file has to exist first, because the open below has no O_CREAT.
  writeFile(file, "");
  // A descriptor open for reading only: every write fails with EBADF.
  logger.SetOutputs(::open(file.c_str(), O_RDONLY), true, file.string());
  Entry(logger).Info("first");
  Entry(logger).Info("second");
  // The report names the path given to SetOutputs. It is expected twice, since each of the two
  // entries fails on its own and the first failure does not silence the second.
  const std::string report = "Failed to write to log, write " + file.string() +
                             ": bad file descriptor\n";
  // The line stops at the failing output: it never reaches standard error.
  EXPECT_EQ(Stderr(), report + report);

  // The same logger works again as soon as it is given a good descriptor; earlier failures leave
  // no lasting state.
  const fs::path good = OpenInto(logger, "good.log");
  Entry(logger).Info("third");
  EXPECT_EQ(linesWithoutTime(readFile(good)), std::vector<std::string>{"level=info msg=third"});
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  Logger logger;
  const fs::path file = OpenInto(logger, "node.log");
  constexpr int kThreads = 4, kLines = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the logger and
    // payload are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Entry(logger).WithField("thread", t).Info(payload);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = linesWithoutTime(readFile(file));
  // 4 threads of 200 lines give 800; a lost line or a stray newline would change the count.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("level=info msg=" + payload + " thread=", 0), 0u) << line;
    // Equal lengths hold because the thread number is one digit, so kThreads must not go beyond
    // 10. The payload is all plain letters and adds no quotes.
    EXPECT_EQ(line.size(), std::string("level=info msg= thread=0").size() + payload.size());
  }
}

// The console logger needs no set-up here: its lines land in the redirected standard error, and
// debug is filtered out.
TEST_F(LogTest, ConsoleWritesToStderrAtInfo) {
  Entry(Console()).Debug("dropped");
  Entry(Console()).WithField("id", "doc-1").Info("fetch");
  EXPECT_EQ(linesWithoutTime(Stderr()), std::vector<std::string>{"level=info msg=fetch id=doc-1"});
}

using InitTest = LogTest;

// Case is ignored but blanks are not trimmed: the next test has "warn " refused.
TEST_F(InitTest, LevelNamesIgnoreCase) {
  const std::pair<const char*, Level> cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"WARNING", Level::Warn},
      {"INFO", Level::Info},   {"debug", Level::Debug}, {"tRaCe", Level::Trace},
  };
  for (const auto& [name, level] : cases) {
    auto got = ParseLevel(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, level) << name;
  }
}

TEST_F(InitTest, RejectedLevelIsQuotedAndLoggerUnchanged) {
  for (const char* bad : {"xyz", "", "information", "warn "}) {
    const Status s = Init({bad, (dir_ / "node.log").string()});
    ASSERT_FALSE(s.has_value()) << bad;
    // The rejected name is quoted in the error, so an empty name or a trailing blank stays visible
    // to the reader.
    EXPECT_EQ(s.error().Message(), std::string("not a valid logrus Level: ") + GoQuote(bad));
  }
  // The level is checked before the file is opened, so a bad level leaves no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "node.log"));
  EXPECT_EQ(Process().GetLevel(), Level::Info);
  Info("still on stderr");
  EXPECT_EQ(linesWithoutTime(Stderr()),
            std::vector<std::string>{"level=info msg=\"still on stderr\""});
}

TEST_F(InitTest, InfoWritesOnlyToTheFile) {
  const fs::path file = dir_ / "node.log";
  // The mask is fixed so that the expected mode does not depend on the environment, and it is put
  // back right after Init, before an assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  const Status s = Init({"INFO", file.string()});
  ::umask(old_mask);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(Process().GetLevel(), Level::Info);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
  Debug("dropped");
  Infof("Init chain success");
  WithField("height", 5).Info("committed");
  EXPECT_EQ(linesWithoutTime(readFile(file)),
            (std::vector<std::string>{"level=info msg=\"Init chain success\"",
                                      "level=info msg=committed height=5"}));
  EXPECT_EQ(Stderr(), "");
}

TEST_F(InitTest, WarnAndWarningBothGiveWarn) {
  for (const char* name : {"warn", "warning"}) {
    const fs::path file = dir_ / (std::string(name) + ".log");
    ASSERT_TRUE(Init({name, file.string()}).has_value()) << name;
    EXPECT_EQ(Process().GetLevel(), Level::Warn);
    // Info lies below both spellings of the level, so the file ends up with the warning alone.
    Info("dropped");
    Warnf("disk {}% full", 90);
    EXPECT_EQ(linesWithoutTime(readFile(file)),
              std::vector<std::string>{"level=warning msg=\"disk 90% full\""});
  }
}

TEST_F(InitTest, DebugAndTraceAlsoWriteToStderr) {
  for (const char* name : {"debug", "trace"}) {
    const fs::path file = dir_ / (std::string(name) + ".log");
    ASSERT_TRUE(Init({name, file.string()}).has_value()) << name;
    // Debug is used in both rounds because a debug line passes at debug as well as at trace.
    Debugf("BeginBlock {}", 3);
    const std::string written = readFile(file);
    EXPECT_EQ(linesWithoutTime(written),
              std::vector<std::string>{"level=debug msg=\"BeginBlock 3\""});
    // Standard error collects the lines of both rounds while each round has a new file, so only
    // its tail is compared.
    EXPECT_EQ(Stderr().substr(Stderr().size() - written.size()), written);
  }
  EXPECT_EQ(linesWithoutTime(Stderr()).size(), 2u);
}

TEST_F(InitTest, ExistingFileIsAppendedTo) {
  const fs::path file = dir_ / "node.log";
  writeFile(file, "earlier line\n");
  ASSERT_TRUE(Init({"info", file.string()}).has_value());
  Info("restarted");
  const std::string content = readFile(file);
  ASSERT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  // 13 is the length of the earlier line with its newline. That line has no time and would fail
  // the helper's checks.
  EXPECT_EQ(linesWithoutTime(content.substr(13)),
            std::vector<std::string>{"level=info msg=restarted"});
}

TEST_F(InitTest, PathExpandsEnvironment) {
  setenv("NV_LOG_TEST_DIR", dir_.c_str(), 1);
  const Status s = Init({"info", "${NV_LOG_TEST_DIR}/node.log"});
  // The variable can go before the first line is written, because the path was expanded inside
  // Init.
  unsetenv("NV_LOG_TEST_DIR");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Info("x");
  EXPECT_EQ(linesWithoutTime(readFile(dir_ / "node.log")),
            std::vector<std::string>{"level=info msg=x"});
}

TEST_F(InitTest, MissingDirectoryFails) {
  const fs::path file = dir_ / "absent" / "node.log";
  // Debug is asked for on purpose: if a failed Init still applied its level, the checks below
  // would see debug instead of info.
  const Status s = Init({"debug", file.string()});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "open " + file.string() + ": no such file or directory");
  // Init creates the log file but not the folders above it.
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  // The process logger is still the standard-error one at info.
  EXPECT_EQ(Process().GetLevel(), Level::Info);
  Debug("dropped");
  Info("kept");
  EXPECT_EQ(linesWithoutTime(Stderr()), std::vector<std::string>{"level=info msg=kept"});
}

// An existing folder fails at the open, and the error has the same form as for a missing one:
// open, the path, then the system's reason in lower case.
TEST_F(InitTest, DirectoryAsFileFails) {
  const Status s = Init({"info", dir_.string()});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "open " + dir_.string() + ": is a directory");
}

class TMLoggerTest : public LogTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because OpenInto places the file in the folder it creates.
    LogTest::SetUp();
    file_ = OpenInto(logger_, "node.log");
  }
  std::vector<std::string> Lines() { return linesWithoutTime(readFile(file_)); }

  Logger logger_;
  fs::path file_;
};

// The list alternates key and value. Fields come out sorted, so conn precedes err although it was
// passed second.
TEST_F(TMLoggerTest, PairsBecomeFields) {
  TMLogger tm(logger_);
  tm.Info("Committed state", {"height", 5});
  tm.Error("Connection error", {"err", norvask::Error("EOF"), "conn", 2});
  tm.Debug("dropped at info", {"k", "v"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=info msg=\"Committed state\" height=5",
                         "level=error msg=\"Connection error\" conn=2 err=EOF"}));
}

TEST_F(TMLoggerTest, OddListDropsEveryField) {
  const TMLogger tm = TMLogger(logger_).With({"module", "abci-server"});
  // Three items cannot form pairs, and the entry loses the adapter's own module field along with
  // them. The next entry has module again, so the adapter itself is unchanged.
  tm.Info("odd", {"a", "b", "c"});
  tm.Info("even");
  // With of an odd list yields an adapter without fields.
  tm.With({"x"}).Info("reset", {"y", 1});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"level=info msg=odd",
                                               "level=info msg=even module=abci-server",
                                               "level=info msg=reset y=1"}));
}

TEST_F(TMLoggerTest, PairsOverrideOwnFieldsWhichStayUnchanged) {
  const TMLogger tm = TMLogger(logger_).With({"module", "abci", "k", 1});
  // Later pairs win: k is 1 in the adapter, then 2, then 3, and 3 is written. The number 4 used as
  // a key becomes the text 4.
  tm.Info("m", {"k", 2, "k", 3, 4, true});
  tm.Info("m");
  // With returns a new adapter, so k=9 shows in the child's line and the parent's next line still
  // has k=1.
  const TMLogger child = tm.With({"k", 9});
  child.Info("child");
  tm.Info("parent");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"level=info msg=m 4=true k=3 module=abci",
                                               "level=info msg=m k=1 module=abci",
                                               "level=info msg=child k=9 module=abci",
                                               "level=info msg=parent k=1 module=abci"}));
}

TEST_F(TMLoggerTest, ConvertsFieldsWithoutLogging) {
  const TMLogger plain(logger_);
  EXPECT_EQ(plain.convKVs2LogFields({}), Fields{});
  EXPECT_EQ(plain.convKVs2LogFields({"a"}), Fields{});
  const TMLogger own(logger_, Fields{{"m", "x"}});
  EXPECT_EQ(own.convKVs2LogFields({"a", 1}), (Fields{{"a", "1"}, {"m", "x"}}));
  // An odd list gives no fields at all, not even the adapter's own m.
  EXPECT_EQ(own.convKVs2LogFields({"a", 1, "b"}), Fields{});
}

// The process logger writes to standard error by default, which the fixture has redirected. The
// address is quoted because of its colons.
TEST_F(LogTest, GetTMLoggerWritesThroughProcessLogger) {
  GetTMLogger().Info("ABCI server started", {"addr", "tcp://0.0.0.0:26658"});
  EXPECT_EQ(linesWithoutTime(Stderr()),
            std::vector<std::string>{
                "level=info msg=\"ABCI server started\" addr=\"tcp://0.0.0.0:26658\""});
}

}  // namespace
}  // namespace norvask::log

namespace norvask::log {
namespace {

// Fatal ranks below panic, so at this level its line is filtered and the child prints nothing, yet
// it must still exit with 1.
TEST(LogEffects, PanicAndFatalTakeEffectWhateverTheLevel) {
  EXPECT_EXIT(
      {
        Logger l;
        l.SetLevel(Level::Panic);
        Entry(l).Fatalf("stop {}", 1);
      },
      ::testing::ExitedWithCode(1), "^$");
  Logger l;
  l.SetLevel(Level::Panic);
  l.SetOutputs(-1, false);
  EXPECT_THROW(Entry(l).Panicf("boom {}", 2), PanicFault);
}

// After a rotation moved the files away, reopening goes on in new files at the same paths;
// lines written while the switch happens land whole in one file or the other, none lost.
TEST_F(LogTest, ReopenedFilesTakeOverWithoutSplittingALine) {
  const fs::path access = dir_ / "access.log";
  const fs::path process = dir_ / "app.log";
  auto file = LogFile::Open(access.string());
  ASSERT_TRUE(file) << file.error().Message();
  Logger logger;
  auto fd = OpenForAppend(process.string());
  ASSERT_TRUE(fd);
  // Giving the path through SetOutputFile is what lets Reopen open the same name again later.
  logger.SetOutputFile(*fd, false, process.string());

  // Writers go on until well after the switch; each writes lines to both files.
  constexpr int kWriters = 4;
  // Counts rounds, not lines: it goes up by one after a line has gone to each of the two files.
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string text = "w" + std::to_string(w) + "-" + std::to_string(i) +
                                 std::string(100, 'x');
        // LogFile takes the text as it is, so the newline is added here; the logger ends its own
        // lines.
        EXPECT_EQ((*file)->Write(text + "\n"), 0);
        logger.Write(Level::Info, text, {});
        written.fetch_add(1);
      }
    });
  }
  auto waitFor = [&](int n) {
    while (written.load() < n) std::this_thread::yield();
  };
  // Makes sure the files hold lines before they are moved away.
  waitFor(200);
  // A rename does not affect open descriptors, so until the Reopen calls below the writers go on
  // filling the moved files.
  fs::rename(access, dir_ / "access.log.1");
  fs::rename(process, dir_ / "app.log.1");
  ASSERT_TRUE((*file)->Reopen());
  ASSERT_TRUE(logger.Reopen());
  // At most one round per writer can have been under way during the switch, so 200 further rounds
  // surely reach the new files.
  waitFor(written.load() + 200);
  stop = true;
  for (auto& t : writers) t.join();
  // Read only after the joins, when no writer can raise the count any more.
  const int kTotal = written.load();

  for (const auto& [now, old] : {std::pair{access, dir_ / "access.log.1"},
                                 std::pair{process, dir_ / "app.log.1"}}) {
    // Old and new file together must hold one line per round, wherever the switch fell.
    const std::string both = readFile(old) + readFile(now);
    int lines = 0;
    std::istringstream in(both);
    for (std::string line; std::getline(in, line); ++lines) {
      // Each text ends in a run of 100 x, so a line that lost part of the run, or had another
      // written into it, fails this search.
      EXPECT_NE(line.find(std::string(100, 'x')), std::string::npos) << line;
    }
    EXPECT_EQ(lines, kTotal) << now;
    EXPECT_FALSE(readFile(now).empty()) << now;  // the writing went on in the new file
  }
  // A logger whose output was not opened by path has nothing to reopen.
  Logger plain;
  // A duplicate is passed so that the logger gets a descriptor of its own, apart from the
  // process's standard error.
  plain.SetOutputs(::dup(STDERR_FILENO), false);
  EXPECT_TRUE(plain.Reopen());
}

}  // namespace
}  // namespace norvask::log
