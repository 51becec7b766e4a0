// The HTTP server through real sockets: routing and middleware, keep-alive, the limits and
// time-outs, handlers on the worker pool, and a handler that throws. What concerns reading a
// request runs on both paths a request is read on (ServedTest).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/http_client.h"

namespace {

using testsupport::Client;

core::Answer Text(std::string body) { return core::Answer{200, "text/plain", std::move(body)}; }

class ServerTest : public ::testing::Test {
 protected:
  void Start(http::Options options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<http::Server>(options, router_);
    core::Error err = server_->Start();
    ASSERT_FALSE(err) << err.Text();
  }
  uint16_t Port() const { return server_->Port(); }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// The two paths a request is read on: by its connection's I/O thread, or by the worker that
// answered the request before it on the same connection and waits for the next one.
enum class ReadPath { kIoThread, kWorker };

class ServedTest : public ServerTest, public ::testing::WithParamInterface<ReadPath> {
 protected:
  void Start(http::Options options = {}) {
    router_.POST("/warm", [](http::Context& c) { c.Write(Text("warm")); });
    options.worker_keep = GetParam() == ReadPath::kWorker ? std::chrono::milliseconds(1000)
                                                          : std::chrono::milliseconds(0);
    ServerTest::Start(options);
  }
  // On the worker path, has a handler answer a request of `client` first, so that what the
  // client sends next is read by the worker that waits for it.
  void Warm(Client& client) {
    if (GetParam() != ReadPath::kWorker) return;
    auto r = client.Do("POST", "/warm");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "warm");
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, ServedTest,
                         ::testing::Values(ReadPath::kIoThread, ReadPath::kWorker),
                         [](const auto& info) {
                           return info.param == ReadPath::kWorker ? "Worker" : "IoThread";
                         });

TEST_P(ServedTest, MiddlewareRunsInOrderForEveryRequestThenRouteOrNotFound) {
  std::mutex mu;
  std::vector<std::string> seen;
  router_.Use([&](http::Context& c) {
    std::lock_guard lock(mu);
    seen.push_back("first " + std::string(c.Method()) + " " + std::string(c.Path()));
    c.SetHeader("X-Seen", "one");
    c.SetHeader("x-seen", "two");  // replaces, whatever the case
  });
  router_.Use([&](http::Context& c) {
    std::lock_guard lock(mu);
    seen.push_back("second");
    if (c.Path() == "/v1/stop") {
      c.Write(Text("stopped"));
      c.Abort();
    }
  });
  auto v1 = router_.Group("/v1");
  v1.POST("/echo", [](http::Context& c) {
    c.SetHeader("X-Echo", "yes");
    c.Write(Text(std::string(c.Path()) + "|" + std::string(c.RawQuery()) + "|" +
                 std::string(c.Body())));
  });
  v1.POST("/stop", [](http::Context& c) { c.Write(Text("handler ran")); });
  Start();
  Client client(Port());
  Warm(client);

  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"POST", "/v1/echo?x=1", 200, "/v1/echo|x=1|a=b"},
      {"POST", "/v1/%65cho", 200, "/v1/echo||a=b"},    // the path is matched decoded
      {"POST", "/v1/stop", 200, "stopped"},            // a middleware ended the request
      {"GET", "/v1/echo", 404, "404 page not found"},  // routed path, other method
      {"POST", "/v1/none", 404, "404 page not found"},
      {"POST", "/echo", 404, "404 page not found"},  // outside the group
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    auto r = client.Do(tc.method, tc.target, "a=b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->Header("X-Seen"), "two");
    // A header of an earlier answer on the connection is not carried into this one.
    EXPECT_EQ(r->Header("X-Echo"), tc.body.starts_with("/v1/echo") ? "yes" : "");
    if (tc.status == 404) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain");
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "second");
  }
  EXPECT_EQ(router_.Routes(),
            (std::vector<std::string>{"POST /v1/echo", "POST /v1/stop", "POST /warm"}));
}

TEST_P(ServedTest, BadPathEscapeIsRefused) {
  router_.POST("/x", [](http::Context& c) { c.Write(Text("x")); });
  Start();
  Client client(Port());
  Warm(client);
  auto r = client.Do("POST", "/x%zz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_P(ServedTest, ValuesPassFromMiddlewareToHandler) {
  router_.Use([](http::Context& c) {
    if (c.Header("x-user") == "yes") c.Set("user", std::string("alice"));
  });
  router_.POST("/who", [](http::Context& c) {
    const std::string* user = c.Value<std::string>("user");
    const int* wrong_type = c.Value<int>("user");
    c.Write(Text((user ? *user : "<none>") + (wrong_type ? " int" : "")));
  });
  Start();
  Client client(Port());
  Warm(client);
  auto r = client.Do("POST", "/who", "", "", "X-User: yes\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alice");
  // The next request on the same connection starts without the earlier request's values.
  r = client.Do("POST", "/who");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<none>");
}

struct Pair {
  int64_t A = 0;
  int64_t B = 0;
  static constexpr auto fields =
      std::tuple{core::Field{"A", &Pair::A, "a"}, core::Field{"B", &Pair::B, "b"}};
};

TEST_P(ServedTest, BindReadsTheSourcesTheRequestAllows) {
  router_.Use([](http::Context& c) {
    if (c.Header("x-signed") == "1") c.SetBindSources(form::Sources::kBodyForm);
  });
  router_.POST("/bind", [](http::Context& c) {
    Pair p;
    core::Error err = c.Bind(p);
    c.Write(Text(err ? "error"
                     : std::to_string(p.A) + "," + std::to_string(p.B) + "," +
                           std::string(c.PostFormValue("b"))));
  });
  Start();
  Client client(Port());
  Warm(client);
  auto r = client.Do("POST", "/bind?b=2", "a=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1,2,");  // the query binds, but is no part of the body form
  r = client.Do("POST", "/bind?b=2", "a=1", "application/x-www-form-urlencoded", "X-Signed: 1\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1,0,");
}

// A form over its field or part limit is refused whole, not cut at the limit: 413 whether
// the middleware read it (as the signature check does) or the handler bound it.
TEST_P(ServedTest, FormOverItsLimitsIsRefused) {
  router_.Use([](http::Context& c) {
    if (c.Header("x-check") != "1") return;
    c.PostForm();
    c.Write(Text("refused by the middleware"));
    c.Abort();
  });
  std::atomic<int> handled{0};
  router_.POST("/bind", [&](http::Context& c) {
    ++handled;
    Pair p;
    core::Error err = c.Bind(p);
    c.Write(Text(err ? "error" : std::to_string(p.A) + "," + std::to_string(p.B)));
  });
  Start();
  auto fields = [](std::size_t n) {
    std::string s = "a=1&b=2";
    for (std::size_t i = 2; i < n; ++i) s += "&x=1";
    return s;
  };
  auto parts = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s += "--B\r\nContent-Disposition: form-data; name=\"" + std::string(i == 0 ? "a" : "x") +
           "\"\r\n\r\n1\r\n";
    }
    return s + "--B--\r\n";
  };
  const std::string multipart = "multipart/form-data; boundary=B";
  const std::string urlencoded = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string target, body, content_type, headers;
    unsigned status;
    std::string answer;  // or the start of it
    int handled;
  } cases[] = {
      {"fields at the limit", "/bind", fields(10000), urlencoded, "", 200, "1,2", 1},
      {"fields over the limit", "/bind", fields(10001), urlencoded, "", 413,
       "413 Request Entity Too Large: form: more than 10000 fields", 1},
      {"fields over the limit, read by the middleware", "/bind", fields(10001), urlencoded,
       "X-Check: 1\r\n", 413, "413 Request Entity Too Large: form: more than 10000 fields", 0},
      {"query fields over the limit", "/bind?" + fields(10001), "a=1", urlencoded, "", 413,
       "413 Request Entity Too Large: form: more than 10000 fields", 1},
      {"parts at the limit", "/bind", parts(1000), multipart, "", 200, "1,0", 1},
      {"parts over the limit", "/bind", parts(1001), multipart, "", 413,
       "413 Request Entity Too Large: form: multipart body has more than 1000 parts", 1},
      {"parts over the limit, read by the middleware", "/bind", parts(1001), multipart,
       "X-Check: 1\r\n", 413,
       "413 Request Entity Too Large: form: multipart body has more than 1000 parts", 0},
  };
  Client client(Port());
  Warm(client);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handled = 0;
    auto r = client.Do("POST", tc.target, tc.body, tc.content_type, tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body.substr(0, tc.answer.size()), tc.answer);
    EXPECT_EQ(handled, tc.handled);
  }
}

TEST_P(ServedTest, KeepAlivePipeliningAndClose) {
  router_.POST("/n", [](http::Context& c) { c.Write(Text(std::string(c.Body()))); });
  router_.POST("/h", [](http::Context& c) {
    c.Write(Text(std::string(c.Header("X-Echo")) + "|" + std::string(c.Header("X-Pad"))));
  });
  Start();
  {
    // Header lines beyond the room a connection keeps for them, between small ones: each
    // request on the connection reads its own.
    Client client(Port());
    const std::string pad(3000, 'p');
    for (const auto& [echo, padded] :
         {std::pair{"first", false}, {"big", true}, {"after", false}, {"big again", true}}) {
      const std::string extra =
          "X-Echo: " + std::string(echo) + "\r\n" + (padded ? "X-Pad: " + pad + "\r\n" : "");
      auto r = client.Do("POST", "/h", "", "text/plain", extra);
      ASSERT_TRUE(r) << echo;
      EXPECT_EQ(r->body, std::string(echo) + "|" + (padded ? pad : "")) << echo;
    }
  }
  {
    Client client(Port());
    Warm(client);
    // Two requests in one write are answered in order on the same connection.
    ASSERT_TRUE(
        client.Send(Client::Request("POST", "/n", "one") + Client::Request("POST", "/n", "two")));
    auto a = client.Read();
    auto b = client.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "one");
    EXPECT_EQ(b->body, "two");
    EXPECT_TRUE(b->keep_alive);
    // An answer to HEAD has its headers only; the next answer follows them at once.
    ASSERT_TRUE(client.Send("HEAD /none HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto head = client.Read(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404u);
    EXPECT_EQ(head->Header("Content-Length"), "18");
    auto after = client.Do("POST", "/n", "after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200u);
    EXPECT_EQ(after->body, "after");
    // Half a request, then the rest.
    ASSERT_TRUE(client.Send("POST /n HTTP/1.1\r\nHost: a\r\nContent-Le"));
    ASSERT_TRUE(client.Send("ngth: 4\r\n\r\nhalf"));
    auto half = client.Read();
    ASSERT_TRUE(half);
    EXPECT_EQ(half->body, "half");
    auto c = client.Do("POST", "/n", "three", "text/plain", "Connection: close\r\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->body, "three");
    EXPECT_EQ(c->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    // The same on a new connection, whose requests answered without a handler are served by
    // its I/O thread, with a handler's request behind them.
    Client client(Port());
    ASSERT_TRUE(client.Send(Client::Request("POST", "/none") + Client::Request("POST", "/none") +
                            Client::Request("POST", "/n", "last")));
    for (unsigned status : {404u, 404u, 200u}) {
      auto r = client.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, status);
    }
  }
  {
    Client client(Port());  // HTTP/1.0 without keep-alive: one answer, then closed
    Warm(client);
    ASSERT_TRUE(client.Send("POST /n HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hi");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_P(ServedTest, LimitsAnswerThenClose) {
  router_.POST("/n", [](http::Context& c) { c.Write(Text(std::to_string(c.Body().size()))); });
  http::Options options;
  options.max_header = 4096;
  Start(options);

  const std::string mib(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"body at the limit", Client::Request("POST", "/n", mib), 200},
      {"body over the limit", Client::Request("POST", "/n", mib + "x"), 413},
      {"announced body over the limit",
       "POST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST /n HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + mib +
           "x\r\n0\r\n\r\n",
       413},
      {"header over the limit",
       "POST /n HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431},
      {"malformed request line", "POST /n HTTP/9\r\n\r\n", 400},
      {"bad content length", "POST /n HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(Port());
    Warm(client);
    client.Send(tc.request);  // the server may stop reading early
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body, std::to_string(mib.size()));
    } else {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

// Framing that a proxy in front could read otherwise than the server (request smuggling) is
// refused and the connection closed, so that nothing after it is read as a request.
TEST_P(ServedTest, AmbiguousFramingIsRefused) {
  std::atomic<int> served{0};
  router_.POST("/n", [&](http::Context& c) {
    ++served;
    c.Write(Text(std::string(c.Body())));
  });
  http::Options options;
  options.max_header = 4096;
  Start(options);
  // Behind each request: what a proxy that framed it otherwise could take for the next one.
  const std::string smuggled = "0\r\n\r\nPOST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nS";
  auto te = [&](std::string_view headers) {
    return "POST /n HTTP/1.1\r\nHost: a\r\n" + std::string(headers) + "\r\n" + smuggled;
  };
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"chunked, identity", te("Transfer-Encoding: chunked, identity\r\n"), 501},
      {"gzip, chunked", te("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"xchunked", te("Transfer-Encoding: xchunked\r\n"), 501},
      {"identity", te("Transfer-Encoding: identity\r\n"), 501},
      {"chunked twice", te("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"chunked and a length", te("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400},
      {"a length and chunked", te("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"identity and a length", te("Transfer-Encoding: identity\r\nContent-Length: 5\r\n"), 400},
      {"a trailer over the header limit",
       "POST /n HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(5000, 't') + "\r\n\r\n",
       431},
      {"an endless trailer",
       "POST /n HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(1 << 20, 't'),
       431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(Port());
    Warm(client);
    served = 0;
    client.Send(tc.request);  // the server may stop reading early
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(served, 0);
  }
  // What is fine: exactly chunked (in any case), with a trailer within the limit.
  Client client(Port());
  Warm(client);
  ASSERT_TRUE(client.Send(
      "POST /n HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: "
      "t\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "abc");
}

// A request target in absolute form is routed by its path.
TEST_P(ServedTest, AbsoluteFormTargetIsRoutedByItsPath) {
  router_.POST("/v1/admin/setRegion", [](http::Context& c) {
    c.Write(Text(std::string(c.Path()) + "|" + std::string(c.RawQuery())));
  });
  Start();
  Client client(Port());
  Warm(client);
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"http://127.0.0.1/v1/admin/setRegion", 200, "/v1/admin/setRegion|"},
      {"HTTP://host:8080/v1/admin/%73etRegion?a=1", 200, "/v1/admin/setRegion|a=1"},
      {"https://host/v1/admin/setRegion", 200, "/v1/admin/setRegion|"},
      {"http://host", 404, "404 page not found"},
      {"http://host/v1/other", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = client.Do("POST", tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST_P(ServedTest, ExpectContinueGetsAnInterimAnswer) {
  router_.POST("/n", [](http::Context& c) { c.Write(Text(std::string(c.Body()))); });
  Start();
  Client client(Port());
  Warm(client);
  ASSERT_TRUE(client.Send(
      "POST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.Send("hello"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// The whole request, its header included, must arrive within the read time-out from its first
// byte, and a new connection's first byte within the read time-out; only a kept-alive
// connection between requests waits for the (longer) idle time-out.
TEST_P(ServedTest, SilentAndSlowClientsAreDroppedAtTheReadTimeOut) {
  router_.POST("/n", [](http::Context& c) { c.Write(Text("ok")); });
  http::Options options;
  options.idle_timeout = std::chrono::milliseconds(4000);
  options.read_timeout = std::chrono::milliseconds(300);
  Start(options);
  using Clock = std::chrono::steady_clock;
  // Well past the read time-out and its sweeps, well before the idle time-out.
  constexpr auto kBound = std::chrono::milliseconds(2500);
  struct Case {
    const char* name;
    bool fresh;         // a new connection, not one kept alive after an answer
    std::string first;  // sent at once
    std::string step;   // then sent again and again, every 50 ms
  } cases[] = {
      {"silent from the start", true, "", ""},
      {"half a request line", false, "POST /n HT", ""},
      {"the header a byte at a time", false, "POST /n HTTP/1.1\r\nHost: a\r\nX-Slow: ", "x"},
      {"the header a line at a time", false, "POST /n HTTP/1.1\r\n", "X-Slow: x\r\n"},
      {"the body begun and never finished", false,
       "POST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"the body a byte at a time", false,
       "POST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 600\r\n\r\n", "x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(Port());
    if (!tc.fresh) Warm(client);
    const auto start = Clock::now();
    if (!tc.first.empty()) {
      ASSERT_TRUE(client.Send(tc.first));
    }
    bool dropped = false;
    while (!tc.step.empty() && !dropped && Clock::now() - start < kBound) {
      dropped = !client.Send(tc.step);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(dropped || client.ClosedByServer());
    EXPECT_LT(Clock::now() - start, kBound);
  }
  {
    Client idle(Port());  // kept alive between requests past the read time-out
    ASSERT_TRUE(idle.Do("POST", "/n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto r = idle.Do("POST", "/n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(idle.ClosedByServer());  // at the idle time-out
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundAreClosed) {
  router_.POST("/n", [](http::Context& c) { c.Write(Text("ok")); });
  http::Options options;
  options.max_connections = 2;
  Start(options);
  auto a = std::make_unique<Client>(Port());
  Client b(Port());
  ASSERT_TRUE(a->Do("POST", "/n"));  // both are open on the server's side now
  ASSERT_TRUE(b.Do("POST", "/n"));
  // Both in the middle of a request, so neither gives way to a new client.
  ASSERT_TRUE(a->Send("POST /n HTTP/1.1\r\n"));
  ASSERT_TRUE(b.Send("POST /n HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    Client c(Port());
    EXPECT_TRUE(c.ClosedByServer());
  }
  a.reset();
  // Once a slot is free a new client is served; the server notices the close asynchronously.
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    Client d(Port());
    served = d.Do("POST", "/n").has_value();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

// At the limit, the connection kept alive longest without a request makes room for a new
// client; a connection in the middle of a request is kept.
TEST_F(ServerTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  router_.POST("/n", [](http::Context& c) { c.Write(Text(std::string(c.Body()))); });
  http::Options options;
  options.max_connections = 3;
  Start(options);
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  Client busy(Port());  // mid-request, and the oldest connection
  ASSERT_TRUE(busy.Do("POST", "/n", "one"));
  ASSERT_TRUE(busy.Send("POST /n HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nha"));
  pause();
  Client oldest(Port());  // idle the longest
  ASSERT_TRUE(oldest.Do("POST", "/n", "one"));
  pause();
  Client recent(Port());
  ASSERT_TRUE(recent.Do("POST", "/n", "one"));
  pause();

  Client newcomer(Port());
  auto r = newcomer.Do("POST", "/n", "new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "new");
  EXPECT_TRUE(oldest.ClosedByServer());
  r = recent.Do("POST", "/n", "still");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "still");
  ASSERT_TRUE(busy.Send("lf"));
  r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "half");

  // Once every connection is busy with a request, a new client is refused.
  ASSERT_TRUE(busy.Send("POST /n HTTP/1.1\r\n"));
  ASSERT_TRUE(recent.Send("POST /n HTTP/1.1\r\n"));
  ASSERT_TRUE(newcomer.Send("POST /n HTTP/1.1\r\n"));
  pause();
  Client refused(Port());
  EXPECT_TRUE(refused.ClosedByServer());
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// What a burst used (its connections' buffers, the heaps of the workers it started) goes back
// to the system once it is over, instead of staying with the allocator.
TEST_F(ServerTest, MemoryOfABurstIsGivenBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocators keep memory of their own";
#endif
  router_.POST("/hold", [](http::Context& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every request a worker
    c.Write(Text(std::string(c.Body().size(), 'r')));
  });
  http::Options options;
  options.worker_idle = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(500);
  Start(options);
  ASSERT_TRUE(Client(Port()).Do("POST", "/hold", "x"));
  const long before = ResidentKiB();

  constexpr int kClients = 400;
  const std::string request = Client::Request("POST", "/hold", std::string(48 << 10, 'q'));
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long during = ResidentKiB();
  for (int fd : fds) ::close(fd);
  // The burst must have used enough to tell, or the test shows nothing.
  ASSERT_GT(during - before, 16 << 10) << "before " << before << " KiB, during " << during;
  long after = 0;
  for (int i = 0; i < 100; ++i) {  // its workers retire, its connections close
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentKiB();
    if (after - before < 8 << 10) break;
  }
  EXPECT_LT(after - before, 8 << 10)
      << "before " << before << " KiB, during " << during << ", after " << after;
}

TEST_F(ServerTest, BlockingHandlerStallsNeitherIoNorOtherRequests) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router_.POST("/block", [released](http::Context& c) {
    bool ok = released.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    c.Write(Text(ok ? "released" : "gave up"));
  });
  router_.POST("/release", [&release](http::Context& c) {
    release.set_value();
    c.Write(Text("done"));
  });
  http::Options options;
  options.io_threads = 1;
  options.min_workers = 1;
  Start(options);
  Client blocked(Port());
  ASSERT_TRUE(blocked.Send(Client::Request("POST", "/block")));
  Client other(Port());
  auto r = other.Do("POST", "/release");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  auto b = blocked.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "released");
}

// A worker waits for a connection's next request with the descriptor in blocking mode; the
// connection must leave that mode when it goes back to its I/O thread or to an asynchronous
// write, or one client could hold the worker or the I/O thread.
TEST_F(ServerTest, ClientThatStopsReadingHoldsNeitherWorkerNorIoThread) {
  router_.POST("/big", [](http::Context& c) { c.Write(Text(std::string(32 << 20, 'b'))); });
  router_.POST("/n", [](http::Context& c) { c.Write(Text("ok")); });
  http::Options options;
  options.io_threads = 1;
  options.min_workers = 1;
  options.max_workers = 1;
  options.worker_keep = std::chrono::milliseconds(100);
  options.write_timeout = std::chrono::milliseconds(300);
  Start(options);

  Client other(Port());
  ASSERT_TRUE(other.Do("POST", "/n"));  // its worker's wait for a next request then ends
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Client reader(Port());
  ASSERT_TRUE(reader.Do("POST", "/n"));
  // Served by the worker that waits for it; the answer is never read.
  ASSERT_TRUE(reader.Send(Client::Request("POST", "/big")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {  // the one worker and the one I/O thread serve on
    auto r = other.Do("POST", "/n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Well past the write time-out (and the sweeps that enforce it) before reading anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  bool closed = false;
  EXPECT_LT(reader.Drain(closed), std::size_t{32 << 20});  // dropped at the write time-out
  EXPECT_TRUE(closed);
}

TEST_P(ServedTest, ThrowingHandlerClosesItsConnectionWithoutAnAnswer) {
  router_.POST("/throw", [](http::Context& c) {
    c.Write(Text("must not be sent"));
    throw std::runtime_error("peer lost");
  });
  router_.POST("/n", [](http::Context& c) { c.Write(Text("ok")); });
  Start();
  Client client(Port());
  ASSERT_TRUE(client.Do("POST", "/n"));  // a kept-alive connection
  ASSERT_TRUE(client.Send(Client::Request("POST", "/throw")));
  EXPECT_TRUE(client.ClosedByServer());
  Client next(Port());
  auto r = next.Do("POST", "/n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, StartFailsOnAPortInUseAndStopEndsOpenConnections) {
  router_.POST("/n", [](http::Context& c) { c.Write(Text("ok")); });
  Start();
  http::Options options;
  options.address = "127.0.0.1";
  options.port = Port();
  http::Server second(options, router_);
  core::Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp 127.0.0.1:" + std::to_string(Port())), std::string::npos)
      << err.Text();

  Client open(Port());
  ASSERT_TRUE(open.Do("POST", "/n"));
  server_->Stop();
  EXPECT_TRUE(open.ClosedByServer());
}

}  // namespace
