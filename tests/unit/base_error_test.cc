#include "base/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace norvask {
namespace {

TEST(Error, PlainErrorHasOnlyItsMessage) {
  const Error e("config parse error");
  EXPECT_EQ(e.Message(), "config parse error");
  EXPECT_TRUE(e.Stack().empty());
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_EQ(e.Detailed(), "config parse error");
  EXPECT_EQ(fmt::format("{}", e), "config parse error");
  EXPECT_EQ(fmt::format("{:+}", e), "config parse error");
}

TEST(Error, WrapKeepsCauseButShowsOwnMessage) {
  const Error wrapped = Error::Wrap("open store: io error", Error("io error"));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "io error");
  EXPECT_EQ(fmt::format("{}", wrapped), "open store: io error");
  // Copies share the cause and stay usable after the original is gone.
  Error copy = wrapped;
  { const Error tmp = std::move(copy); EXPECT_EQ(tmp.Cause()->Message(), "io error"); }
  EXPECT_EQ(wrapped.Cause()->Message(), "io error");
}

TEST(Error, WithStackShowsStackOnlyInDetailedForm) {
  const Error e = Error::WithStack("state save failed");
  EXPECT_EQ(e.Message(), "state save failed");
  ASSERT_FALSE(e.Stack().empty());
  EXPECT_EQ(e.Detailed(), "state save failed\n" + e.Stack());
  EXPECT_EQ(fmt::format("{}", e), "state save failed");
  EXPECT_EQ(fmt::format("{:+}", e), e.Detailed());
  // Every frame is a function line followed by a tab-indented location line.
  EXPECT_NE(e.Stack().find("\n\t"), std::string::npos);
}

TEST(Error, ErrTextRendersAbsentErrorAsNil) {
  EXPECT_EQ(ErrText(std::optional<Error>()), "<nil>");
  EXPECT_EQ(ErrText(std::optional<Error>(Error("boom"))), "boom");
  EXPECT_EQ(ErrText(Status()), "<nil>");
  EXPECT_EQ(ErrText(Status(Fail("boom"))), "boom");
}

}  // namespace
}  // namespace norvask
