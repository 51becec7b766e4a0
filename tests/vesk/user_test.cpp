// Decoding the User record from the text UserInfoNoLoginData answers.
#include <gtest/gtest.h>

#include "clients/vesk/vesk.h"

namespace {

// The error flag and the fields are checked separately, since a record can report an error and
// still carry decoded values.
struct Case {
  const char* name;
  const char* json;
  bool error;
  uint64_t id;
  std::string nick;
  int64_t city;
};

TEST(DecodeUser, FollowsThePeersMatchingRules) {
  // A value of the wrong type costs only its own field, but a syntax error costs the whole record:
  // in the row without its closing brace even the id 7 is not taken.
  const Case cases[] = {
      {"exact keys", R"({"id":7,"nick":"a","city":12,"extra":[1,2]})", false, 7, "a", 12},
      {"keys in another case", R"({"ID":7,"Nick":"a","CITY":12})", false, 7, "a", 12},
      {"null keeps the field", R"({"id":null,"nick":"a"})", false, 0, "a", 0},
      {"wrong type skipped, others decoded", R"({"id":7,"city":"x","nick":"a"})", true, 7, "a", 0},
      {"negative into unsigned", R"({"id":-1,"nick":"a"})", true, 0, "a", 0},
      {"fraction into integer", R"({"id":1.5})", true, 0, "", 0},
      {"not JSON decodes nothing", R"({"id":7,"nick":"a")", true, 0, "", 0},
      {"empty text", "", true, 0, "", 0},
      {"not an object", "[1]", true, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so a zero or empty field means that nothing was stored.
    vesk::User u;
    const core::Error err = vesk::DecodeUser(c.json, u);
    EXPECT_EQ(static_cast<bool>(err), c.error) << err.Text();
    EXPECT_EQ(u.ID, c.id);
    EXPECT_EQ(u.NickName, c.nick);
    EXPECT_EQ(u.City, c.city);
  }
}

TEST(DecodeUser, ReportsTheFieldOfAMismatchAndDecodesLoginData) {
  vesk::User u;
  // 300 does not fit an int8, whose largest value is 127. Decoding goes on past it, so the money
  // field is still read. The text for `client` is a second mismatch and leaves 0, but the error
  // returned names the first.
  const core::Error err = vesk::DecodeUser(
      R"({"gender":300,"LoginData":{"session":"s","app":3,"client":"web"},"money":-5})", u);
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number 300 into Go struct field User.gender of type int8");
  EXPECT_EQ(u.Money, -5);
  ASSERT_NE(u.LoginData, nullptr);
  EXPECT_EQ(u.LoginData->Session, "s");
  EXPECT_EQ(u.LoginData->AppID, 3u);
  EXPECT_EQ(u.LoginData->Client, 0);
}

}  // namespace
