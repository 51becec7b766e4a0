/*
 * Checks how a pb::User record prints, reads through pointers, resets and turns into JSON, and
 * whether it agrees with the protobuf declaration registered as pb.User. String(), %v and %+v are
 * held to the same expected text. The last test walks the record's field table and the descriptor
 * in step, so it needs both to list their fields in the same order.
 */
#include "clients/pb/user.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/json.h"
#include "core/text.h"

namespace {

TEST(User, CompactTextForm) {
  struct Case {
    pb::User user;
    std::string want;
  };
  // Members at zero or empty are left out, and a printed field ends in a space, hence the trailing
  // blank in the expected texts. In the last case the bytes 0x01 and 0xe4 come out as three octal
  // digits, \001 and \344.
  const Case cases[] = {
      {{}, ""},
      {{.ID = 1001}, "ID:1001 "},
      {{.ID = 7, .Token = "0123456789abcdef0123456789abcdef"},
       "ID:7 Token:\"0123456789abcdef0123456789abcdef\" "},
      {{.ID = 1,
        .AppID = -2,
        .Region = "cn",
        .ChannelID = 3,
        .HallID = 4,
        .Token = "t",
        .Version = "1.0"},
       "ID:1 AppID:-2 Region:\"cn\" ChannelID:3 HallID:4 Token:\"t\" Version:\"1.0\" "},
      {{.Region = "a\"b\\c\n\x01\xe4"}, "Region:\"a\\\"b\\\\c\\n\\001\\344\" "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.user.String(), c.want);
    EXPECT_EQ(text::Sprintf("%+v", c.user), c.want);
    EXPECT_EQ(text::Sprintf("%v", c.user), c.want);
  }
}

TEST(User, PointersPrintLikeMessagePointers) {
  auto u = std::make_shared<pb::User>(pb::User{.ID = 9});
  EXPECT_EQ(text::Sprintf("%+v", u), "ID:9 ");
  EXPECT_EQ(text::Sprintf("%v", &*u), "ID:9 ");
  // A null pointer prints "<nil>", which keeps it apart from an all-zero record, whose text is
  // empty.
  std::shared_ptr<pb::User> none;
  EXPECT_EQ(text::Sprintf("%+v", none), "<nil>");
}

TEST(User, AbsentRecordAccessorsGiveZeroValues) {
  const pb::User* none = nullptr;
  EXPECT_EQ(pb::GetID(none), 0u);
  EXPECT_EQ(pb::GetHallID(none), 0);
  EXPECT_EQ(pb::GetToken(none), "");
  pb::User u{.ID = 5, .Token = "x"};
  EXPECT_EQ(pb::GetID(&u), 5u);
  u.Reset();
  EXPECT_EQ(u, pb::User{});
}

TEST(User, JsonLeavesEmptyMembersOut) {
  EXPECT_EQ(core::json::Marshal(pb::User{.ID = 1001}), R"({"ID":1001})");
  EXPECT_EQ(core::json::Marshal(pb::User{}), "{}");
  EXPECT_EQ(core::json::Marshal(pb::User{.AppID = 2, .Token = "t"}), R"({"AppID":2,"Token":"t"})");
}

// The registered declaration and the record's field table must describe the same message.
TEST(User, RegisteredDeclarationMatchesRecord) {
  const auto* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("pb.User");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, pb::User::Descriptor());
  EXPECT_EQ(d->file()->name(), "user.proto");
  EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(d->field_count(), static_cast<int>(core::FieldCount<pb::User>()));
  int i = 0;
  core::ForEachField<pb::User>([&](const auto& f) {
    // The index is raised after use, so field(0) is compared with number 1: field numbers must run
    // from 1 without gaps.
    const auto* fd = d->field(i++);
    EXPECT_EQ(fd->number(), i);
    EXPECT_EQ(fd->name(), f.name);
  });
  using T = google::protobuf::FieldDescriptor;
  EXPECT_EQ(d->FindFieldByName("ID")->type(), T::TYPE_UINT32);
  EXPECT_EQ(d->FindFieldByName("HallID")->type(), T::TYPE_INT32);
  EXPECT_EQ(d->FindFieldByName("Token")->type(), T::TYPE_STRING);
}

}  // namespace
