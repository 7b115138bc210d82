#include "base/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace norvask {
namespace {

void ignoreSignal(int) {}

// Reads `fd` to its end.
std::string drain(int fd) {
  std::string out;
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A text far larger than a pipe holds goes out whole through short writes and writes that a
// signal interrupts (a handler installed without SA_RESTART makes a blocked write fail with
// EINTR or return short).
TEST(WriteAll, WritesEverythingThroughShortAndInterruptedWrites) {
  struct sigaction sa {}, old {};
  sa.sa_handler = ignoreSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

  int result = -1;
  std::thread writer([&] {
    result = WriteAll(fds[1], text);
    ::close(fds[1]);
  });
  // The writer blocks on the full pipe; each signal ends one blocked write.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  const std::string got = drain(fds[0]);
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST(WriteAll, ReportsTheErrnoOfAFailedWrite) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);

  // A pipe whose reader is gone: EPIPE (with SIGPIPE ignored, as the node ignores it).
  struct sigaction sa {}, old {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(WriteAll(fds[1], "line\n"), EPIPE);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);

  // Nothing to write succeeds without a call, whatever the descriptor.
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

}  // namespace
}  // namespace norvask
