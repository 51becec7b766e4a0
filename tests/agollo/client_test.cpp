// The remote configuration client against sim/config-server over HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "agollo/agollo.h"
#include "agollo/internal.h"
#include "core/ascii.h"
#include "support/config_server.h"
#include "support/env.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Decode target for club.yaml. The third string of each Field is the key as the YAML text spells
// it, so `run_mode: debug` lands in RunMode.
struct Inner {
  int64_t Port = 0;
  std::string RunMode;
  std::vector<std::string> Brokers;
  static constexpr auto fields = std::tuple{core::Field{"Port", &Inner::Port, "port"},
                                            core::Field{"RunMode", &Inner::RunMode, "run_mode"},
                                            core::Field{"Brokers", &Inner::Brokers, "brokers"}};
};

// The whole two-namespace map: keys are namespace names.
struct Both {
  std::map<std::string, std::string> Application;
  // Stays null until the club.yaml namespace is decoded, so test for null before reading through
  // it.
  std::shared_ptr<const Inner> Club;
  static constexpr auto fields =
      std::tuple{core::Field{"Application", &Both::Application, "application"},
                 core::Field{"Club", &Both::Club, "club.yaml"}};
};

// Sets the agollo_* variables for one test and clears them after.
class Env {
 public:
  explicit Env(std::map<std::string, std::string> vars) {
    // Clearing first keeps values from the surrounding shell out of the test. Only the names in
    // kNames are cleared, so a variable missing from that list would outlive the test.
    for (const char* k : kNames) unsetenv(k);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    for (const char* k : kNames) unsetenv(k);
  }

 private:
  static constexpr const char* kNames[] = {
      "agollo_appid", "agollo_cluster",          "agollo_namespaces",
      "agollo_ip",    "agollo_onenamespacemode", "agollo_tagname"};
};

// Leaves OneNamespaceMode and EnableLocalCache at their defaults; tests that need them set them on
// the returned value.
agollo::Conf ConfFor(const testsupport::ConfigServer& sim, std::vector<std::string> namespaces) {
  agollo::Conf c;
  c.AppID = "club-admin";
  c.Cluster = "default";
  c.IP = sim.Addr();
  c.NameSpaceNames = std::move(namespaces);
  c.TagName = "yaml";
  return c;
}

TEST(AgolloConfTest, FromEnvironment) {
  struct Case {
    std::string one_namespace_mode;
    bool want;
  };
  // The match is exact and case-sensitive: "1" and "yes" turn the mode on, while "true", "YES" and
  // an empty value leave it off.
  for (const Case& c : {Case{"true", false}, Case{"1", true}, Case{"yes", true}, Case{"", false},
                        Case{"YES", false}}) {
    // agollo_cluster and agollo_tagname are left out on purpose of the checks below: the cluster
    // falls back to "default", the tag name to an empty string.
    Env env({{"agollo_appid", "app"},
             {"agollo_ip", "127.0.0.1:1"},
             {"agollo_namespaces", "club.yaml,application"},
             {"agollo_onenamespacemode", c.one_namespace_mode}});
    auto conf = agollo::NewConfWithENV();
    ASSERT_TRUE(conf) << conf.error().Text();
    EXPECT_EQ(conf->OneNamespaceMode, c.want) << c.one_namespace_mode;
    EXPECT_EQ(conf->Cluster, "default");
    EXPECT_THAT(conf->NameSpaceNames, ElementsAre("club.yaml", "application"));
    EXPECT_EQ(conf->TagName, "");
  }
  for (const char* missing : {"agollo_appid", "agollo_ip"}) {
    std::map<std::string, std::string> vars{{"agollo_appid", "app"}, {"agollo_ip", "127.0.0.1:1"}};
    // setenv with "" leaves the variable present but empty, so this shows that an empty value
    // counts as not set.
    vars[missing] = "";
    Env env(vars);
    auto conf = agollo::NewConfWithENV();
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().Text(), "environment variable not set");
  }
}

TEST(AgolloConfTest, FromFile) {
  const std::string name = "/tmp/agollo-conf-test-" + std::to_string(getpid()) + ".json";
  {
    // The stream lives in its own block so that it is flushed and closed before NewConf reads the
    // file.
    std::ofstream out(name);
    out << R"({"appId":"app","cluster":"","namespaceNames":["a.yaml"],"ip":"h:1",
               "oneNamespaceMode":true,"tagname":"yaml","enable_local_cache":true})";
  }
  auto conf = agollo::NewConf(name);
  // Removed before the assertions, which may return early. The same path then serves as the
  // missing file further down.
  std::filesystem::remove(name);
  ASSERT_TRUE(conf) << conf.error().Text();
  EXPECT_EQ(conf->AppID, "app");
  EXPECT_EQ(conf->Cluster, "");  // no default on this path
  EXPECT_THAT(conf->NameSpaceNames, ElementsAre("a.yaml"));
  EXPECT_TRUE(conf->OneNamespaceMode);
  EXPECT_TRUE(conf->EnableLocalCache);

  // A failed load both returns its error and prints it, so the captured text must equal the
  // returned one with "err: " in front and a newline behind.
  testing::internal::CaptureStdout();
  auto missing = agollo::NewConf(name);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing);
  EXPECT_EQ(out, "err: " + missing.error().Text() + "\n");
}

TEST(AgolloClientTest, StartsFromEnvironmentWithTheDefaultCluster) {
  testsupport::ConfigServer sim;
  sim.Write("club-admin", "default", "club.yaml", "port: 8080\nrun_mode: debug\n");
  Env env({{"agollo_appid", "club-admin"},
           {"agollo_ip", sim.Addr()},
           {"agollo_namespaces", "club.yaml"},
           {"agollo_onenamespacemode", "1"},
           {"agollo_tagname", "yaml"}});
  Inner rec;
  // An error object is true when something failed, so ASSERT_FALSE means success here. The NewConf
  // results above work the other way round: true means a configuration was loaded.
  ASSERT_FALSE(agollo::StartAndUnmarshal(&rec));
  EXPECT_EQ(rec.Port, 8080);
  EXPECT_EQ(rec.RunMode, "debug");
  EXPECT_EQ(agollo::DefaultClient()->GetConf().Cluster, "default");
  // The default client is not a local of this test, so it is shut down explicitly while the server
  // it polls is still running.
  agollo::Shutdown();
}

TEST(AgolloClientTest, TwoNamespacesDecodeAsOneMap) {
  testsupport::ConfigServer sim;
  sim.Write("club-admin", "default", "club.yaml", "port: 8080\nbrokers: [a, b]\n");
  // One line has spaces around the equals sign and one has none; both must give a bare key and
  // value.
  sim.Write("club-admin", "default", "application", "k1 = v1\nk2=v2\n");
  agollo::Conf conf = ConfFor(sim, {"club.yaml", "application"});
  // With two namespaces the result is keyed by namespace name even in this mode. With a single
  // namespace the same mode decodes straight into Inner, as the test above does.
  conf.OneNamespaceMode = true;
  agollo::Client client(conf);
  ASSERT_FALSE(client.Start());
  Both rec;
  ASSERT_FALSE(client.Unmarshal(&rec));
  EXPECT_EQ(rec.Application, (std::map<std::string, std::string>{{"k1", "v1"}, {"k2", "v2"}}));
  ASSERT_TRUE(rec.Club);
  EXPECT_EQ(rec.Club->Port, 8080);
  EXPECT_THAT(rec.Club->Brokers, ElementsAre("a", "b"));
  // The lookup names no namespace and still finds the key from application. The second argument
  // comes back when the key is absent.
  EXPECT_EQ(client.GetStringValue("k1", "d"), "v1");
  EXPECT_EQ(client.GetStringValue("absent", "d"), "d");
  EXPECT_EQ(client.GetNameSpaceContent("club.yaml", ""), "port: 8080\nbrokers: [a, b]\n");
  EXPECT_THAT(client.GetAllKeys("application"), ElementsAre("k1", "k2"));
}

TEST(AgolloClientTest, ChangeEventsCarryPerKeyChanges) {
  testsupport::ConfigServer sim;
  // The comment line lets the text change while the keys stay equal. The keys keep, mod and del
  // each cover one outcome: unchanged, modified and deleted.
  sim.Write("club-admin", "default", "application", "# v1\nkeep=1\nmod=old\ndel=gone\n");
  agollo::Client client(ConfFor(sim, {"application"}));
  ASSERT_FALSE(client.Start());
  testsupport::Inbox<agollo::ChangeEvent> events;
  // The handler refers to events, which is declared after client and so destroyed before it. That
  // is why Stop is called at the end, while events still exists.
  client.OnConfigChange([&](const agollo::ChangeEvent& e) { events.Push(e); });

  // A new release with the same configurations: fetched, but no event.
  const std::string first_key = client.ReleaseKey("application");
  sim.Write("club-admin", "default", "application", "# v2\nkeep=1\nmod=old\ndel=gone\n");
  // Waiting for the new release key proves that the second text was fetched on its own. Without
  // it, the third write could replace that text unseen and the silent release would go untested.
  ASSERT_TRUE(testsupport::Await([&] { return client.ReleaseKey("application") != first_key; }));

  sim.Write("club-admin", "default", "application", "keep=1\nmod=new\nadd=fresh\n");
  agollo::ChangeEvent e;
  ASSERT_TRUE(events.Pop(e));
  EXPECT_EQ(e.Namespace, "application");
  // Three entries means keep is not reported. The size is checked before the lookups because
  // operator[] would insert an entry for a missing key.
  ASSERT_EQ(e.Changes.size(), 3u);
  EXPECT_EQ(e.Changes["mod"].ChangeType, agollo::MODIFY);
  EXPECT_EQ(e.Changes["mod"].OldValue, "old");
  EXPECT_EQ(e.Changes["mod"].NewValue, "new");
  EXPECT_EQ(e.Changes["del"].ChangeType, agollo::DELETE);
  EXPECT_EQ(e.Changes["del"].OldValue, "gone");
  EXPECT_EQ(e.Changes["add"].ChangeType, agollo::ADD);
  EXPECT_EQ(e.Changes["add"].NewValue, "fresh");
  EXPECT_EQ(events.Size(), 0u);
  EXPECT_EQ(agollo::ChangeTypeString(agollo::DELETE), "DELETE");
  EXPECT_EQ(agollo::ChangeTypeString(7), "UNKNOW");
  client.Stop();
}

TEST(AgolloClientTest, OneEventIsHandledAtATime) {
  testsupport::ConfigServer sim;
  sim.Write("club-admin", "default", "application", "n=0\n");
  agollo::Client client(ConfFor(sim, {"application"}));
  ASSERT_FALSE(client.Start());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  testsupport::Inbox<std::string> seen;
  // The value is pushed before the handler blocks, so the test can see that it was entered. Once
  // release is true, later calls pass the wait at once.
  client.OnConfigChange([&](const agollo::ChangeEvent& e) {
    seen.Push(e.Changes.at("n").NewValue);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  sim.Write("club-admin", "default", "application", "n=1\n");
  std::string v;
  ASSERT_TRUE(seen.Pop(v));
  EXPECT_EQ(v, "1");
  // The handler is still busy: the next change is fetched, but its event waits for it.
  sim.Write("club-admin", "default", "application", "n=2\n");
  ASSERT_TRUE(testsupport::Await([&] { return client.GetStringValue("n", "") == "2"; }));
  // The client already serves "2" while the handler is still inside the event for "1", so values
  // are updated ahead of event delivery.
  EXPECT_EQ(seen.Size(), 0u);
  {
    // The flag changes under the mutex the handler waits with, so the wake-up cannot fall between
    // its check and its sleep.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(seen.Pop(v));
  EXPECT_EQ(v, "2");
  client.Stop();
}

TEST(AgolloPollerTest, FailingHandlerKeepsTheNotificationId) {
  testsupport::ConfigServer sim(1);
  sim.Write("club-admin", "default", "application", "a=1\n");
  int calls = 0;
  // Fails on calls 1 and 2 and succeeds from call 3 on.
  agollo::LongPoller poller(ConfFor(sim, {"application"}), [&](const std::string& ns) {
    EXPECT_EQ(ns, "application");
    return ++calls <= 2 ? core::Error::New("fetch failed") : core::Error();
  });
  EXPECT_EQ(poller.PumpUpdates().Text(), "fetch failed");
  // -1 is the id before any notification has been handled. Since the failure leaves it there, the
  // next poll gets the same namespace reported again.
  EXPECT_EQ(poller.Notifications()["application"], -1);
  EXPECT_TRUE(poller.PumpUpdates());  // reported again
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(poller.PumpUpdates());
  EXPECT_EQ(calls, 3);
  // Only the third call succeeded, so only now has the server's id replaced -1. The following poll
  // sends that id and finds nothing new.
  EXPECT_GT(poller.Notifications()["application"], 0);
  EXPECT_FALSE(poller.PumpUpdates());  // held, then 304: nothing to handle
  EXPECT_EQ(calls, 3);
}

// A change whose fetch the service answers with an error is not lost: the namespace's id is
// kept, so the change is fetched again once the service recovers. A 304 is an answer: the id
// advances and the next change is the one fetched.
TEST(AgolloClientTest, FailedFetchIsRetriedAndNotModifiedIsNot) {
  struct Case {
    int status;
    bool retried;
  };
  for (const Case c : {Case{500, true}, Case{404, true}, Case{304, false}}) {
    SCOPED_TRACE(c.status);
    // A fresh server for each case starts the count of forced answers at zero; the one-second hold
    // keeps the poll rounds short.
    testsupport::ConfigServer sim(1);
    sim.Write("club-admin", "default", "application", "a=1\n");
    agollo::Client client(ConfFor(sim, {"application"}));
    ASSERT_FALSE(client.Start());
    testsupport::Inbox<agollo::ChangeEvent> events;
    client.OnConfigChange([&](const agollo::ChangeEvent& e) { events.Push(e); });

    // The forced status must be in place before the write, or the fetch triggered by a=2 could
    // succeed.
    sim.FailFetches("club-admin", "default", "application", c.status);
    sim.Write("club-admin", "default", "application", "a=2\n");
    auto served = [&] { return sim.FailedFetches("club-admin", "default", "application"); };
    if (c.retried) {
      // The next poll reports the namespace again, and it is fetched again.
      ASSERT_TRUE(testsupport::Await([&] { return served() >= 2; }));
    } else {
      ASSERT_TRUE(testsupport::Await([&] { return served() >= 1; }));
      // Two more poll rounds (2 s apart, each held 1 s): none reports the namespace again.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_EQ(served(), 1);
    }
    // Neither an error status nor a 304 changes the stored value, so the client still serves the
    // one from Start.
    EXPECT_EQ(client.GetStringValue("a", ""), "1");
    sim.FailFetches("club-admin", "default", "application", 0);
    // After a 304 the id has moved on, so lifting the forced status alone triggers no fetch. A
    // further write is needed, and the event then goes from "1" to "3", skipping "2".
    if (!c.retried) sim.Write("club-admin", "default", "application", "a=3\n");

    agollo::ChangeEvent e;
    ASSERT_TRUE(events.Pop(e, std::chrono::seconds(10)));
    EXPECT_EQ(e.Changes["a"].OldValue, "1");
    EXPECT_EQ(e.Changes["a"].NewValue, c.retried ? "2" : "3");
    client.Stop();
  }
}

TEST(AgolloClientTest, UnreachableOrUnknownServiceNeverHangs) {
  {
    testsupport::ConfigServer sim;
    sim.Write("club-admin", "default", "club.yaml", "port: 1\n");
    agollo::Conf conf = ConfFor(sim, {"club.yaml"});
    conf.AppID = "other-app";  // 404
    agollo::Client client(conf);
    // A 404 is not an error for Start or Unmarshal: both succeed and the record keeps its
    // defaults.
    EXPECT_FALSE(client.Start());
    Inner rec;
    EXPECT_FALSE(client.Unmarshal(&rec));
    EXPECT_EQ(rec.Port, 0);
  }
  std::string addr;
  {
    // Lives only long enough to give out its address. Its destructor kills the server, which
    // leaves a port with no listener.
    testsupport::ConfigServer gone;
    addr = gone.Addr();
  }
  agollo::Conf conf;
  conf.AppID = "club-admin";
  conf.Cluster = "default";
  conf.IP = addr;
  conf.NameSpaceNames = {"club.yaml"};
  agollo::Client client(conf);
  // Unlike the 404 above, a failed connection is reported as an error.
  EXPECT_TRUE(client.Start());
}

// A peer that answers every request with whatever `answer(path)` gives, then closes.
class ScriptedPeer {
 public:
  // The callback runs on the peer's own thread, one connection at a time, so a slow answer holds
  // up the next request.
  explicit ScriptedPeer(std::function<std::string(const std::string& path)> answer)
      : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes the kernel choose a free one; getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        // The loop ends here once the destructor has shut the listening socket down.
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request body is not waited for. If
        // the client closes early, whatever arrived is used.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp = req.find(' ');
        // Takes the text between the first two spaces, query included. For "GET /a?b HTTP/1.1" the
        // spaces are at 3 and 8, so 4 characters from index 4 give "/a?b".
        const std::string path =
            sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        const std::string rsp = answer_(path);
        [[maybe_unused]] ssize_t w = write(c, rsp.data(), rsp.size());
        close(c);
      }
    });
  }
  ~ScriptedPeer() {
    // shutdown makes the blocked accept return, which lets the thread finish. It must be joined
    // before the members it uses are destroyed.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  std::string addr_;
  std::thread thread_;
};

std::string Http200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(AgolloClientTest, GarbageAnswersFailCleanly) {
  agollo::Conf conf;
  conf.AppID = "club-admin";
  conf.Cluster = "default";
  conf.NameSpaceNames = {"application"};
  {
    // Every path gets the same text, so Start already fails on the notifications poll and never
    // gets as far as a configuration.
    ScriptedPeer peer([](const std::string&) { return Http200("<html>not json"); });
    conf.IP = peer.Addr();
    agollo::Client client(conf);
    EXPECT_THAT(client.Start().Text(), HasSubstr("notifications answer"));
  }
  {
    ScriptedPeer peer([](const std::string& path) {
      // rfind with position 0 is a starts-with test. The poll gets a valid answer, so the failure
      // comes from the later fetch, where the value of "a" is a number instead of a string.
      if (path.rfind("/notifications/v2?", 0) == 0) {
        return Http200(R"([{"namespaceName":"application","notificationId":5}])");
      }
      return Http200(R"({"namespaceName":"application","configurations":{"a":1}})");
    });
    conf.IP = peer.Addr();
    agollo::Client client(conf);
    EXPECT_THAT(client.Start().Text(), HasSubstr("configuration answer for application"));
    // A rejected answer leaves nothing behind, so the lookup returns its default.
    EXPECT_EQ(client.GetStringValue("a", "none"), "none");
  }
  {
    // Not an HTTP status line. Only the presence of an error is checked, not its wording.
    ScriptedPeer peer([](const std::string&) { return std::string("garbage\r\n\r\n"); });
    conf.IP = peer.Addr();
    agollo::Client client(conf);
    EXPECT_TRUE(client.Start());
  }
}

TEST(AgolloPollerTest, StopEndsAHeldPoll) {
  // With a 60-second hold, a Stop that waited for the server's answer would stretch the test to
  // about a minute.
  testsupport::ConfigServer sim(60);
  sim.Write("club-admin", "default", "application", "a=1\n");
  testsupport::Inbox<std::string> handled;
  agollo::LongPoller poller(
      ConfFor(sim, {"application"}),
      [&](const std::string& ns) {
        handled.Push(ns);
        return core::Error();
      },
      std::chrono::milliseconds(1));
  poller.Start();
  std::string ns;
  ASSERT_TRUE(handled.Pop(ns));  // the first poll is answered at once; the next one is held
  poller.Stop();
  // Calling Stop a second time must do no harm.
  poller.Stop();
  EXPECT_GT(poller.Notifications()["application"], 0);
}

TEST(AgolloClientTest, SnapshotServesWhenTheServiceIsDown) {
  testsupport::ConfigServer sim;
  sim.Write("club-admin", "default", "club.yaml", "port: 8080\npassword: s3cret\n");
  const auto old_cwd = std::filesystem::current_path();
  // The snapshot is written relative to the working directory, so the test moves into the scratch
  // directory. The directory is process-wide and is restored at the end, before sim removes the
  // scratch one.
  std::filesystem::current_path(sim.Scratch());
  agollo::Conf conf = ConfFor(sim, {"club.yaml"});
  conf.OneNamespaceMode = true;
  conf.EnableLocalCache = true;
  {
    agollo::Client client(conf);
    ASSERT_FALSE(client.Start());
  }
  struct stat st {};
  // The file name is a dot, the AppID, an underscore and the cluster.
  ASSERT_EQ(stat(".club-admin_default", &st), 0);
  // The mask keeps just the permission bits. Owner-only access matters because the snapshot holds
  // the configuration, password included.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Stops the process but keeps its directory, so the snapshot is still there for the offline
  // client.
  sim.Kill();
  agollo::Client offline(conf);
  EXPECT_FALSE(offline.Start());
  Inner rec;
  EXPECT_FALSE(offline.Unmarshal(&rec));
  EXPECT_EQ(rec.Port, 8080);
  // The snapshot file still exists, but with the cache off it is not used and Start fails. This
  // shows that the success above came from the snapshot.
  conf.EnableLocalCache = false;
  agollo::Client plain(conf);
  EXPECT_TRUE(plain.Start());
  std::filesystem::current_path(old_cwd);
}

// A space becomes a plus, the characters ~ . _ - stay as they are, and * is escaped. Escaping
// works on bytes, so é, two bytes in UTF-8, gives %C3%A9.
TEST(AgolloUrlTest, QueryEscape) {
  // The escaping of the URLs' query components.
  EXPECT_EQ(core::QueryEscape("a b*~._-Z9/é[{\"x\":1}]"),
            "a+b%2A~._-Z9%2F%C3%A9%5B%7B%22x%22%3A1%7D%5D");
}

}  // namespace
