/*
 * Serves scripted answers over loopback TCP. One thread accepts and gives each connection a reader
 * thread, which cuts the byte stream into packets; Handle then checks the signature, decodes the
 * call, chooses an answer and records the request. The reply goes back through the reader or, when
 * delayed, through a queue that a third kind of thread empties. mu_ guards rules, records,
 * counters and connections, delay_mu_ guards the queue and the stop flag, and the two are never
 * held together. Stop ends the threads in the order acceptor, readers, delayer, because each may
 * still feed the next.
 */
#include "sim/vesk/sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "clients/vesk/vesk.h"
#include "sim/common/listen.h"

namespace vesksim {
namespace {

// The top bit of the first header word marks a full-duplex packet; the other 31 bits are the body
// length. 0x80000005 announces a four-byte id and then 5 body bytes.
constexpr uint32_t kDuplexBit = 0x80000000u;
constexpr uint32_t kMaxBody = 16u << 20;

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Reads through unsigned char, since a plain char of 0x80 or above may be negative and would spoil
// the higher bits.
uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The length counts the body alone: 5 body bytes make 13 on the wire in full duplex, 9 in half
// duplex. The id is repeated from the request so that the client can match replies arriving out of
// order.
std::string Frame(bool duplex, uint32_t id, const std::string& body) {
  std::string out;
  out.reserve(body.size() + 8);
  if (duplex) {
    PutU32(out, kDuplexBit | static_cast<uint32_t>(body.size()));
    PutU32(out, id);
  } else {
    PutU32(out, static_cast<uint32_t>(body.size()));
  }
  out += body;
  return out;
}

bool IsHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Splits "AppID|time|md5hex<clientinfo>" into its parts; false when it has another shape.
bool ParsePrefix(std::string_view prefix, Record& r) {
  const size_t bar1 = prefix.find('|');
  if (bar1 == std::string_view::npos) return false;
  const size_t bar2 = prefix.find('|', bar1 + 1);
  // An empty time is refused here, because the digit check below passes on an empty string and
  // std::stoll in Handle would throw on it.
  if (bar2 == std::string_view::npos || bar2 == bar1 + 1) return false;
  const std::string_view time = prefix.substr(bar1 + 1, bar2 - bar1 - 1);
  // Decimal digits that fit an i64: a longer run is refused, not thrown on later.
  if (time.size() > 18 ||
      !std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::string_view rest = prefix.substr(bar2 + 1);
  // The digest has a fixed length, so the client info starts right after it without a separator,
  // and may be empty.
  if (rest.size() < 32 || !IsHex32(rest.substr(0, 32))) return false;
  // The record is filled only once every check has passed; a refused prefix leaves these fields
  // empty.
  r.app_id = std::string(prefix.substr(0, bar1));
  r.time = std::string(time);
  r.md5 = std::string(rest.substr(0, 32));
  r.client_info = std::string(rest.substr(32));
  return true;
}

// Expects the method in lower case. An argument that is neither text nor an integer gives "",
// which can match only the catch-all rule.
std::string KeyOf(const std::string& method, const hprose::List& args) {
  auto text = [](const hprose::Value& v) -> std::string {
    if (v.is_text()) return v.AsString();
    // The number 1001 and the text "1001" give the same key, the one SetUser stores.
    if (auto n = v.ToInt64()) return std::to_string(*n);
    if (v.is(hprose::Kind::kBigInt)) return v.AsBigInt().digits;
    return {};
  };
  if (args.empty()) return {};
  if (method == "luacmd") {
    const hprose::Value* cmd = args[0].Find("cmd");
    return cmd ? text(*cmd) : std::string();
  }
  return text(args[0]);
}

hprose::Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::boolean:
      return hprose::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return hprose::Value(j.get<int64_t>());
    // The parser stores non-negative integers as unsigned, so 5 comes here and -5 goes to the case
    // above.
    case nlohmann::json::value_t::number_unsigned:
      return hprose::Value(static_cast<unsigned long long>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return hprose::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return hprose::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      hprose::List list;
      for (const auto& e : j) list.push_back(FromJson(e));
      return hprose::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      hprose::Map map;
      for (auto it = j.begin(); it != j.end(); ++it) {
        map.push_back({hprose::Value(it.key()), FromJson(it.value())});
      }
      return hprose::Value(std::move(map));
    }
    default:
      return {};
  }
}

}  // namespace

// With exceptions turned off, bad text comes back as a discarded value, which becomes an error
// here.
core::Result<hprose::Value> ValueFromJson(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return core::Error::New("not JSON: " + json);
  return FromJson(j);
}

// Shared by the reader thread and conns_, and held weakly by the delay queue. The descriptor is
// closed only when the last owner lets go, so its number can't be reused under a thread still
// using it.
struct Server::Conn {
  int fd = -1;
  uint64_t serial = 0;
  std::mutex write_mu;
  std::atomic<bool> open{true};

  void Write(const std::string& bytes) {
    std::lock_guard lk(write_mu);
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
      // closed peer would raise SIGPIPE and could end the process.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

Server::Server(Options options) : options_(std::move(options)), port_(options_.port) {}

Server::~Server() { Stop(); }

core::Error Server::Start() {
  auto listening = simnet::ListenLoopback(port_);
  if (!listening) return listening.error();
  // Keeps the port actually bound, so a restart after Stop asks for the same one even when the
  // options said 0.
  port_ = listening->port;
  listen_fd_ = listening->fd;
  {
    // Must come before the delay thread starts: after an earlier Stop the flag is still true and
    // the thread would exit at once.
    std::lock_guard lk(delay_mu_);
    stopping_ = false;
  }
  {
    std::lock_guard lk(mu_);
    call_count_ = 0;
  }
  delayer_ = std::thread([this] { DelayLoop(); });
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Server::Stop() {
  // Makes Stop harmless before Start and when repeated, as when the destructor follows an explicit
  // call.
  if (listen_fd_ < 0) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor must be gone before DropConnections, or a connection accepted afterwards would
  // stay open and the join of its reader would hang.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  DropConnections();
  std::vector<std::thread> readers;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but joined outside it: a reader finishing a request needs mu_ in
    // Handle, so joining with it held would deadlock.
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
  {
    std::lock_guard lk(delay_mu_);
    // Set after the readers have ended, as they may still queue answers. Whatever is waiting now
    // is dropped unsent.
    stopping_ = true;
    delayed_.clear();
  }
  delay_cv_.notify_all();
  if (delayer_.joinable()) delayer_.join();
  std::lock_guard lk(mu_);
  conns_.clear();
}

void Server::DropConnections() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) {
    // Shuts down without closing: that wakes the reader's recv, and the descriptor stays valid
    // until the Conn is destroyed.
    if (c->open.exchange(false)) ::shutdown(c->fd, SHUT_RDWR);
  }
}

void Server::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern a single attempt. Any other, such as the one Stop causes by
      // shutting the listener down, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lk(mu_);
    conn->serial = ++accepted_;
    // Forget connections that have ended.
    std::erase_if(conns_, [](const auto& c) { return !c->open.load(); });
    conns_.push_back(conn);
    readers_.emplace_back([this, conn] { ReadLoop(conn); });
  }
}

// Replies to all the requests completed by one recv gather in out and leave in a single write.
void Server::ReadLoop(std::shared_ptr<Conn> conn) {
  std::string buf;
  std::string out;
  size_t begin = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (;;) {
      if (buf.size() - begin < 4) break;
      const uint32_t word = GetU32(buf.data() + begin);
      const bool duplex = (word & kDuplexBit) != 0;
      const uint32_t len = word & ~kDuplexBit;
      const size_t header = duplex ? 8 : 4;
      // Checked before waiting for the body, so an oversized length never makes the buffer grow to
      // meet it.
      if (len > kMaxBody) {
        conn->open = false;
        ::shutdown(conn->fd, SHUT_RDWR);
        return;
      }
      // An incomplete packet waits for the next recv: with an 8-byte header and a length of 5, 10
      // buffered bytes are not enough, 13 are.
      if (buf.size() - begin < header + len) break;
      const uint32_t id = duplex ? GetU32(buf.data() + begin + 4) : 0;
      Handle(conn, duplex, id, buf.substr(begin + header, len), out);
      begin += header + len;
    }
    buf.erase(0, begin);
    begin = 0;
    if (!out.empty()) {
      conn->Write(out);
      out.clear();
    }
  }
  // Lets AcceptLoop forget this connection and DelayLoop skip its pending answers.
  conn->open = false;
}

void Server::DelayLoop() {
  std::unique_lock lk(delay_mu_);
  for (;;) {
    if (stopping_) return;
    if (delayed_.empty()) {
      delay_cv_.wait(lk);
      continue;
    }
    auto first = delayed_.begin();
    const auto due = first->first;  // the node may go while we wait
    if (std::chrono::steady_clock::now() < due) {
      // After any wake-up the loop starts over, since an earlier answer may have been queued or a
      // stop requested.
      delay_cv_.wait_until(lk, due);
      continue;
    }
    auto [weak, bytes] = std::move(first->second);
    delayed_.erase(first);
    // Sends without the lock, so that a slow peer holds up neither Handle's queueing nor Stop's
    // flag.
    lk.unlock();
    if (auto conn = weak.lock(); conn && conn->open) conn->Write(bytes);
    lk.lock();
  }
}

Answer Server::DefaultAnswer(const std::string& method) {
  Answer a;
  if (method == "userinfonologindata") {
    a.result = hprose::Value(kUnknownUser);
  } else if (method == "smscaptcha") {
    a.result = hprose::Value(hprose::Map{{hprose::Value("success"), hprose::Value(true)},
                                         {hprose::Value("msg"), hprose::Value("ok")}});
  } else if (method == "luacmd") {
    a.result = hprose::Value(hprose::List{hprose::Value(0), hprose::Value("ok")});
  } else if (method == "procedure") {
    a.result = hprose::Value();
  } else {
    a.error = "Can't find this function " + method + "().";
  }
  return a;
}

// Tries the exact key, then "". A rule with times 2 drops to 1 on its first use and is erased on
// its second, after which the next match answers; zero or less never runs out. The answer is
// copied first because the erase destroys it.
Answer Server::Choose(const std::string& method, const std::string& key) {
  for (const std::string& k : {key, std::string()}) {
    auto it = rules_.find({method, k});
    if (it == rules_.end()) continue;
    Answer a = it->second;
    if (it->second.times > 0 && --it->second.times == 0) rules_.erase(it);
    return a;
  }
  return DefaultAnswer(method);
}

void Server::Handle(const std::shared_ptr<Conn>& conn, bool duplex, uint32_t id, std::string body,
                    std::string& out) {
  Record rec;
  rec.connection = conn->serial;
  rec.id = id;
  rec.full_duplex = duplex;
  Answer answer;
  const size_t zero = body.find('\0');
  if (zero == std::string::npos || !ParsePrefix(std::string_view(body).substr(0, zero), rec)) {
    answer.error = kBadSignature;
  } else {
    // The expected digest follows the app id, the time and two bars: for "10001" and a ten-digit
    // time it starts at 5 + 10 + 2 = 17.
    rec.signature_ok = rec.app_id == options_.app_id &&
                       vesk::SignaturePrefix(rec.app_id, std::stoll(rec.time), options_.auth_key)
                               .substr(rec.app_id.size() + rec.time.size() + 2) == rec.md5;
    if (!rec.signature_ok) answer.error = kBadSignature;
  }
  std::optional<hprose::Call> call;
  if (!answer.error) {
    auto calls = hprose::DecodeRequest(std::string_view(body).substr(zero + 1));
    if (!calls) {
      answer.error = calls.error().Text();
    } else if (calls->size() != 1) {
      answer.error = "one call per request";
    } else {
      call = std::move((*calls)[0]);
    }
  }
  rec.body = std::move(body);
  {
    // Choosing, counting and recording share one lock, so a limited rule is not overspent and the
    // record order matches the count.
    std::lock_guard lk(mu_);
    if (call) {
      const std::string method = Lower(call->name);
      answer = Choose(method, KeyOf(method, call->args));
      rec.method = std::move(call->name);
      rec.args = std::move(call->args);
    }
    ++call_count_;
    // Runs with mu_ held, refused requests included: a sink must not call Server methods that take
    // this mutex, or it deadlocks.
    if (sink_) sink_(rec);
    records_.push_back(std::move(rec));
    while (records_.size() > options_.record_limit) records_.pop_front();
  }
  calls_cv_.notify_all();

  std::string reply;
  if (answer.error) {
    reply = hprose::EncodeError(*answer.error);
  } else if (auto r = hprose::EncodeResult(answer.result)) {
    reply = std::move(*r);
  } else {
    reply = hprose::EncodeError(r.error().Text());
  }
  std::string framed = Frame(duplex, id, reply);
  // Applied to error replies too, and before any delay, so what is queued is already the final
  // bytes.
  if (answer.raw) framed = answer.raw(id, framed);
  if (answer.delay.count() > 0) {
    std::lock_guard lk(delay_mu_);
    delayed_.emplace(std::chrono::steady_clock::now() + answer.delay,
                     std::make_pair(std::weak_ptr<Conn>(conn), std::move(framed)));
    // The new answer may be due before the one the delay thread is sleeping for.
    delay_cv_.notify_all();
    return;
  }
  out += framed;
}

void Server::On(std::string method, std::string key, Answer answer) {
  std::lock_guard lk(mu_);
  rules_[{Lower(std::move(method)), std::move(key)}] = std::move(answer);
}

// The JSON is sent as one text value, not decoded into a map.
void Server::SetUser(uint64_t id, std::string json) {
  Answer a;
  a.result = hprose::Value(std::move(json));
  On("UserInfoNoLoginData", std::to_string(id), std::move(a));
}

void Server::SetSms(std::string phone, hprose::Value answer) {
  Answer a;
  a.result = std::move(answer);
  On("SmsCaptcha", std::move(phone), std::move(a));
}

void Server::SetLuaCMD(std::string cmd, int64_t code, std::string text) {
  Answer a;
  a.result = hprose::Value(hprose::List{hprose::Value(code), hprose::Value(std::move(text))});
  On("LuaCMD", std::move(cmd), std::move(a));
}

void Server::SetProcedure(std::string name, hprose::Value result) {
  Answer a;
  a.result = std::move(result);
  On("Procedure", std::move(name), std::move(a));
}

// Stored under the key "", so a rule for an exact key still wins: a user set with SetUser keeps
// answering.
void Server::SetError(std::string method, std::string text, int times) {
  Answer a;
  a.error = std::move(text);
  a.times = times;
  On(std::move(method), "", std::move(a));
}

// Changes the existing rule for this exact key, or turns the default answer into one. A later On
// for the same pair replaces the whole rule, delay included, so set the delay last.
void Server::SetDelay(std::string method, std::string key, std::chrono::milliseconds delay) {
  const std::string lower = Lower(std::move(method));
  std::lock_guard lk(mu_);
  auto it = rules_.find({lower, key});
  if (it == rules_.end())
    it = rules_.emplace(std::make_pair(lower, key), DefaultAnswer(lower)).first;
  it->second.delay = delay;
}

void Server::SetRecordSink(std::function<void(const Record&)> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void Server::Clear() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

std::vector<Record> Server::Calls() const {
  std::lock_guard lk(mu_);
  return {records_.begin(), records_.end()};
}

uint64_t Server::CallCount() const {
  std::lock_guard lk(mu_);
  return call_count_;
}

// Leaves call_count_ alone, so WaitCalls targets still count from Start.
void Server::ClearCalls() {
  std::lock_guard lk(mu_);
  records_.clear();
}

bool Server::WaitCalls(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return calls_cv_.wait_for(lk, timeout, [&] { return call_count_ >= n; });
}

uint64_t Server::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

}  // namespace vesksim
