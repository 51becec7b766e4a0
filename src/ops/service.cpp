// The service's own checks and readings: what /readyz probes and what /metrics reads from the
// pools and producers at each scrape.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio.hpp>

#include "admin/idempotency.h"
#include "clients/ali/ali.h"
#include "clients/kafka/kafka.h"
#include "clients/prop/client.h"
#include "clients/vesk/vesk.h"
#include "core/clock.h"
#include "core/logs.h"
#include "core/text.h"
#include "ops/ops.h"
#include "store/db/dbx.h"
#include "store/models/models.h"
#include "store/redis/redis.h"

namespace ops {

namespace {

// The user/account check's bound: its lookup takes milliseconds when the service is well.
constexpr std::chrono::milliseconds kVeskCheckTimeout{1000};

// How much later than its period a heartbeat answer may come: half a period, at least a second
// (a loaded host delays the sending timer and the answer both).
std::chrono::milliseconds HeartbeatMargin(std::chrono::seconds period) {
  // The halving is done in whole seconds before the conversion to milliseconds: a period of 5s
  // gives 2s, not 2.5s, and a period of 1s gives 0, which the one-second floor replaces.
  return std::max<std::chrono::milliseconds>(period / 2, std::chrono::seconds(1));
}

// True when host:port accepts a TCP connection within a second.
bool Reachable(const std::string& host, int64_t port) {
  namespace asio = boost::asio;
  // The context belongs to this call alone, so both handlers run on the calling thread inside
  // run() and need no lock for the locals they capture by reference.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // Only a literal IPv4 or IPv6 address parses. A host name is not resolved; it counts as not
  // reachable.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return false;
  asio::steady_timer timer(io, std::chrono::seconds(1));
  bool connected = false;
  socket.async_connect({address, static_cast<uint16_t>(port)},
                       [&](const boost::system::error_code& e) {
                         connected = !e;
                         // Without the cancel, run() would wait out the rest of the second even
                         // after an immediate connect or refusal.
                         timer.cancel();
                       });
  // A cancelled wait arrives here with an error and leaves the socket alone. A real expiry closes
  // the socket, which ends the pending connect with an error, so `connected` stays false.
  timer.async_wait([&](const boost::system::error_code& e) {
    if (!e) socket.close();
  });
  // Returns once both handlers have run, so neither can touch the locals after this function has
  // left.
  io.run();
  return connected;
}

}  // namespace

std::vector<Check> ServiceChecks() {
  // The order here is the order of the names in the /readyz answer. Each probe looks its client up
  // again on every run, so one that is created or replaced later is picked up.
  std::vector<Check> checks;
  checks.push_back({"mysql", [] {
                      db::Database* d = dbx::MysqlDB();
                      if (d == nullptr || !d->DB) return core::Error::New("not open");
                      return d->DB->Ping();
                    }});
  checks.push_back({"redis", [] {
                      // The local shared_ptr keeps the client alive for the whole ping, even if
                      // the shared one is replaced meanwhile.
                      std::shared_ptr<redis::RedisClient> c = redis::Client();
                      if (!c) return core::Error::New("not connected");
                      return c->Ping();
                    }});
  // A real call, so that a peer that accepts connections but answers nothing (stopped, or
  // hung) is seen: the lookup of player 0, which finds no one, within a second.
  checks.push_back({"vesk",
                    [] {
                      std::shared_ptr<vesk::Instance> v = vesk::GetInstance();
                      if (!v) return core::Error::New("not started");
                      const vesk::Option& o = v->GetOption();
                      // The dial is tried only without a standing connection, to tell a refused
                      // port from a failed call. A host that drops packets uses up the whole
                      // second here, so /readyz normally reports that case as "timeout" rather
                      // than "unreachable".
                      if (!v->Connected() && !Reachable(o.IP, o.Port)) {
                        return core::Error::New("unreachable");
                      }
                      // Nothing here bounds the call itself: the one-second limit is how long
                      // /readyz waits for this check. A slower call keeps its thread, and later
                      // requests report the previous check as not ended.
                      core::Result<hprose::Value> r =
                          v->API().Call("UserInfoNoLoginData", {hprose::Value(0)});
                      // Any answer counts as ready; the value returned for the player is not
                      // looked at.
                      if (!r) return core::Error::New("no answer: " + r.error().Text());
                      return core::Error();
                    },
                    kVeskCheckTimeout});
  // Connected is not enough: a server that stopped answering keeps its connection open. The
  // heartbeat's answers show it alive.
  checks.push_back({"prop", [] {
                      prop::Client* p = prop::DefaultClient();
                      if (p == nullptr) return core::Error::New("not started");
                      // Read once, so that the test for "no answer yet" (the default time point)
                      // and the age computed below use the same value.
                      const auto last = p->LastHeartbeatAnswer();
                      if (p->IsClosed() || last == std::chrono::steady_clock::time_point{}) {
                        return core::Error::New("not connected");
                      }
                      const std::chrono::seconds period(p->config().Heartbeat);
                      const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
                          core::SteadyNow() - last);
                      // With a period of 10s the margin is 5s: a silence of 15000ms still passes
                      // and 15001ms fails. With a period of 1s the limit is 2s.
                      if (silent <= period + HeartbeatMargin(period)) return core::Error();
                      return core::Error::New(
                          text::Sprintf("no heartbeat answer for %dms (one is sent every %ds)",
                                        silent.count(), period.count()));
                    }});
  return checks;
}

void AddServiceReadings(Metrics& m) {
  using Kind = Metrics::Kind;
  using Values = std::vector<Metrics::Value>;
  // Captures nothing and is copied into the readings, so it stays valid after this function
  // returns. While the pool is not open, a default PoolStats is reported instead of failing the
  // scrape.
  auto pool = [] {
    db::Database* d = dbx::MysqlDB();
    return d && d->DB ? d->DB->Stats() : db::PoolStats{};
  };
  m.AddReading("club_mysql_pool_connections", "MySQL pool connections, by state.", Kind::kGauge,
               [pool] {
                 // One snapshot feeds all three values, so they agree with each other: 10 open
                 // with 4 idle gives 6 in use. Separate calls could mix two moments.
                 const db::PoolStats s = pool();
                 return Values{{{{"state", "open"}}, double(s.open)},
                               {{{"state", "idle"}}, double(s.idle)},
                               {{{"state", "in_use"}}, double(s.open - s.idle)}};
               });
  m.AddReading("club_mysql_pool_waiting", "Callers waiting now for a MySQL connection.",
               Kind::kGauge, [pool] {
                 // The empty label list makes this a single series without labels, as in the other
                 // one-value readings below.
                 return Values{{{}, double(pool().waiting)}};
               });
  m.AddReading("club_mysql_pool_waits_total",
               "Callers that had to wait for a MySQL connection, since the pool opened.",
               Kind::kCounter, [pool] {
                 return Values{{{}, double(pool().wait_count)}};
               });
  m.AddReading("club_redis_pool_connections", "Redis connections open (busy or idle).",
               Kind::kGauge, [] {
                 std::shared_ptr<redis::RedisClient> c = redis::Client();
                 // Zero also stands for "no client", so this figure alone does not tell a missing
                 // client from one without open connections; the "redis" check does.
                 return Values{{{}, c ? double(c->OpenConnections()) : 0.0}};
               });
  m.AddReading("club_vesk_calls_in_progress", "User/account service calls in progress.",
               Kind::kGauge, [] {
                 std::shared_ptr<vesk::Instance> v = vesk::GetInstance();
                 return Values{{{}, v ? double(v->GetConcurrent()) : 0.0}};
               });
  m.AddReading("club_dissolve_unconfirmed_total",
               "Dissolutions refused because an earlier card return is unconfirmed.",
               Kind::kCounter, [] {
                 return Values{{{}, double(models::GetDissolutionStats().unconfirmed)}};
               });
  m.AddReading("club_dissolve_in_flight", "Dissolutions past their stop check, now.", Kind::kGauge,
               [] {
                 return Values{{{}, double(models::GetDissolutionStats().in_flight)}};
               });
  // A gauge because it falls again as reports arrive, while the two Kafka counters below are
  // running totals. Each reading takes its own snapshot, so the three may differ slightly within
  // one scrape.
  m.AddReading("club_kafka_queue_depth", "Kafka messages sent and awaiting their delivery report.",
               Kind::kGauge, [] {
                 return Values{{{}, double(kafka::GetStats().in_flight)}};
               });
  m.AddReading("club_kafka_messages_total", "Kafka messages sent.", Kind::kCounter, [] {
    return Values{{{}, double(kafka::GetStats().sent)}};
  });
  m.AddReading("club_kafka_delivery_failures_total",
               "Kafka messages refused or reported not delivered.", Kind::kCounter, [] {
                 return Values{{{}, double(kafka::GetStats().failed)}};
               });
  m.AddReading("club_alilog_buffered_bytes",
               "Log service bytes held: buffered, in flight or waiting for a retry.", Kind::kGauge,
               [] {
                 return Values{{{}, double(ali::GetStats().buffered_bytes)}};
               });
  m.AddReading("club_alilog_logs_sent_total", "Log service records sent.", Kind::kCounter, [] {
    return Values{{{}, double(ali::GetStats().logs_sent)}};
  });
  m.AddReading("club_alilog_delivery_failures_total",
               "Log service records dropped after their retries or refused.", Kind::kCounter, [] {
                 return Values{{{}, double(ali::GetStats().logs_dropped)}};
               });
  m.AddReading("club_idempotency_requests_total", "Requests with an Idempotency-Key, by outcome.",
               Kind::kCounter, [] {
                 // One snapshot for the six outcomes, each of which is reported even at zero. The
                 // label texts are what queries match on, and they differ from the field name in
                 // one case: "new" is `fresh`.
                 const admin::IdempotencyCounts n = admin::GetIdempotencyCounts();
                 return Values{{{{"result", "new"}}, double(n.fresh)},
                               {{{"result", "replayed"}}, double(n.replayed)},
                               {{{"result", "in_progress"}}, double(n.in_progress)},
                               {{{"result", "mismatch"}}, double(n.mismatch)},
                               {{{"result", "invalid"}}, double(n.invalid)},
                               {{{"result", "unavailable"}}, double(n.unavailable)}};
               });
  m.AddReading("club_alilog_failed_sends_total", "Log service sends that failed (then retried).",
               Kind::kCounter, [] {
                 return Values{{{}, double(ali::GetStats().failed_attempts)}};
               });
  // Reads `refused_records`, a separate counter from the `logs_dropped` behind
  // club_alilog_delivery_failures_total.
  m.AddReading("club_alilog_dropped_total", "Log service records refused and dropped by SendLog.",
               Kind::kCounter, [] {
                 return Values{{{}, double(ali::GetStats().refused_records)}};
               });
}

std::unique_ptr<ServicePort> ServicePort::Start(int64_t port, const std::string& address,
                                                const std::vector<std::string>& routes) {
  // Nothing is installed in this case, neither sink nor readings, and the caller must expect null
  // before asking for the observer.
  if (port == 0) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it. The object stays at one heap
  // address while the pointer moves, which the sink and the server's metrics pointer rely on.
  std::unique_ptr<ServicePort> p(new ServicePort(routes));
  p->metrics_.InstallPeerCallSink();
  AddServiceReadings(p->metrics_);
  // Checked before the cast to 16 bits, which would turn 74636 into 9100 and open the wrong port.
  // The metrics are already set up by now, so the returned object still observes.
  if (port < 0 || port > 65535) {
    logs::Errorf("ops server start failed:listen tcp %s:%d: invalid port", address, port);
    return p;
  }
  Options o;
  o.address = address;
  o.port = static_cast<uint16_t>(port);
  o.checks = ServiceChecks();
  // The server borrows the metrics. ServicePort declares `metrics_` before `server_`, so the
  // server is destroyed, and thereby stopped, first; keep that order.
  o.metrics = &p->metrics_;
  auto server = std::make_unique<Server>(std::move(o));
  // On failure the local server is destroyed on return and `server_` stays null.
  if (core::Error err = server->Start()) {
    logs::Errorf("ops server start failed:%v", err);
    return p;
  }
  logs::Infof("ops server serving on %s:%d", address, server->Port());
  // Stored only after a successful start, so a non-null `server_` means the port was opened.
  p->server_ = std::move(server);
  return p;
}

void ServicePort::SetStopping() {
  // Without a server there is no /readyz to change. With one, only the readiness answer changes:
  // /healthz and /metrics are still served until the server is stopped.
  if (server_) server_->SetStopping();
}

}  // namespace ops
