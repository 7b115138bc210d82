/*
 * Checks how JSON request bodies become typed records, and how those records become transaction
 * text. The binding tests pass literal JSON to a Bind function and look at either the record or
 * the error message. The envelope test goes one step further: it hands bound records and a creator
 * to makeTxBody and compares the text it returns. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "api/binding.h"
#include "api/handler.h"

namespace norvask::api {
namespace {

// Builds the message for one missing field, with no newline at its end, so cases with several
// missing fields join the lines themselves. It names the record's member, such as DocData, and not
// the JSON key doc_data.
std::string line(std::string_view record, std::string_view field) {
  return "Key: '" + std::string(record) + "." + std::string(field) +
         "' Error:Field validation for '" + std::string(field) + "' failed on the 'required' tag";
}

// A template because the Bind functions return results of different record types. A body that
// binds gives "<bound>", so a case that should have failed shows up as a plain mismatch instead of
// reading an error that is not there.
template <class R>
std::string bindError(Result<R> r) {
  return r ? "<bound>" : r.error().Message();
}

TEST(BindingTest, MessagesOfEachRecord) {
  // The binding runs while the table is being built, so `got` already holds the final message when
  // the loop compares it.
  struct Case {
    std::string got, want;
  } cases[] = {
      // Missing fields: one line each, in field order.
      {bindError(BindCreateSchemaBody("{}")),
       line("CreateSchemaBody", "SchemaName") + "\n" + line("CreateSchemaBody", "Data")},
      {bindError(BindCreateSchemaBody(R"({"data":{}})")), line("CreateSchemaBody", "SchemaName")},
      {bindError(BindCreateSchemaBody("null")),
       line("CreateSchemaBody", "SchemaName") + "\n" + line("CreateSchemaBody", "Data")},
      {bindError(BindPutDocBody(R"({"schema_name":"s"})")), line("PutDocBody", "DocData")},
      {bindError(
           BindUpdateValidatorBody(R"({"validator_pub_key":"k","seq":0,"signature":"AQ=="})")),
       line("UpdateValidatorBody", "SequenceID")},
      {bindError(BindUpdateValidatorBody(R"({"signature":null})")),
       line("UpdateValidatorBody", "ValidatorPubKey") + "\n" +
           line("UpdateValidatorBody", "SequenceID") + "\n" +
           line("UpdateValidatorBody", "Signature")},
      // Not JSON at all, nothing at all, and values of the wrong kind.
      {bindError(BindPutDocBody("")), "EOF"},
      {bindError(BindPutDocBody("  \n")), "EOF"},
      {bindError(BindCreateSchemaBody(R"({"schema_name":5,"data":1})")),
       "json: cannot unmarshal number into Go struct field CreateSchemaBody.schema_name of type "
       "string"},
      {bindError(BindCreateSchemaBody("[1]")),
       "json: cannot unmarshal array into Go value of type handler.CreateSchemaBody"},
      {bindError(
           BindUpdateValidatorBody(R"({"validator_pub_key":"k","seq":"1","signature":"AQ=="})")),
       "json: cannot unmarshal string into Go struct field UpdateValidatorBody.seq of type int64"},
      {bindError(BindUpdateValidatorBody(R"({"validator_pub_key":"k","seq":1,"signature":"*"})")),
       "json: cannot decode base64 of Go struct field UpdateValidatorBody.signature: illegal "
       "base64 data at input byte 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // Only the start is compared, which leaves the parser free to word the rest of a syntax error.
  EXPECT_TRUE(bindError(BindPutDocBody("{x")).starts_with("json: syntax error"));
}

// Numbers beyond 64 bits are valid JSON: a document keeps them as written, for the ledger to
// read by its schema; a typed field refuses them.
TEST(BindingTest, NumbersBeyond64Bits) {
  // 100000000000000000000 is above the int64 limit of 9223372036854775807, and -1e400 is outside
  // the range of a double, so neither number would survive being parsed into a native type.
  auto doc = BindPutDocBody(
      R"({"schema_name":"s","doc_data":{"d":100000000000000000000,"e":-1e400}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->DocData, R"({"d":100000000000000000000,"e":-1e400})");
  const std::string refused = bindError(BindUpdateValidatorBody(
      R"({"validator_pub_key":"k","seq":100000000000000000000,"signature":"AQ=="})"));
  // The message quotes the number itself, unlike the wrong-kind messages above, which name only
  // the JSON kind.
  EXPECT_EQ(refused,
            "json: cannot unmarshal number 100000000000000000000 into Go struct field "
            "UpdateValidatorBody.seq of type int64");
}

TEST(BindingTest, WhatPassesTheRequiredRules) {
  // null is a present raw value; a missing schema name of a document is the ledger's business;
  // a power of 0 is allowed; an empty signature is present.
  auto schema = BindCreateSchemaBody(R"({"schema_name":"s","data":null})");
  ASSERT_TRUE(schema.has_value());
  // The raw text of the value is kept, so a literal null is four characters long and differs from
  // a missing key.
  EXPECT_EQ(schema->Data, "null");
  auto doc = BindPutDocBody(R"({"doc_data":{"id":1}})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->SchemaName, "");
  auto v = BindUpdateValidatorBody(
      R"({"validator_pub_key":"k","validator_power":0,"seq":7,"signature":""})");
  ASSERT_TRUE(v.has_value());
  // Zero would be refused here: the required rule takes a sequence of 0 as missing, as the first
  // test shows.
  EXPECT_EQ(v->SequenceID, 7);
  // The signature is an optional value, which lets an empty string count as given while null or a
  // missing key does not.
  ASSERT_TRUE(v->Signature.has_value());
  EXPECT_EQ(*v->Signature, "");
  // Keys match without regard to case; unknown keys are ignored.
  auto folded = BindCreateSchemaBody(R"({"Schema_Name":"s","DATA":[1],"other":1})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->SchemaName, "s");
  EXPECT_EQ(folded->Data, "[1]");
}

TEST(MakeTxBodyTest, Envelopes) {
  auto schema = BindCreateSchemaBody(R"({"schema_name":"s<1>","data": { "type" : "record" }})");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(*makeTxBody("alice&bob", *schema),
            R"({"type":"schema","creator":"alice\u0026bob","body":)"
            R"({"schema_name":"s\u003c1\u003e","data":{"type":"record"}}})");

  auto doc = BindPutDocBody(R"({"doc_data":{"name":"a<b", "n": 1.50}})");
  ASSERT_TRUE(doc.has_value());
  // The number stays 1.50 with its trailing zero, because raw data is compacted as text and not
  // parsed and printed again.
  EXPECT_EQ(*makeTxBody("", *doc),
            R"({"type":"doc","creator":"","body":{"schema_name":"","doc_data":)"
            R"({"name":"a\u003cb","n":1.50}}})");

  auto v = BindUpdateValidatorBody(
      R"({"validator_pub_key":"k","validator_power":-3,"seq":9,"signature":"AQID"})");
  ASSERT_TRUE(v.has_value());
  // "AQID" is the base64 of the bytes 1, 2, 3, and the envelope carries the same text that came
  // in. The negative power passes through unchanged.
  EXPECT_EQ(*makeTxBody("admin", *v),
            R"({"type":"validator","creator":"admin","body":{"validator_pub_key":"k",)"
            R"("validator_power":-3,"seq":9,"signature":"AQID"}})");
  // An empty signature must still be written as a key with an empty string. Leaving the key out
  // would change the transaction's text.
  v->Signature = "";
  EXPECT_NE(makeTxBody("admin", *v)->find(R"("signature":"")"), std::string::npos);
}

}  // namespace
}  // namespace norvask::api
