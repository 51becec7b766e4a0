// Propx and AliTest end to end: signed requests through real HTTP to the admin router, the
// player looked up on the user/account service simulator, the prop change at the prop server
// simulator and the records as they arrive at the log sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "clients/ali/ali.h"
#include "clients/prop/client.h"
#include "clients/propsrv/propsrv.h"
#include "clients/vesk/vesk.h"
#include "core/text.h"
#include "sim/log-sink/log_sink.h"
#include "sim/prop/prop_sim.h"
#include "sim/vesk/sim.h"
#include "support/admin_server.h"
#include "support/peers.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;
using Pair = std::pair<std::string, std::string>;

// Given to both the sink and the server's alilog settings, which must agree.
// AliTestAnswersNothingAndItsRecordArrives also checks that it does not show up on stderr.
constexpr const char* kSecret = "sink-secret-for-cards";
constexpr const char* kOk = R"({"status":0,"msg":"操作成功"})";
constexpr const char* kParams = R"({"status":99,"msg":"参数错误"})";
constexpr const char* kNoPlayer = R"({"status":99,"msg":"该用户不存在"})";
constexpr const char* kNotCredited = R"({"status":99,"msg":"道具充值失败"})";

// The peers, the server and the log producer live for the whole suite. Tests are kept apart by the
// clearing in SetUp, so anything a test sets that SetUp does not clear has to be put back by the
// test itself.
class CardsLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The sink has to run first, because its endpoint is written into the server's configuration
    // below.
    sink_ = new logsink::Server({.access_key_id = "sink-id", .access_key_secret = kSecret});
    ASSERT_FALSE(sink_->Start());
    server_ = new testsupport::AdminServer(
        "cards_log_test", text::Sprintf("alilog: {endpoint: \"%s\", accessKeyId: sink-id, "
                                        "accessKeySecret: %s, project: club, topic: sale}\n",
                                        sink_->Endpoint(), kSecret));
    // StartProducer takes no arguments, so it comes after the server has been given the alilog
    // settings. The capture keeps what it prints out of the test output.
    testing::internal::CaptureStderr();
    ali::StartProducer();
    testing::internal::GetCapturedStderr();

    vesk_ = new testsupport::VeskPeer;

    prop_ = new testsupport::PropPeer(5);
  }

  // The flush comes before the sink is deleted, so that buffered records still have somewhere to
  // go. Its result is ignored, as no test is left to fail.
  static void TearDownTestSuite() {
    delete prop_;
    delete vesk_;
    (void)ali::Flush(5s);
    delete server_;
    delete sink_;
  }

  void SetUp() override {
    vesk_->Clear();
    prop_->sim().ClearRecord();
    (void)ali::Flush(5s);
    // Clearing comes after the flush. In the other order a record still buffered from the previous
    // test could arrive later and be counted in this one.
    sink_->Clear();
  }

  static std::string Post(const std::string& path, const std::string& fields) {
    return server_->Post(path, fields);
  }

  // The records that reached the sink once everything buffered was sent.
  static std::vector<logsink::Record> Records() {
    // Without the flush, an empty list could just mean that a record is still buffered. Nothing is
    // cleared here, so a second call in the same test returns the earlier records again.
    EXPECT_FALSE(ali::Flush(5s));
    return sink_->Records();
  }

  static inline logsink::Server* sink_ = nullptr;
  static inline testsupport::AdminServer* server_ = nullptr;
  static inline testsupport::VeskPeer* vesk_ = nullptr;
  static inline testsupport::PropPeer* prop_ = nullptr;
};

// The sale record's 13 contents for player 9001 as SetPlayer scripts them.
std::vector<Pair> Sale(const std::string& count, const std::string& user_status,
                       const std::string& region) {
  // Customer 9001 and the game_user_ values come from SetPlayer, and user_id 77 from the form, so
  // callers must post exactly those ids. The amount appears twice, as count and data_count. Only
  // the three parameters vary between tests.
  return {{"promoter", "0"},
          {"type", "1"},
          {"status", "1"},
          {"user_id", "77"},
          {"customer", "9001"},
          {"count", count},
          {"data_count", count},
          {"game_user_region", "410100"},
          {"game_user_appid", "12"},
          {"game_user_channelid", "3005"},
          {"game_user_devicecode", " Dev/1 é "},
          {"user_status", user_status},
          {"u_region", region}};
}

// The city becomes game_user_region in the sale record. The device code has outer spaces, a slash
// and a non-ASCII letter, so a change on the way to the sink, such as trimming or escaping, would
// show up in Sale.
void SetPlayer(vesksim::Server& vesk) {
  vesk.SetUser(9001, R"({"id":9001,"city":410100,"appid":12,"channelid":3005,)"
                     R"("devicecode":" Dev/1 é ","nick":"n"})");
}

TEST_F(CardsLogTest, PropxCreditsThePlayerAndRecordsTheSale) {
  SetPlayer(vesk_->sim());
  EXPECT_EQ(Post("/v1/admin/propx",
                 "game_user_id=9001&number=50&dataid=1001&user_id=77&region=4101&user_status=2"),
            kOk);
  const auto requests = prop_->sim().Requests();
  // ASSERT rather than EXPECT, because the lines below index requests[0] and must not run on an
  // empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].MessageID, 4001);  // no hall, no session
  EXPECT_EQ(requests[0].UserID, 9001u);
  EXPECT_EQ(requests[0].Optype, "promoter");
  EXPECT_EQ(requests[0].Flag, 0);
  EXPECT_THAT(requests[0].Ext, ElementsAre("recharge", "", ""));  // the one ext text
  // Each entry pairs the dataid with the number: dataid=1001 and number=50 arrive as {1001, 50}.
  EXPECT_THAT(requests[0].Entries, ElementsAre(std::pair<int32_t, int64_t>{1001, 50}));
  // The entry shows what was asked for, the balance what the simulator applied.
  EXPECT_EQ(prop_->sim().Balance(9001, 1001), 50);

  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].project, "club");
  EXPECT_EQ(records[0].logstore, "promoter_sale_log");
  EXPECT_EQ(records[0].topic, "sale");
  EXPECT_EQ(records[0].source, "127.0.0.1");
  // The order of the contents is left open, but a missing or an extra pair fails the match.
  EXPECT_THAT(records[0].contents, UnorderedElementsAreArray(Sale("50", "2", "4101")));
  // Go's %#v writes an unsigned number in hexadecimal: 9001 is 0x2329.
  EXPECT_THAT(server_->LogText(),
              HasSubstr("Propx: body: &admins.PropxReq{GameUserID:0x2329, Number:50, "
                        "DataID:1001, UserID:77, Region:4101, UserStatus:2}"));
}

TEST_F(CardsLogTest, PropxPassesANegativeNumberAndZerosForAbsentFields) {
  SetPlayer(vesk_->sim());
  // Region and user_status are left out and reach the record as "0". A negative number is passed
  // on with its sign, so -30 appears in the prop entry and in both count contents.
  EXPECT_EQ(Post("/v1/admin/propx", "game_user_id=9001&number=-30&dataid=-2&user_id=77"), kOk);
  const auto requests = prop_->sim().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Entries, ElementsAre(std::pair<int32_t, int64_t>{-2, -30}));
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].contents, UnorderedElementsAreArray(Sale("-30", "0", "0")));
}

TEST_F(CardsLogTest, PropxFailuresCreditAndRecordNothing) {
  SetPlayer(vesk_->sim());
  // An unknown player: the prop server is not asked.
  EXPECT_EQ(Post("/v1/admin/propx", "game_user_id=9002&number=5&dataid=1001&user_id=77"),
            kNoPlayer);
  EXPECT_THAT(prop_->sim().Requests(), IsEmpty());

  // The prop server refuses with code 9; code 7 counts as success.
  prop_->sim().SetCode(9001, 9);
  EXPECT_EQ(Post("/v1/admin/propx", "game_user_id=9001&number=5&dataid=1001&user_id=77"),
            kNotCredited);
  // One request in total: the refused one arrived, and the unknown player before it added none.
  EXPECT_EQ(prop_->sim().Requests().size(), 1u);
  // Checking here that the sink is empty is what ties the single record further down to the
  // request with code 7.
  EXPECT_THAT(Records(), IsEmpty());
  prop_->sim().SetCode(9001, 7);
  EXPECT_EQ(Post("/v1/admin/propx", "game_user_id=9001&number=5&dataid=1001&user_id=77"), kOk);
  EXPECT_EQ(Records().size(), 1u);
  // The code is set on the simulator shared by the suite, so it is put back for the other tests.
  prop_->sim().SetCode(9001, 0);
}

TEST_F(CardsLogTest, PropxBadFormsAskNobody) {
  // The player is known here, so a refusal must come from the form; an unknown player would be
  // answered with kNoPlayer instead.
  SetPlayer(vesk_->sim());
  // The large values lie one step outside the field ranges: 4294967296 is 2^32, one above the
  // unsigned 32-bit maximum, while 2147483648 and -2147483649 lie just above and just below the
  // signed 32-bit range. They must be refused, not wrapped into another id.
  const char* cases[] = {
      "",
      "game_user_id=9001&number=5&dataid=1001",  // no user_id
      "game_user_id=9001&number=0&dataid=1001&user_id=77",
      "game_user_id=9001&number=5&dataid=0&user_id=77",
      "game_user_id=-1&number=5&dataid=1001&user_id=77",
      "game_user_id=4294967296&number=5&dataid=1001&user_id=77",
      "game_user_id=9001&number=5&dataid=2147483648&user_id=77",
      "game_user_id=9001&number=5&dataid=-2147483649&user_id=77",
      "game_user_id=9001&number=5x&dataid=1001&user_id=77",
  };
  for (const char* fields : cases) EXPECT_EQ(Post("/v1/admin/propx", fields), kParams) << fields;
  // Not even the player lookup may happen, so the form has to be checked before the first peer is
  // asked.
  EXPECT_THAT(vesk_->sim().Calls(), IsEmpty());
  EXPECT_THAT(prop_->sim().Requests(), IsEmpty());
  EXPECT_THAT(Records(), IsEmpty());
}

TEST_F(CardsLogTest, AliTestAnswersNothingAndItsRecordArrives) {
  testing::internal::CaptureStderr();
  // Uses Send instead of Post because the status and the empty body are checked separately.
  auto r = server_->Send("POST", "/v1/admin/alitest", server_->Signed(""));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "");
  // MatchesRegex has to match the whole text, so exactly these two lines may be printed, each
  // after a date of ten characters and a time of eight.
  EXPECT_THAT(err, MatchesRegex("[0-9/]{10} [0-9:]{8} ----- test ----- \n"
                                "[0-9/]{10} [0-9:]{8} Initializing alilog Producer .*\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr(kSecret)));

  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logstore, "promoter_game_room_logs");
  EXPECT_EQ(records[0].source, "127.0.0.1");
  EXPECT_THAT(records[0].contents, ElementsAre(Pair{"uuid", "test"}));

  // The new producer serves the next sale as well.
  SetPlayer(vesk_->sim());
  EXPECT_EQ(Post("/v1/admin/propx", "game_user_id=9001&number=1&dataid=1001&user_id=77"), kOk);
  // Two records, because the "test" record checked above is still in the sink and the sale is
  // added to it.
  EXPECT_EQ(Records().size(), 2u);
}

}  // namespace
