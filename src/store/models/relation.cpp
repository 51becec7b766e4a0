// The inviter relations of departures from team matches, kept in Redis for the platform's
// other services.
#include <time.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "store/models/models.h"
#include "store/redis/redis.h"

namespace models {

namespace {

constexpr std::chrono::seconds kRelationTTL{48 * 3600};
constexpr int64_t kExitManageSeconds = 604800;  // 7 days

// The local date of a Unix time as "2006-01-02".
std::string LocalDate(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return text::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count();
}

// member -> inviter as a JSON object: members as JSON strings in ascending text order, inviters
// as numbers.
std::string InvitersJson(const std::map<int64_t, int64_t>& inviters) {
  std::map<std::string, int64_t> sorted;
  for (const auto& [member, inviter] : inviters) sorted[std::to_string(member)] = inviter;
  std::string out = "{";
  for (const auto& [member, inviter] : sorted) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += member;
    out += "\":";
    out += std::to_string(inviter);
  }
  out += '}';
  return out;
}

}  // namespace

void SaveInviterRelation(int64_t clubid, const std::map<int64_t, int64_t>& inviters,
                         const std::vector<int64_t>& members) {
  if (members.empty()) return;
  auto client = redis::Client();
  if (!client) return;
  const int64_t now = UnixNow();
  const std::string today = text::Sprintf("relation_%d_%s", clubid, LocalDate(now));
  const std::string yesterday = text::Sprintf("relation_%d_%s", clubid, LocalDate(now - 86400));
  const std::string need = text::Sprintf("relation_%d_need", clubid);
  const std::string inviter_key = text::Sprintf("relation_inviter_%d", clubid);

  // Each command waits for its reply; failures are not looked at.
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (int64_t m : members) ids.push_back(std::to_string(m));
  (void)client->SAdd(today, ids);
  const std::vector<std::string> days{today, yesterday};
  (void)client->SUnionStore(need, days);
  (void)client->Expire(today, kRelationTTL);
  (void)client->Expire(need, kRelationTTL);
  (void)client->HSet(inviter_key, std::to_string(now), InvitersJson(inviters));
  (void)client->Expire(inviter_key, kRelationTTL);
}

core::Result<bool> ExitManageRelation(int64_t clubid, int64_t userid) {
  auto client = redis::Client();
  if (!client) return true;
  const int64_t now = UnixNow();
  const std::string key = text::Sprintf("exitManage_clubid_%d", clubid);
  (void)client->ZAdd(key, static_cast<double>(now), std::to_string(userid));
  (void)client->ZRemRangeByScore(key, "0", std::to_string(now - kExitManageSeconds));
  (void)client->Expire(key, std::chrono::seconds(kExitManageSeconds));
  return true;
}

}  // namespace models
