// Club creation end to end: signed requests through real HTTP to the admin router, the club rows
// on a MariaDB database of the test's own, the player looked up in the user/account service
// simulator, and the name checked against a dictionary served by the file server simulator.
// Needs the servers of scripts/stack.sh (CLUB_MYSQL_ADDR and the others); fails without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "badwords/badwords.h"
#include "clients/vesk/vesk.h"
#include "core/text.h"
#include "form/form.h"
#include "sim/dict-server/server.h"
#include "sim/vesk/sim.h"
#include "support/admin_server.h"
#include "support/peers.h"

namespace {

using ::testing::HasSubstr;

constexpr const char* kDictionary = "赌博\n外挂\nab\n";

// The answer of a failure: "data" is there with club 0.
std::string Failed(const std::string& msg) {
  return R"({"status":99,"msg":")" + msg + R"(","data":{"clubid":0}})";
}
std::string Created(int64_t club) {
  return R"({"status":0,"msg":"创建成功！","data":{"clubid":)" + std::to_string(club) + "}}";
}

class CreateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::AdminServer("create_test", Brand(1, "[]"));
    sim_ = new testsupport::VeskPeer;

    dict_ = new dictsim::Server({});
    dict_->SetFile(kDictionary);
    core::Error err = dict_->Start();
    ASSERT_FALSE(err) << err.Text();
    LoadDictionary();
  }

  static void TearDownTestSuite() {
    badwords::Stop();
    delete dict_;
    delete sim_;
    delete server_;
  }

  void SetUp() override { sim_->Clear(); }
  void TearDown() override { server_->Configure(Brand(1, "[]")); }

  // The brand section with its id, and the sensitive_words list (YAML).
  static std::string Brand(int brand, const std::string& words) {
    return text::Sprintf("brand:\n  id: %d\nsensitive_words: %s\n", brand, words);
  }

  static void LoadDictionary() {
    badwords::Config conf;
    conf.SetDictURL(dict_->URL())
        .SetCheckInterval(0)
        .SetLogger(std::make_shared<badwords::DefaultLogger>([](std::string_view) {}));
    core::Error err = badwords::Init(conf);
    ASSERT_FALSE(err) << err.Text();
  }

  // A club the user manages (or, with `member`, a club of someone else that the user belongs
  // to); its id.
  static int64_t AddClub(int64_t user, int union_kind, bool closed = false, bool member = false) {
    auto r = server_->db().pool()->Exec(
        "INSERT INTO club_friends (manage_game_user_id, name, `union`, is_closure) "
        "VALUES (?, 'existing', ?, ?)",
        member ? 1 : user, union_kind, closed ? 1 : 0);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    const int64_t club = r.has_value() ? r->last_insert_id : 0;
    if (member) {
      auto m = server_->db().pool()->Exec(
          "INSERT INTO club_member_friends (club_friends_id, game_user_id, `union`) "
          "VALUES (?, ?, ?)",
          club, user, union_kind);
      EXPECT_TRUE(m.has_value()) << m.error().Text();
    }
    return club;
  }

  // The club's row as the creation writes it: "manager|name|app|channel|region|type|cate|rule|
  // max_manage|show_room_index|union|is_closure"; "" when there is none.
  static std::string Row(int64_t club) {
    auto rows = server_->db().pool()->Query(
        "SELECT manage_game_user_id, name, app_id, channel_id, region, type, club_cate, "
        "rule_opened, max_manage_count, show_room_index, `union`, is_closure "
        "FROM club_friends WHERE id = ?",
        club);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    std::string line;
    if (!rows.has_value() || !rows->Next()) return line;
    for (size_t i = 0; i < 12; ++i) {
      const auto v = rows->Value(i);
      line += (i ? "|" : "") + (v ? std::string(*v) : std::string("NULL"));
    }
    return line;
  }

  // The clubs the user manages that a test created (not those AddClub made).
  static int64_t ClubsOf(int64_t user) {
    std::string n = "?";
    core::Error err = server_->db()
                          .pool()
                          ->QueryRow(
                              "SELECT COUNT(*) FROM club_friends WHERE manage_game_user_id "
                              "= ? AND name <> 'existing'",
                              user)
                          .Scan(&n);
    EXPECT_FALSE(err) << err.Text();
    return std::stoll(n);
  }

  static int64_t AllClubs() {
    int64_t n = -1;
    EXPECT_FALSE(server_->db().pool()->QueryRow("SELECT COUNT(*) FROM club_friends").Scan(&n));
    return n;
  }

  // Posts the signed form to "/v1/admin/createClub"; the answer's body.
  static std::string Post(const std::string& fields) {
    return server_->Post("/v1/admin/createClub", fields);
  }

  static std::string Name(const std::string& name) { return "clubname=" + form::QueryEscape(name); }

  // The id a successful answer carries; 0 otherwise.
  static int64_t IdOf(const std::string& answer) {
    const std::string key = R"("clubid":)";
    const size_t at = answer.find(key);
    return at == std::string::npos ? 0 : std::stoll(answer.substr(at + key.size()));
  }

  static inline testsupport::AdminServer* server_ = nullptr;
  static inline testsupport::VeskPeer* sim_ = nullptr;
  static inline dictsim::Server* dict_ = nullptr;
};

TEST_F(CreateTest, CreatesTheClubWithThePlayersAccount) {
  sim_->sim().SetUser(7001, R"({"result":0,"id":7001,"appid":3,"channelid":7,"city":4401})");
  const std::string answer = Post(Name("友谊 圈") + "&userid=7001");
  const int64_t club = IdOf(answer);
  ASSERT_GT(club, 0) << answer;
  EXPECT_EQ(answer, Created(club));
  EXPECT_EQ(Row(club), "7001|友谊 圈|3|7|4401|1|0|1|0|0|0|0");

  const std::vector<vesksim::Record> calls = sim_->sim().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "UserInfoNoLoginData");
  ASSERT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(calls[0].args[0].DebugString(), "7001");
  EXPECT_THAT(server_->LogText(),
              HasSubstr("ServiceUserCreate: body: &admins.CreateReq{ClubName:\"友谊 "
                        "圈\", UserID:7001, Union:0}"));
}

TEST_F(CreateTest, AnUnknownPlayerAndUserZeroStillGetAClub) {
  // No "userid": user 0, whom the service does not know.
  const int64_t club = IdOf(Post(Name("无主")));
  ASSERT_GT(club, 0);
  EXPECT_EQ(Row(club), "0|无主|0|0|0|1|0|1|0|0|0|0");
}

TEST_F(CreateTest, LimitsByKindCountOnlyOpenClubs) {
  struct Case {
    const char* name;
    int64_t user;
    int kind;  // of the request and the existing clubs
    int open, closed;
    std::string want;  // "" for created
  } cases[] = {
      {"two circles: a third", 7101, 0, 2, 0, ""},
      {"three circles", 7102, 0, 3, 0, Failed("抱歉最多只能创建3个创建亲友圈！")},
      {"closed ones do not count", 7103, 0, 2, 3, ""},
      {"one team match", 7104, 1, 1, 0, Failed("抱歉最多只能创建1个创建团队赛！")},
      {"a closed team match", 7105, 1, 0, 1, ""},
      {"union 2 is a circle", 7106, 2, 3, 0, Failed("抱歉最多只能创建3个创建亲友圈！")},
      {"union 2 under the limit", 7107, 2, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.open; ++i) AddClub(c.user, c.kind);
    for (int i = 0; i < c.closed; ++i) AddClub(c.user, c.kind, true);
    const std::string answer =
        Post(Name("新圈") + text::Sprintf("&userid=%d&union=%d", c.user, c.kind));
    if (c.want.empty()) {
      const int64_t club = IdOf(answer);
      ASSERT_GT(club, 0) << answer;
      EXPECT_EQ(Row(club), text::Sprintf("%d|新圈|0|0|0|1|0|1|0|0|%d|0", c.user, c.kind));
    } else {
      EXPECT_EQ(answer, c.want);
      EXPECT_EQ(ClubsOf(c.user), 0);
    }
  }
}

TEST_F(CreateTest, AMemberOfAnOpenClubOfTheKindIsRefused) {
  struct Case {
    const char* name;
    int64_t user;
    int kind;
    bool closed;
    std::string want;
  } cases[] = {
      {"circle member", 7201, 0, false, Failed("请先退出其它亲友圈再创建亲友圈")},
      {"team member", 7202, 1, false, Failed("请先退出其它团队赛再创建团队赛")},
      {"member of a closed club", 7203, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddClub(c.user, c.kind, c.closed, /*member=*/true);
    const std::string answer =
        Post(Name("another") + text::Sprintf("&userid=%d&union=%d", c.user, c.kind));
    if (c.want.empty()) {
      EXPECT_GT(IdOf(answer), 0) << answer;
    } else {
      EXPECT_EQ(answer, c.want);
    }
  }
  // A team match does not bar a circle.
  EXPECT_GT(IdOf(Post(Name("circle") + "&userid=7202&union=0")), 0);
}

TEST_F(CreateTest, NamesWithADictionaryWordAreRefusedAfterNoiseRemoval) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"快来赌博", Failed("含有敏感词汇[赌博],请重新命名")},
      {"赌 博|之家", Failed("含有敏感词汇[赌博],请重新命名")},
      {"a*b&c", Failed("含有敏感词汇[ab],请重新命名")},
      {"外挂赌博", Failed("含有敏感词汇[外挂],请重新命名")},  // the leftmost
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(Name(c.name) + "&userid=7301"), c.want) << c.name;
  }
  EXPECT_EQ(ClubsOf(7301), 0);
  EXPECT_TRUE(sim_->sim().Calls().empty());

  // Before a dictionary has been loaded no name is refused for its words.
  dict_->Stop();
  EXPECT_TRUE(badwords::Init(
      badwords::Config()
          .SetDictURL(dict_->URL())
          .SetLogger(std::make_shared<badwords::DefaultLogger>([](std::string_view) {}))));
  EXPECT_GT(IdOf(Post(Name("快来赌博") + "&userid=7302")), 0);
  ASSERT_FALSE(dict_->Start());
  LoadDictionary();
}

TEST_F(CreateTest, Brand3ChecksTheConfiguredWords) {
  server_->Configure(Brand(3, "[代练, 群主]"));
  EXPECT_EQ(Post(Name("代练群主群") + "&userid=7401"),
            Failed("含有敏感字符[代练,群主],请重新命名"));
  EXPECT_EQ(Post(Name("群主的圈") + "&userid=7401"), Failed("含有敏感字符[群主],请重新命名"));
  EXPECT_GT(IdOf(Post(Name("好友圈") + "&userid=7401")), 0);
  // The dictionary comes first.
  EXPECT_EQ(Post(Name("代练赌博") + "&userid=7401"), Failed("含有敏感词汇[赌博],请重新命名"));

  server_->Configure(Brand(1, "[代练]"));  // other brands ignore the list
  EXPECT_GT(IdOf(Post(Name("代练") + "&userid=7402")), 0);
  server_->Configure(Brand(3, "[]"));
  EXPECT_GT(IdOf(Post(Name("代练") + "&userid=7403")), 0);
}

TEST_F(CreateTest, Brand2SkipsReservedNumbers) {
  server_->Configure(Brand(2, "[]"));
  const int64_t last = AddClub(7500, 0);
  for (int64_t reserved : {last + 1, last + 2}) {
    auto r = server_->db().pool()->Exec(
        "INSERT INTO club_pretty_number_conf (pretty_number_id, status) VALUES (?, 0)", reserved);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  EXPECT_EQ(Post(Name("靓号") + "&userid=7501"), Created(last + 3));
  EXPECT_EQ(Row(last + 1), "");
  EXPECT_EQ(Row(last + 2), "");
  EXPECT_EQ(ClubsOf(7501), 1);
}

// With the club table away the counts fail and count as 0, so creation goes on to the insert,
// whose failure is the answer.
TEST_F(CreateTest, FailedCountsCarryOnAndAFailedInsertAnswersCreateFailed) {
  auto away = server_->db().pool()->Exec("RENAME TABLE club_friends TO club_friends_away");
  ASSERT_TRUE(away.has_value()) << away.error().Text();
  const std::string answer = Post(Name("无表") + "&userid=7701");
  auto back = server_->db().pool()->Exec("RENAME TABLE club_friends_away TO club_friends");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(answer, Failed("创建失败！"));
  EXPECT_EQ(sim_->sim().Calls().size(), 1u);  // the player was looked up
  EXPECT_EQ(ClubsOf(7701), 0);
}

TEST_F(CreateTest, BadFormsAndFailedLookupsCreateNothing) {
  for (const std::string& fields :
       {std::string(""), std::string("userid=7601"), Name("") + "&userid=7601",
        Name("x") + "&userid=76x", Name("x") + "&userid=7601&union=128",
        Name("x") + "&userid=7601&union=-129"}) {
    EXPECT_EQ(Post(fields), Failed("参数错误")) << fields;
  }
  // The user/account service failing outright: no answer at all.
  sim_->sim().SetError("UserInfoNoLoginData", "boom");
  EXPECT_EQ(Post(Name("x") + "&userid=7601"), "<no answer>");
  EXPECT_EQ(ClubsOf(7601), 0);
}

TEST_F(CreateTest, UserIdsBeyond32BitsAndNamesThatAreNotTextCreateNothing) {
  struct Case {
    const char* name;
    std::string fields;
  } cases[] = {
      {"2^32 + 1", Name("x") + "&userid=4294967297"},
      {"2^32", Name("x") + "&userid=4294967296"},
      {"-1", Name("x") + "&userid=-1"},
      {"NUL", "clubname=a%00b&userid=7801"},
      {"line feed", "clubname=a%0Ab&userid=7801"},
      {"unit separator", "clubname=a%1Fb&userid=7801"},
      {"DEL", "clubname=a%7Fb&userid=7801"},
      {"a lone continuation byte", "clubname=a%80b&userid=7801"},
      {"a cut sequence", "clubname=%E5%88&userid=7801"},
      {"an overlong slash", "clubname=%C0%AF&userid=7801"},
      {"a surrogate", "clubname=%ED%A0%80&userid=7801"},
  };
  const int64_t clubs = AllClubs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(c.fields), Failed("参数错误"));
  }
  EXPECT_EQ(AllClubs(), clubs);
  EXPECT_TRUE(sim_->sim().Calls().empty());  // refused before any look-up
  // The widest id, and four-byte characters, are fine.
  EXPECT_GT(IdOf(Post(Name("圈😀") + "&userid=4294967295")), 0);
  EXPECT_EQ(ClubsOf(4294967295), 1);
}

// Thirty creations for one player at once keep the limits of each kind.
TEST_F(CreateTest, ParallelCreationsForOnePlayerKeepTheLimits) {
  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind);
    const int64_t user = 7900 + kind;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 30; ++i) {
      answers.push_back(std::async(std::launch::async, [&, i] {
        return Post(Name(text::Sprintf("并发%d", i)) +
                    text::Sprintf("&userid=%d&union=%d", user, kind));
      }));
    }
    int created = 0, refused = 0;
    for (auto& a : answers) {
      const std::string answer = a.get();
      if (IdOf(answer) > 0) {
        ++created;
      } else if (answer == Failed(kind == 1 ? "抱歉最多只能创建1个创建团队赛！"
                                            : "抱歉最多只能创建3个创建亲友圈！")) {
        ++refused;
      } else {
        ADD_FAILURE() << answer;
      }
    }
    EXPECT_EQ(created, kind == 1 ? 1 : 3);
    EXPECT_EQ(refused, 30 - created);
    EXPECT_EQ(ClubsOf(user), created);
  }
}

// A creation waits for the player's lock at most its bound, then fails and creates nothing.
TEST_F(CreateTest, ACreationThatCannotTakeThePlayersLockFails) {
  auto holder = server_->db().pool()->Begin();
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  std::string got;
  ASSERT_FALSE(holder->QueryRow("SELECT GET_LOCK('club-admin:create:7950', 0)").Scan(&got));
  ASSERT_EQ(got, "1");
  EXPECT_EQ(Post(Name("等锁") + "&userid=7950"), Failed("创建失败！"));
  EXPECT_THAT(server_->LogText(),
              HasSubstr("BeginClubCreation: userid:7950: another creation held the lock for 2s"));
  EXPECT_TRUE(sim_->sim().Calls().empty());
  ASSERT_TRUE(holder->Exec("DO RELEASE_LOCK('club-admin:create:7950')").has_value());
  ASSERT_FALSE(holder->Rollback());
  EXPECT_GT(IdOf(Post(Name("等锁") + "&userid=7950")), 0);
  EXPECT_EQ(ClubsOf(7950), 1);
}

}  // namespace
