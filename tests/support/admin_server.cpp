/*
 * Runs the admin API in the test process and lets a test send it requests and read the log they
 * cause. The constructor builds upwards, from database and log to configuration, routes and
 * listening server, and the destructor takes these down from the server back. Post signs its
 * fields, hands them to Send and checks the form of the answer; Send itself checks nothing, so it
 * also suits requests that should be refused.
 */
#include "support/admin_server.h"

#include <gtest/gtest.h>

#include "admin/admin.h"
#include "config/config.h"
#include "core/logs.h"
#include "form/form.h"
#include "store/db/dbx.h"
#include "support/child.h"
#include "tools/md5.h"

namespace testsupport {

AdminServer::AdminServer(const std::string& name, const std::string& extra_yaml,
                         const std::function<void(http::Router&)>& more_routes) {
  db_ = std::make_unique<ScratchDatabase>(name);
  core::Error err = dbx::ConnMySQL(Env("CLUB_MYSQL_ADDR"), db_->name(), Env("CLUB_MYSQL_USER"),
                                   Env("CLUB_MYSQL_PASSWORD"), 4, 16);
  // Fatal assertions cannot be used in a constructor, so a failure is recorded and the setup goes
  // on.
  EXPECT_FALSE(err) << err.Text();

  log_dir_ = std::filesystem::temp_directory_path() / db_->name();
  std::filesystem::create_directories(log_dir_);
  logs::Init(log_dir_.string(), name, logs::kDebug, true);
  Configure(extra_yaml);

  router_ = std::make_unique<http::Router>();
  admin::Register(*router_);
  if (more_routes) more_routes(*router_);
  http::Options options;
  options.address = "127.0.0.1";
  server_ = std::make_unique<http::Server>(options, *router_);
  err = server_->Start();
  EXPECT_FALSE(err) << err.Text();
}

AdminServer::~AdminServer() {
  // The server was built on the router and goes first. The connection is closed before its
  // database goes, and the log is moved off its files before they are removed.
  server_.reset();
  router_.reset();
  dbx::Close();
  db_.reset();
  logs::Init("", "", logs::kInfo, false);
  std::error_code ec;
  // The error_code form does not throw, which matters in a destructor.
  std::filesystem::remove_all(log_dir_, ec);
}

void AdminServer::Configure(const std::string& extra_yaml, const std::string& run_mode) {
  const core::Error err = config::LoadYaml("port: 8080\nrun_mode: " + run_mode + "\nsign_key: \"" +
                                           kKey + "\"\n" + extra_yaml);
  EXPECT_FALSE(err) << err.Text();
}

uint16_t AdminServer::port() const { return server_->Port(); }

std::string AdminServer::Signed(const std::string& fields) {
  form::Values v;
  EXPECT_FALSE(form::ParseQuery(fields, v)) << fields;
  // The digest is made from the parsed fields, while the text sent keeps its encoding. "a=1"
  // becomes "a=1&sign=" and the digest; empty fields give no leading "&".
  const std::string sign = tools::Md5(tools::SignedForm(v), kKey);
  return (fields.empty() ? "" : fields + "&") + "sign=" + sign;
}

std::string AdminServer::Post(const std::string& path, const std::string& fields) {
  const auto r = Send("POST", path, Signed(fields));
  if (!r) return "<no answer>";
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  return r->body;
}

std::optional<Response> AdminServer::Send(const std::string& method, const std::string& target,
                                          const std::string& body,
                                          const std::string& content_type) {
  Client client(server_->Port());
  return client.Do(method, target, body, content_type);
}

std::string AdminServer::LogText() const {
  logs::FlushForTest();
  std::string all;
  // Directory order is unspecified, so lines from different files may come in any order.
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_))
    all += ReadFile(entry.path());
  return all;
}

}  // namespace testsupport
