/*
 * Checks how errors map to numeric codes and texts, how club kinds are named, and how a reply
 * record becomes an HTTP answer. The last test joins the parts: code and text of one error fill a
 * record, which JsonAnswer then encodes.
 */
#include "core/errs.h"

#include <gtest/gtest.h>

#include "core/answer.h"
#include "core/constant.h"

namespace {

TEST(Errs, CodesByIdentity) {
  struct Case {
    core::Error err;
    int32_t code;
    std::string text;
  };
  const Case cases[] = {
      {core::Error(), 0, "ok"},
      {errs::ErrOK, 0, "ok"},
      {errs::ErrUnauthorized, 401, "unauthorized request"},
      {errs::ErrParams, 99, "参数错误"},
      {errs::ErrParamsAlt, 101, "参数错误"},
      {errs::ErrParamsDot, 102, "参数错误."},
      {errs::ErrRefresh, 103, "刷新接口"},
      {core::Error::New("参数错误"), 99, "参数错误"},
      {core::Error::New("boom"), 99, "boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errs::Code(c.err), c.code) << c.text;
    EXPECT_EQ(errs::Error(c.err), c.text);
  }
  // These two share the same text but have codes 99 and 101, so comparison must go by identity; a
  // copy keeps that identity.
  EXPECT_FALSE(errs::ErrParams == errs::ErrParamsAlt);
  const core::Error copy = errs::ErrParamsAlt;
  EXPECT_TRUE(copy.Is(errs::ErrParamsAlt));
}

TEST(Constant, ClubKinds) {
  EXPECT_EQ(constant::ClubKindName(0), "亲友圈");
  EXPECT_EQ(constant::ClubKindName(1), "团队赛");
  EXPECT_EQ(constant::ClubKindName(2), "");
}

struct Rsp {
  int32_t Status = 0;
  std::string Msg = "操作成功";
  static constexpr auto fields = std::tuple{core::Field{"Status", &Rsp::Status, "status"},
                                            core::Field{"Msg", &Rsp::Msg, "msg"}};
};

TEST(Answer, EnvelopeMembersInRecordOrder) {
  Rsp rsp;
  rsp.Status = errs::Code(errs::ErrParams);
  rsp.Msg = errs::Error(errs::ErrParams);
  const core::Answer a = core::JsonAnswer(rsp);
  // The HTTP status stays 200 even though the body reports error 99.
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, "{\"status\":99,\"msg\":\"参数错误\"}");
}

}  // namespace
