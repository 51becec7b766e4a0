// POST "/admin/sendMsg": sends an SMS verification code to a mobile number and answers it.
#include <string>

#include "admins/admins.h"
#include "admins/cards.h"
#include "clients/vesk/vesk.h"
#include "core/logs.h"
#include "tools/randnumber.h"

namespace admins {

bool IsMobileNumber(int64_t phone) {
  // "^1[3-9][0-9]{9}$" over the decimal text; a negative number starts with '-' and fails.
  const std::string text = std::to_string(phone);
  return text.size() == 11 && text[0] == '1' && text[1] >= '3' && text[1] <= '9';
}

void SendMsg(http::Context& c) {
  SendMsgReq req;
  SendMsgRsp rsp = Succeeded<SendMsgRsp>();
  AnswerStep answer(c, rsp, [&] { logs::Debugf("SendMsg: body: %#v", &req); });

  if (c.Bind(req)) return FailParams(rsp);
  if (!IsMobileNumber(req.Phone)) return Fail(rsp, "电话号码格式错误");
  // Four digits, 1000 to 9998, from the cryptographic source: a code must not be predictable.
  core::Result<int64_t> code = tools::SecureRandInt64(1000, 9999);
  if (!code) {
    logs::Errorf("SendMsg: no verification code: %s", code.error().Text());
    return Fail(rsp, "发送短信失败");
  }
  const std::string text = std::to_string(*code);
  if (!UserService()->NewClient()->SmsCaptcha(std::to_string(req.Phone), text)) {
    return Fail(rsp, "发送短信失败");
  }
  rsp.Data.Code = text;
}

}  // namespace admins
