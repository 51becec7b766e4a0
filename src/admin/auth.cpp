// The Authorization and Cors middleware.
#include "admin/admin.h"
#include "config/config.h"
#include "core/answer.h"
#include "core/errs.h"
#include "core/text.h"
#include "tools/md5.h"

namespace admin {

namespace {

// The signature check's refusal: "msg", then "status".
struct Refusal {
  std::string Msg;
  int32_t Status = 0;
  static constexpr auto fields = std::tuple{core::Field{"Msg", &Refusal::Msg, "msg"},
                                            core::Field{"Status", &Refusal::Status, "status"}};
};

core::Answer Marshalled(std::string_view msg) {
  return core::JsonAnswer(Refusal{std::string(msg), errs::Code(errs::ErrUnauthorized)});
}

// The check's refusal of `msg`, marshalled once: a flood of unsigned requests is answered
// from these.
const core::Answer& RefusalOf(std::string_view msg) {
  static const core::Answer missing = Marshalled(tools::kSignMissing);
  static const core::Answer mismatch = Marshalled(tools::kSignMismatch);
  return msg == tools::kSignMissing ? missing : mismatch;
}

// What the signature check reads of the configuration, copied per thread and taken again only
// when the configuration changes: four locked reads and a copy of the key per request cost more
// than the rest of refusing one.
struct Settings {
  uint64_t generation = 0;
  bool cross = false;
  bool debug = false;
  std::string debug_token;
  std::string sign_key;
};

const Settings& CurrentSettings() {
  thread_local Settings s;
  // Read before the settings: a change in between makes the next call take them again.
  const uint64_t generation = config::Generation();
  if (s.generation != generation) {
    s.generation = generation;
    s.cross = config::GetCross();
    s.debug = config::RunMode() == "debug";
    s.debug_token = config::GetDebugToken();
    s.sign_key = config::GetSignKey();
  }
  return s;
}

}  // namespace

// The headers are set before the abort so that the 204 to a preflight request carries them.
void Cors(http::Context& c) {
  c.SetHeader("Access-Control-Allow-Origin", "*");
  c.SetHeader("Access-Control-Allow-Headers",
              "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid");
  c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, PATCH, DELETE");
  c.SetHeader("Access-Control-Expose-Headers",
              "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
              "Content-Type");
  c.SetHeader("Access-Control-Allow-Credentials", "true");
  if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
}

void Authorization(http::Context& c) {
  const Settings& settings = CurrentSettings();
  if (settings.cross) {
    Cors(c);
    if (c.Method() == "OPTIONS") return;
  }
  if (settings.debug) return;

  const form::Values& body_form = c.PostForm();
  if (!settings.debug_token.empty()) {
    std::optional<std::string_view> token = body_form.Find("token");
    if (token && tools::ConstantTimeEqual(*token, settings.debug_token)) return;
  }

  auto [ok, msg] = tools::VerifyBodyForm(body_form, settings.sign_key);
  if (!ok) {
    c.Write(RefusalOf(msg));
    c.Abort();
    return;
  }
  // Only the body form was signed: the handler binds from it alone.
  c.SetBindSources(form::Sources::kBodyForm);
}

}  // namespace admin
