// The document server on its own port 8076: not opened outside debug mode, and in debug mode a
// page that headless Chromium renders with every route of the route table.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "docs/docs.h"
#include "http/http.h"
#include "support/child.h"

namespace {

// True when something accepts connections on 127.0.0.1:port.
bool Listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(DocsBrowserTest, OnlyDebugModeOpensPort8076) {
  ASSERT_FALSE(Listening(docs::kPort)) << "port 8076 is taken by another process";
  for (const char* mode : {"release", "test", "", "Debug"}) {
    EXPECT_EQ(docs::StartInDebug(mode), nullptr) << mode;
    EXPECT_FALSE(Listening(docs::kPort)) << mode;
  }
  auto browser = docs::StartInDebug("debug");
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->Port(), docs::kPort);
  EXPECT_TRUE(Listening(docs::kPort));
  // A second server cannot listen there: logged, and null.
  EXPECT_EQ(docs::StartInDebug("debug"), nullptr);
  browser.reset();
  EXPECT_FALSE(Listening(docs::kPort));
}

TEST(DocsBrowserTest, ChromiumListsEveryRouteOfTheTable) {
  auto browser = docs::StartInDebug("debug");
  ASSERT_NE(browser, nullptr);
  testsupport::Child node(
      {.argv = {"node", DOCS_BROWSER_SCRIPT, "http://127.0.0.1:8076/swagger/index.html"}});
  ASSERT_TRUE(node.ok()) << node.error();
  std::vector<std::string> listed;
  for (std::string line; !(line = node.ReadLine(std::chrono::seconds(120))).empty();) {
    listed.push_back(line);
  }
  const int status = node.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "list_routes.js failed";

  http::Router router;
  admin::Register(router);
  std::vector<std::string> routed;
  for (const std::string& r : router.Routes())
    routed.push_back(r.substr(std::string("POST /v1").size()));
  std::sort(listed.begin(), listed.end());
  std::sort(routed.begin(), routed.end());
  EXPECT_EQ(listed, routed);
  EXPECT_EQ(listed.size(), 20u);
}

}  // namespace
