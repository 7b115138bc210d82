/*
 * Pins down the protobuf schema as seen at run time: names, file names, field numbers and types
 * looked up by string in the process-wide generated pool. The first test registers the descriptors
 * and then walks from a message to its fields and enum types. The second needs no lookup, as it
 * works on the generated classes directly.
 */
#include "norvaskpb/norvaskpb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "document.pb.h"
#include "index.pb.h"

namespace norvask::norvaskpb {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

TEST(Norvaskpb, RegistryResolvesTheNodeMessages) {
  RegisterDescriptors();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* tx = pool->FindMessageTypeByName("norvaskpb.Tx");
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->file()->name(), "tx.proto");
  EXPECT_EQ(tx->file()->options().go_package(), "x/types/norvaskpb");
  // Stops the test on a mismatch, so the indexing below stays in range. field(i) goes by position
  // inside the oneof while number() is the wire tag, hence position 0 has number 2.
  ASSERT_EQ(tx->oneof_decl_count(), 1);
  const auto* cmd = tx->oneof_decl(0);
  EXPECT_EQ(cmd->name(), "cmd");
  ASSERT_EQ(cmd->field_count(), 3);
  EXPECT_EQ(cmd->field(0)->name(), "create_schema");
  EXPECT_EQ(cmd->field(0)->number(), 2);
  EXPECT_EQ(cmd->field(1)->name(), "update_doc");
  EXPECT_EQ(cmd->field(1)->number(), 3);
  EXPECT_EQ(cmd->field(2)->name(), "update_validator");
  EXPECT_EQ(cmd->field(2)->number(), 4);

  const auto* create = pool->FindMessageTypeByName("norvaskpb.CmdCreateSchema");
  ASSERT_NE(create, nullptr);
  const auto* type = create->FindFieldByName("schema_type");
  ASSERT_EQ(type->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(type->enum_type()->full_name(), "norvaskpb.SchemaType");
  EXPECT_EQ(type->enum_type()->file()->name(), "schema.proto");

  for (const char* name :
       {"norvaskpb.Schema", "norvaskpb.QueryRequest", "norvaskpb.QueryOrderCondition",
        "norvaskpb.QueryResponse", "norvaskpb.MagnetDoc", "norvaskpb.LibGenDoc",
        "norvaskpb.SCIDoc", "norvaskpb.MagnetDocIndex", "norvaskpb.LibGenDocIndex",
        "norvaskpb.SCIDocIndex", "norvaskpb.CmdUpdateDoc", "norvaskpb.CmdUpdateValidator"}) {
    // A miss is reported by name and the loop goes on, so one run lists all the absent messages.
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  const auto* magnet = pool->FindMessageTypeByName("norvaskpb.MagnetDocIndex");
  EXPECT_EQ(magnet->FindFieldByName("creator")->number(), 6);
  EXPECT_EQ(pool->FindMessageTypeByName("norvaskpb.QueryResponse")
                ->FindFieldByName("time_used")
                ->type(),
            FieldDescriptor::TYPE_FLOAT);
  EXPECT_EQ(pool->FindFieldByName("norvaskpb.QueryRequest.order_by")->json_name(), "orderBy");
}

TEST(Norvaskpb, EmptyMessagesEncodeToNothing) {
  EXPECT_EQ(::norvaskpb::RSSDoc().SerializeAsString(), "");
  EXPECT_EQ(::norvaskpb::RSSDocIndex().SerializeAsString(), "");
  // Fields at their default values could also encode to zero bytes, so the field count is what
  // shows that the type is really empty.
  EXPECT_EQ(::norvaskpb::RSSDoc::descriptor()->field_count(), 0);
}

}  // namespace
}  // namespace norvask::norvaskpb
