// The admin handlers, one file per operation, and the pattern every one of them follows:
//
//   void SetCate(http::Context& c) {
//     SetCateReq req;                                    // all fields zero
//     SetCateRsp rsp = Succeeded<SetCateRsp>();           // 0, "操作成功"
//     AnswerStep answer(c, rsp, [&] { logs::Debugf("SetCate: %+v body: %#v", user, &req); });
//     if (c.Bind(req)) return FailParams(rsp);           // 99, "参数错误"
//     if (models::UpdateClubCate(req.ClubID) < 1) return Fail(rsp, "操作失败");
//   }
//
// The answer step runs on every way out of the handler, a failure that unwinds it included:
// it writes the debug line, then the answer record as JSON with HTTP status 200. When a failure
// unwinds the handler the server drops that answer and closes the connection instead.
//
// Handlers run on the HTTP server's workers, any number at once; they share no state of their
// own.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "admins/rsp.h"
#include "core/answer.h"
#include "core/error.h"
#include "core/errs.h"
#include "core/record.h"
#include "http/http.h"

namespace admins {

inline constexpr std::string_view kSucceeded = "操作成功";

// ---------------------------------------------------------------------------------------------
// The handler pattern

// A new answer record: status 0 and the success text.
template <class Rsp>
Rsp Succeeded(std::string_view msg = kSucceeded) {
  Rsp rsp;
  rsp.Status = 0;
  rsp.Msg = std::string(msg);
  return rsp;
}

// A failed operation: status Code(ErrParams), 99 whatever went wrong, and the failure's text.
template <class Rsp>
void Fail(Rsp& rsp, std::string_view msg) {
  rsp.Status = errs::Code(errs::ErrParams);
  rsp.Msg = std::string(msg);
}

// A failed step: status 99 and the error's text.
template <class Rsp>
void Fail(Rsp& rsp, const core::Error& err) {
  Fail(rsp, std::string_view(err.Text()));
}

// A failed binding: status 99 and "参数错误".
template <class Rsp>
void FailParams(Rsp& rsp) {
  Fail(rsp, errs::Error(errs::ErrParams));
}

// The deferred answer step. `rsp` and whatever `log_line` reads must outlive it (declare it
// after them).
template <class Rsp, class LogLine>
class AnswerStep {
 public:
  AnswerStep(http::Context& c, const Rsp& rsp, LogLine log_line)
      : c_(c), rsp_(rsp), log_line_(std::move(log_line)) {}
  AnswerStep(const AnswerStep&) = delete;
  AnswerStep& operator=(const AnswerStep&) = delete;

  ~AnswerStep() {
    // Also runs while a failure unwinds the handler: nothing may escape from here.
    try {
      log_line_();
    } catch (...) {
    }
    try {
      c_.Write(core::JsonAnswer(rsp_));
    } catch (...) {
    }
  }

 private:
  http::Context& c_;
  const Rsp& rsp_;
  LogLine log_line_;
};

// The request-context user as its debug line prints it ("%+v"): the empty text when none was
// stored, which is always the case in this service (the signature check stores nothing).
std::string ContextUser(const http::Context& c);

// ---------------------------------------------------------------------------------------------
// Club settings

struct ReRegionReq {
  int64_t ClubID = 0;
  std::string Region;
  static constexpr std::string_view kTypeName = "admins.ReRegionReq";
  static constexpr auto fields =
      std::tuple{core::Field{"ClubID", &ReRegionReq::ClubID, "clubid", core::kRequired},
                 core::Field{"Region", &ReRegionReq::Region, "region", core::kRequired}};
};

using ReRegionRsp = StatusRsp<"admins.ReRegionRsp">;

struct SetCateReq {
  int64_t ClubID = 0;
  static constexpr std::string_view kTypeName = "admins.SetCateReq";
  static constexpr auto fields =
      std::tuple{core::Field{"ClubID", &SetCateReq::ClubID, "clubid", core::kRequired}};
};

using SetCateRsp = StatusRsp<"admins.SetCateRsp">;

struct ReplaceManageReq {
  int64_t ClubID = 0;
  int64_t UserID = 0;
  static constexpr std::string_view kTypeName = "admins.ReplaceManageReq";
  static constexpr auto fields =
      std::tuple{core::Field{"ClubID", &ReplaceManageReq::ClubID, "clubid", core::kRequired},
                 core::Field{"UserID", &ReplaceManageReq::UserID, "userid", core::kRequired}};
};

using ReplaceManageRsp = StatusRsp<"admins.ReplaceManageRsp">;

// POST "/admin/setRegion": the club's region; "操作失败" when no row changed.
void ReRegion(http::Context& c);
// POST "/admin/setCate": the club's category to 2; "操作失败" when no row changed.
void SetCate(http::Context& c);
// POST "/admin/replaceManage": the club's manager; "修改失败" when no row changed.
void ReplaceManage(http::Context& c);

}  // namespace admins
