// The run modes, the route table and the server of the admin API.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "admin/admin.h"
#include "admin/idempotency.h"
#include "admins/admins.h"
#include "admins/cards.h"
#include "admins/closure.h"
#include "admins/create.h"
#include "admins/dissolve.h"
#include "core/logs.h"
#include "core/process_wide.h"
#include "core/request_scope.h"
#include "core/text.h"

namespace admin {

namespace {
std::atomic<Mode> router_mode{Mode::kDebug};
}  // namespace

core::Result<Mode> ParseMode(std::string_view mode) {
  if (mode == "debug" || mode.empty()) return Mode::kDebug;
  if (mode == "release") return Mode::kRelease;
  if (mode == "test") return Mode::kTest;
  return core::Error::New(
      text::Sprintf("router mode unknown: %s (available modes: debug release test)", mode));
}

Mode RouterMode() { return router_mode.load(); }

void RequestID(http::Context& c) {
  const std::string_view given = c.Header("X-Request-Id");
  if (core::SafeRequestId(given)) {
    c.SetRequestId(given);
  } else {
    const core::NewId id = core::NewRequestIdDigits();
    c.SetRequestId({id.data(), id.size()});
  }
  c.SetHeader("X-Request-Id", c.RequestId());
}

void Register(http::Router& router) {
  router.Use(RequestID);
  router.Use(Authorization);
  auto v1 = router.Group("/v1");
  // The route table, in its order. Each operation's route joins it where it stands here.
  // The routes that change something take an Idempotency-Key; the look-ups and the log-service
  // test ignore it.
  auto changing = [&v1](std::string_view path, http::Handler handler) {
    v1.POST(path, Idempotent("/v1" + std::string(path), std::move(handler)));
  };
  changing("/admin/closureClub", admins::ClosureClub);
  changing("/admin/closureClubV2", admins::ClosureClubV2);
  changing("/admin/cancelop", admins::Cancelop);
  changing("/admin/cancelopV2", admins::CancelopV2);
  changing("/admin/opClosureGame", admins::OpClosureGame);
  changing("/admin/opClosureGameV2", admins::OpClosureGameV2);
  changing("/admin/createClub", admins::Create);
  changing("/admin/dissolveClub", admins::Dissolve);
  changing("/admin/dissolveClubV2", admins::DissolveV2);
  // An operator's settlement of an unconfirmed card return: settling twice answers that there is
  // nothing to settle, so it needs no key of its own.
  v1.POST("/admin/settleDissolve", admins::SettleDissolve);
  changing("/admin/opCard", admins::OpCard);
  changing("/admin/opCardV2", admins::OpCardV2);
  changing("/admin/replaceManage", admins::ReplaceManage);
  v1.POST("/admin/userInfo", admins::UserInfo);
  v1.POST("/admin/userInfo2", admins::UserInfo2);
  changing("/admin/propx", admins::Propx);
  changing("/admin/sendMsg", admins::SendMsg);
  v1.POST("/admin/alitest", admins::AliTest);
  changing("/admin/setRegion", admins::ReRegion);
  changing("/admin/setCate", admins::SetCate);
}

namespace {
// The server Run serves, for Shutdown. Whichever of the two takes it out (Set(nullptr) gives the
// instance it replaced) stops it, so it is stopped once, by one thread.
core::ProcessWide<http::Server> serving;
std::atomic<bool> shut_down{false};
}  // namespace

bool Shutdown(std::chrono::milliseconds grace) {
  shut_down.store(true);
  std::shared_ptr<http::Server> server = serving.Set(nullptr);
  if (!server) return true;
  if (!server->Drain(grace)) return false;
  server->Stop();  // nothing runs any more: returns at once, and Run returns
  return true;
}

core::Error Run(int64_t port, const std::vector<std::string>& modes, RunOptions extra) {
  if (!modes.empty()) {
    core::Result<Mode> mode = ParseMode(modes.front());
    if (!mode) {
      std::fprintf(stderr, "%s\n", mode.error().Text().c_str());
      logs::FlushAndExit(1);  // at once: other threads are running
    }
    router_mode = *mode;
  }
  if (port < 0 || port > 65535) {
    return core::Error::New(text::Sprintf("listen tcp :%d: invalid port", port));
  }
  http::Router router;
  Register(router);
  http::Options options;
  options.port = static_cast<uint16_t>(port);
  options.observer = std::move(extra.observer);
  auto server = std::make_shared<http::Server>(options, router);
  if (core::Error err = server->Start()) return err;
  serving.Set(server);
  // A stop that came first has not seen the server: it is stopped here.
  if (shut_down.load() && serving.Set(nullptr) == server) {
    server->Stop();
    return {};
  }
  server->Wait();  // until Shutdown's Stop
  return {};
}

}  // namespace admin
