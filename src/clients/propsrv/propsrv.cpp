#include "clients/propsrv/propsrv.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "clients/prop/client.h"
#include "core/logs.h"
#include "core/text.h"

namespace propsrv {
namespace {

std::string_view Describe(const std::exception& e) { return e.what(); }

std::atomic<LateAnswerSink> late_sink{nullptr};

// Forwards the client's unclaimed answers to the sink installed now.
void InstallOn(prop::Client* client) {
  if (!client) return;
  client->SetLateAnswerHandler([](const prop::RequestID& id, const prop::Result& r) {
    if (LateAnswerSink sink = late_sink.load(std::memory_order_acquire)) {
      sink(std::string_view(id.data(), id.size()), r.IsOK(), r.Code);
    }
  });
}

// Written by the calling function, so the line names OpDataXX (or OpDataWithID).
constexpr std::string_view kFailureLine =
    "propClient OpDataXX fali: optype:%s userID:%d  hallID:%d awards:%v ext:%v err:%v code:%d";

}  // namespace

void SetLateAnswerSink(LateAnswerSink sink) {
  late_sink.store(sink, std::memory_order_release);
  InstallOn(prop::DefaultClient());
}

std::string NewRequestID() { return prop::GenerateUUID().Str(); }

Outcome OpDataWithID(const std::string& request_id, const pb::User& user, std::string_view optype,
                     const std::map<int32_t, int64_t>& props, std::span<const std::string> ext,
                     int64_t flag) {
  try {
    prop::Client* client = prop::DefaultClient();
    if (!client) {
      logs::Errorf("prop OpDataXX panic:%v", "prop client not initialized");
      return Outcome::kRefused;
    }
    prop::Result r = client->ActionWithID(prop::StringToUUID(request_id), optype, user.ID, props,
                                          static_cast<uint8_t>(flag & 1), ext);
    if (r.IsOK()) return Outcome::kSucceeded;
    logs::Errorf(kFailureLine, optype, user.ID, user.HallID, props, ext, r.Err, r.Code);
    // A code of the server's own is its refusal; a local failure after the request was handed
    // to the connection leaves the outcome open.
    if (r.Code != -1 || !r.Sent) return Outcome::kRefused;
    return Outcome::kUnknown;
  } catch (const std::exception& e) {
    // Raised before the request was handed over (the body could not be built).
    logs::Errorf("prop OpDataXX panic:%v", Describe(e));
    return Outcome::kRefused;
  }
}

void Conn(const std::string& addr, int64_t port, int64_t timeout) {
  try {
    prop::Config config;
    config.Addr = text::Sprintf("%s:%d", addr, port);
    config.RequestTimeout = timeout;
    core::Error err = prop::InitClient(std::move(config));
    // A client whose first dial failed exists all the same, reconnecting.
    InstallOn(prop::DefaultClient());
    if (err) {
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
    const auto bit = static_cast<uint8_t>(flag & 1);
    prop::Result r =
        user.HallID >= 1 && !user.Token.empty()
            ? client->ActionWithSession(optype, user.ID, static_cast<uint32_t>(user.HallID),
                                        user.Token, props, bit, ext)
            : client->Action(optype, user.ID, props, bit, ext);
    if (r.IsOK()) return true;
    logs::Errorf(kFailureLine, optype, user.ID, user.HallID, props, ext, r.Err, r.Code);
    return false;
  } catch (const std::exception& e) {
    logs::Errorf("prop OpDataXX panic:%v", Describe(e));
    return false;
  }
}

}  // namespace propsrv
