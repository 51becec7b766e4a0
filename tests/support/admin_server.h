// The admin API end to end, for handler tests: a scratch database of the test's own connected as
// the service's database, the service log written to files of the test's own at debug level, the
// configuration loaded from YAML with a signing key, and the admin router served on 127.0.0.1.
//
//   static testsupport::AdminServer* server_;      // made in SetUpTestSuite
//   server_ = new testsupport::AdminServer("closure_test");
//   EXPECT_EQ(server_->Post("/v1/admin/closureClub", "clubid=7&ban_promoter=3"), kOk);
//   EXPECT_THAT(server_->LogText(), HasSubstr("ClosureClub: body: "));
//
// Needs the servers of scripts/stack.sh (CLUB_MYSQL_ADDR and the others); fails without them.
// One per test binary: it sets process-wide state (the database, the log, the configuration).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http.h"
#include "support/database.h"
#include "support/http_client.h"

namespace testsupport {

class AdminServer {
 public:
  // The key every request is signed with.
  static constexpr const char* kKey = "00112233445566778899aabbccddeeff";

  // `name` prefixes the scratch database and the log directory; `extra_yaml` is added to the
  // configuration (see Configure); `more_routes` may add routes of the test's own to the router
  // before it serves.
  explicit AdminServer(const std::string& name, const std::string& extra_yaml = "",
                       const std::function<void(http::Router&)>& more_routes = nullptr);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Loads the configuration "port", "run_mode" and "sign_key" followed by `extra_yaml` (more
  // root keys or sections, one per line).
  void Configure(const std::string& extra_yaml = "", const std::string& run_mode = "release");

  ScratchDatabase& db() { return *db_; }
  http::Router& router() { return *router_; }
  uint16_t port() const;

  // The URL-encoded `fields` with their "sign" added.
  static std::string Signed(const std::string& fields);

  // Posts `fields` signed to `path` (e.g. "/v1/admin/setCate"); the answer's body, after checking
  // that it came with status 200 and as JSON. "<no answer>" when the connection ended first.
  std::string Post(const std::string& path, const std::string& fields);

  // Sends one request as given; the answer, if one came.
  std::optional<Response> Send(
      const std::string& method, const std::string& target, const std::string& body,
      const std::string& content_type = "application/x-www-form-urlencoded");

  // Everything the service log has written so far (queued lines are written first).
  std::string LogText() const;

 private:
  std::unique_ptr<ScratchDatabase> db_;
  std::filesystem::path log_dir_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace testsupport
