/*
 * Checks the JSON envelope that API answers are wrapped in, from the code table through the
 * encoders to the writers that send it. The encoder cases compare exact strings, so field order,
 * escaping and the presence of "tx" and "data" are all pinned. The writer cases run against an
 * Exchange, whose context takes the call and whose response shows the status, headers and body
 * that came out. Writers also leave the numeric code in the context under kCodeKey, which
 * storedCode reads back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>

#include "api/code.h"
#include "api/response.h"
#include "http_test_util.h"

namespace norvask::api {
namespace {

using testing::Exchange;
using ::testing::HasSubstr;
using testing::ProcessLogCapture;

// Two sentinels tell the failures apart: 99999 means nothing was stored, 88888 that the value has
// another type. The pointer form of any_cast yields null on a mismatch instead of throwing, and it
// needs the exact type, so a code stored as a plain int would read as 88888.
uint32_t storedCode(const http::Context& c) {
  const std::any* v = c.Get(response::kCodeKey);
  if (v == nullptr) return 99999;
  const auto* u = std::any_cast<uint32_t>(v);
  return u ? *u : 88888;
}

TEST(CodeTest, TableTextsAndUnknownCode) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {{0, "ok"},
                                                               {400, "BadRequest"},
                                                               {500, "InternalError"},
                                                               {501, "EncodingErr"},
                                                               {502, "BadNonce"},
                                                               {503, "Unauthorized"},
                                                               {504, "UnknownError"},
                                                               {505, "SchemaNotExist"},
                                                               {418, "code not exist"},
                                                               {1, "code not exist"}};
  // The last two codes, 418 and 1, have no entry of their own and must give the fallback text; the
  // streamed code names the failing row.
  for (const auto& [c, text] : cases) EXPECT_EQ(code::GetStatusInfo(c), text) << c;
}

TEST(EnvelopeTest, EncodedShapes) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {response::EncodeResponse(0, "ok", "", std::nullopt), R"({"code":0,"message":"ok"})"},
      // The hash is upper-case hex, two digits per byte, no separator.
      {response::EncodeResponse(0, "ok", std::string("\x0A\xFF", 2), std::nullopt),
       R"({"code":0,"message":"ok","tx":"0AFF"})"},
      // A present value that is null is written; an absent one is not.
      {response::EncodeResponse(0, "ok", "", "null"), R"({"code":0,"message":"ok","data":null})"},
      {response::EncodeResponse(505, "a<b", "", std::nullopt),
       R"({"code":505,"message":"a\u003cb"})"},
      // The raw envelope always has "tx"; its data is embedded compact, escaped.
      {*response::EncodeResponseRaw(0, "ok", "", ""), R"({"code":0,"message":"ok","tx":""})"},
      {*response::EncodeResponseRaw(0, "ok", "", " { \"a\" : [1, 2.50, \"x <y>\"] } "),
       R"({"code":0,"message":"ok","tx":"","data":{"a":[1,2.50,"x \u003cy\u003e"]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // Malformed data gives no value, so it is tested apart from the table, whose raw rows are
  // dereferenced while the array is being built.
  EXPECT_FALSE(response::EncodeResponseRaw(0, "ok", "", "{not json").has_value());
}

TEST(EnvelopeTest, WritersAnswerStoreTheCodeAndLogErrors) {
  // The capture must exist before the first Error call, since its text is read once after all
  // three blocks.
  ProcessLogCapture log;
  {
    Exchange ex;
    // An empty message is filled from the code table. The failure shows only in the body's code;
    // the HTTP status stays 200.
    response::Error(*ex.ctx, 505, "");
    EXPECT_EQ(ex.res.status, 200);
    EXPECT_EQ(ex.res.body, R"({"code":505,"message":"SchemaNotExist"})");
    EXPECT_EQ(ex.res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(storedCode(*ex.ctx), 505u);
  }
  {
    Exchange ex;
    response::Error(*ex.ctx, 500, "boom");  // a message given is kept
    EXPECT_EQ(ex.res.body, R"({"code":500,"message":"boom"})");
  }
  {
    Exchange ex;
    response::Error(*ex.ctx, 418, "");
    EXPECT_EQ(ex.res.body, R"({"code":418,"message":"code not exist"})");
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("level=error msg=\"response error: SchemaNotExist\" code=505"));
  EXPECT_THAT(text, HasSubstr("msg=\"response error: boom\" code=500"));

  Exchange ok;
  response::TxOK(*ok.ctx, "", std::nullopt);  // no hash: no "tx"
  EXPECT_EQ(ok.res.body, R"({"code":0,"message":"ok"})");
  EXPECT_EQ(storedCode(*ok.ctx), 0u);

  Exchange raw;
  // Empty raw data drops "data" but keeps an empty "tx", unlike TxOK above.
  response::OKRaw(*raw.ctx, "");
  EXPECT_EQ(raw.res.body, R"({"code":0,"message":"ok","tx":""})");
}

TEST(EnvelopeTest, ErrorAfterABindingFailureKeepsTheCommittedStatus) {
  Exchange ex;
  ex.ctx->Status(400);
  // Sending the header fixes the status at 400, so Error can only add the body; without this step
  // the case would not cover a committed response.
  ex.ctx->WriteHeaderNow();
  response::Error(*ex.ctx, 400, "invalid argument: EOF");
  EXPECT_EQ(ex.res.status, 400);
  EXPECT_EQ(ex.res.body, R"({"code":400,"message":"invalid argument: EOF"})");
}

TEST(EnvelopeTest, RawDataThatIsNotJSONRaisesAFaultAndWritesNothing) {
  Exchange ex;
  EXPECT_THROW(response::OKRaw(*ex.ctx, "not json"), http::Fault);
  EXPECT_FALSE(ex.ctx->Written());
  EXPECT_TRUE(ex.res.body.empty());
  // No code is stored either, so a rejected payload leaves no trace of success in the context.
  EXPECT_EQ(ex.ctx->Get(response::kCodeKey), nullptr);
}

}  // namespace
}  // namespace norvask::api
