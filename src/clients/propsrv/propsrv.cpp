/*
 * Puts a logging layer over the process-wide prop client: errors and exceptions derived from
 * std::exception end as log lines, and OpDataXX also gives its caller false. Conn sets up that
 * client through InitClient, and OpDataXX fetches it with DefaultClient on each call, so no state
 * is kept here. Until a client exists, OpDataXX logs and refuses.
 */
#include "clients/propsrv/propsrv.h"

#include <cstdio>
#include <exception>

#include "clients/prop/client.h"
#include "core/logs.h"
#include "core/text.h"

namespace propsrv {
namespace {

std::string_view Describe(const std::exception& e) { return e.what(); }

}  // namespace

void Conn(const std::string& addr, int64_t port, int64_t timeout) {
  try {
    prop::Config config;
    config.Addr = text::Sprintf("%s:%d", addr, port);
    config.RequestTimeout = timeout;
    if (core::Error err = prop::InitClient(std::move(config))) {
      logs::Errorf("prop InitClient err:%s", err.Text());
      return;
    }
    std::fputs("\n[PropSrv] conn... success!!! \n", stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    logs::Errorf("prop InitClient panic:%v", Describe(e));
  }
}

bool OpDataXX(const pb::User& user, std::string_view optype,
              const std::map<int32_t, int64_t>& props, std::span<const std::string> ext,
              int64_t flag) {
  try {
    prop::Client* client = prop::DefaultClient();
    if (!client) {
      logs::Errorf("prop OpDataXX panic:%v", "prop client not initialized");
      return false;
    }
    // The mask leaves 0 or 1: a flag of 6 sends 0, a flag of 7 sends 1.
    const auto bit = static_cast<uint8_t>(flag & 1);
    // The session form needs both a hall and a token. Testing HallID first also keeps negative
    // values away from the unsigned cast.
    prop::Result r =
        user.HallID >= 1 && !user.Token.empty()
            ? client->ActionWithSession(optype, user.ID, static_cast<uint32_t>(user.HallID),
                                        user.Token, props, bit, ext)
            : client->Action(optype, user.ID, props, bit, ext);
    if (r.IsOK()) return true;
    logs::Errorf(
        "propClient OpDataXX fali: optype:%s userID:%d  hallID:%d awards:%v ext:%v err:%v "
        "code:%d",
        optype, user.ID, user.HallID, props, ext, r.Err, r.Code);
    return false;
  } catch (const std::exception& e) {
    logs::Errorf("prop OpDataXX panic:%v", Describe(e));
    return false;
  }
}

}  // namespace propsrv
