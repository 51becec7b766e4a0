// A small configuration service for tests and the local stack. It serves the two requests the
// remote configuration client makes:
//
//   GET /configs/{appId}/{cluster}/{namespace}?releaseKey=...&ip=...
//   GET
//   /notifications/v2?appId=...&cluster=...&notifications=[{"namespaceName":..,"notificationId":..}]
//
// Namespaces are files: DIR/<appId>/<cluster>/<namespace>. A namespace whose name ends in
// .yaml, .yml, .json, .xml or .txt is served whole as the value of "content"; any other file is
// read as "key=value" lines ('#' and '!' start comments). When a file's content changes the
// namespace gets a new notification id and release key. A poll whose namespaces are all
// current is held open (--hold seconds) and answered 304 when nothing changed; a fetch with the
// current release key is answered 304; an unknown app, cluster or namespace 404.
//
// Tests make fetches fail: while the file DIR/<appId>/<cluster>/.<namespace>.status holds an
// HTTP status, every fetch of that namespace is answered with it (no body), and a line is
// appended to .<namespace>.served for each such answer.
//
// Usage: config-server --dir DIR [--port N] [--hold SECONDS]
// Prints "listening on 127.0.0.1:PORT" once it accepts connections (port 0: a free port).
// Runs until killed.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/flags.h"
#include "sim/common/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxFile = 16 << 20;
// A held poll keeps its connection and thread for the whole hold, so each one counts against this
// limit.
constexpr int kMaxConnections = 64;

// State of one namespace file. content is the raw text Scan compares to detect a change; the other
// fields are renewed only together with it, so all four describe the same version.
struct Namespace {
  std::string content;
  std::map<std::string, std::string> configurations;
  int64_t notification_id = 0;
  std::string release_key;
};

bool IsContentNamespace(const std::string& name) {
  for (const char* ext : {".yaml", ".yml", ".json", ".xml", ".txt"}) {
    const std::string e = ext;
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
      return true;
    }
  }
  return false;
}

// Strips the carriage return too, which getline leaves on lines ending in CRLF. For "  a b\t", b
// is 2 and e is 4, so three characters from offset 2 remain: "a b".
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits at the first '=', so "sum = a=b" gives key "sum" with value "a=b". Lines without '=' are
// dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseProperties(const std::string& content) {
  std::map<std::string, std::string> out;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  return out;
}

// The namespaces of the directory, rescanned on every request and every 100 ms by the main thread.
class Repo {
 public:
  explicit Repo(fs::path dir) : dir_(std::move(dir)) {}

  // Rereads every file; wakes held polls when something changed.
  void Scan() {
    std::map<std::string, std::string> seen;  // key → content
    std::error_code ec;
    // The error_code forms end a loop on an unreadable or absent directory instead of throwing.
    // Namespaces below it are then absent from seen and get dropped further down.
    for (auto app = fs::directory_iterator(dir_, ec); !ec && app != fs::directory_iterator();
         app.increment(ec)) {
      if (!app->is_directory()) continue;
      std::error_code ec2;
      for (auto cl = fs::directory_iterator(app->path(), ec2);
           !ec2 && cl != fs::directory_iterator(); cl.increment(ec2)) {
        if (!cl->is_directory()) continue;
        std::error_code ec3;
        for (auto f = fs::directory_iterator(cl->path(), ec3);
             !ec3 && f != fs::directory_iterator(); f.increment(ec3)) {
          const std::string name = f->path().filename().string();
          // Dot files hold the forced statuses and their log; skipping them keeps them from being
          // served, and keeps a write to .served from waking polls.
          if (name.empty() || name[0] == '.' || !f->is_regular_file()) continue;
          std::ifstream in(f->path(), std::ios::binary);
          if (!in) continue;
          std::string content(kMaxFile, '\0');
          in.read(content.data(), kMaxFile);
          content.resize(static_cast<std::size_t>(in.gcount()));
          seen[Key(app->path().filename().string(), cl->path().filename().string(), name)] =
              std::move(content);
        }
      }
    }
    std::lock_guard lock(mu_);
    bool changed = false;
    for (auto& [key, content] : seen) {
      auto it = namespaces_.find(key);
      if (it != namespaces_.end() && it->second.content == content) continue;
      Namespace& ns = namespaces_[key];
      const std::string name = key.substr(key.rfind('\n') + 1);
      ns.configurations = IsContentNamespace(name)
                              ? std::map<std::string, std::string>{{"content", content}}
                              : ParseProperties(content);
      ns.content = std::move(content);
      // Ids are shared by all namespaces and not reused while the process runs: two files start as
      // 1 and 2, an edit of the first makes it 3, and a file deleted and put back also gets a
      // fresh id once a scan has noticed the gap.
      ns.notification_id = ++last_id_;
      char rk[64];
      // The id is mixed into the hash, so text changed from A to B and back to A still gets a new
      // release key, even within one second.
      std::snprintf(rk, sizeof rk, "%ld-%016zx", static_cast<long>(std::time(nullptr)),
                    std::hash<std::string>{}(ns.content) ^ static_cast<std::size_t>(last_id_));
      ns.release_key = rk;
      changed = true;
    }
    for (auto it = namespaces_.begin(); it != namespaces_.end();) {
      if (seen.count(it->first) == 0) {
        it = namespaces_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) cv_.notify_all();
  }

  http::response<http::string_body> Configs(const std::string& app, const std::string& cluster,
                                            const std::string& ns, const std::string& key) {
    // Has to come before the lock: Scan takes mu_ itself, and a std::mutex can't be locked twice
    // by one thread. Rescanning here lets a fetch see a file edited just before it.
    Scan();
    std::lock_guard lock(mu_);
    if (auto forced = ForcedStatus(app, cluster, ns)) return Answer(*forced, "");
    auto it = namespaces_.find(Key(app, cluster, ns));
    if (it == namespaces_.end()) return Answer(http::status::not_found, "");
    if (!key.empty() && key == it->second.release_key)
      return Answer(http::status::not_modified, "");
    json body = {{"appId", app},
                 {"cluster", cluster},
                 {"namespaceName", ns},
                 {"configurations", it->second.configurations},
                 {"releaseKey", it->second.release_key}};
    return Answer(http::status::ok, body.dump());
  }

  // Blocks the connection's thread until a listed namespace has an id other than the client's or
  // hold runs out. A malformed list, including an empty string, makes the parser throw and gives
  // 400. A missing notificationId counts as 0, which no stored id equals since they start at 1, so
  // an existing namespace is reported at once.
  http::response<http::string_body> Notifications(const std::string& app,
                                                  const std::string& cluster,
                                                  const std::string& list,
                                                  std::chrono::seconds hold) {
    std::vector<std::pair<std::string, int64_t>> known;
    try {
      for (const auto& n : json::parse(list)) {
        known.emplace_back(n.value("namespaceName", std::string()),
                           n.value("notificationId", int64_t{0}));
      }
    } catch (const std::exception&) {
      return Answer(http::status::bad_request, "");
    }
    Scan();
    std::unique_lock lock(mu_);
    if (!HasCluster(app, cluster)) return Answer(http::status::not_found, "");
    json changed = json::array();
    const auto until = std::chrono::steady_clock::now() + hold;
    // wait_until releases mu_ while asleep, so Scan can update the map and notify. The predicate
    // runs before the first sleep, after each wake and at the timeout; it stops the wait as soon
    // as it has added anything, so changed is always empty when it runs again.
    cv_.wait_until(lock, until, [&] {
      for (const auto& [ns, id] : known) {
        auto it = namespaces_.find(Key(app, cluster, ns));
        // Tests for a different id, not a larger one: ids restart at 1 with the process, while a
        // client may still hold a higher one. Unknown names are skipped, so a poll for them alone
        // keeps waiting.
        if (it != namespaces_.end() && it->second.notification_id != id) {
          changed.push_back(
              {{"namespaceName", ns}, {"notificationId", it->second.notification_id}});
        }
      }
      return !changed.empty();
    });
    if (changed.empty()) return Answer(http::status::not_modified, "");
    return Answer(http::status::ok, changed.dump());
  }

 private:
  // The status a test forces on fetches of the namespace, noted as served.
  std::optional<http::status> ForcedStatus(const std::string& app, const std::string& cluster,
                                           const std::string& ns) {
    // The names become parts of a path, and a decoded segment may contain '/'. Such names, and an
    // app or cluster starting with a dot, get no forced status.
    if (app.find('/') != std::string::npos || cluster.find('/') != std::string::npos ||
        ns.find('/') != std::string::npos || app[0] == '.' || cluster[0] == '.') {
      return std::nullopt;
    }
    const fs::path d = dir_ / app / cluster;
    std::ifstream in(d / ("." + ns + ".status"));
    int code = 0;
    if (!(in >> code) || code < 100 || code > 599) return std::nullopt;
    std::ofstream(d / ("." + ns + ".served"), std::ios::app) << code << "\n";
    return static_cast<http::status>(code);
  }

  // The newline between the parts makes the map sort all namespaces of one cluster next to each
  // other, which HasCluster relies on.
  static std::string Key(const std::string& app, const std::string& cluster,
                         const std::string& ns) {
    return app + '\n' + cluster + '\n' + ns;
  }

  // Needs mu_ held. The trailing newline in prefix keeps cluster "de" from matching "default".
  // When no file is known, an existing directory is enough, so a poll can wait for the first file
  // of an empty cluster.
  bool HasCluster(const std::string& app, const std::string& cluster) {
    const std::string prefix = app + '\n' + cluster + '\n';
    auto it = namespaces_.lower_bound(prefix);
    if (it != namespaces_.end() && it->first.compare(0, prefix.size(), prefix) == 0) return true;
    std::error_code ec;
    return app.find('/') == std::string::npos && cluster.find('/') == std::string::npos &&
           app != ".." && cluster != ".." && fs::is_directory(dir_ / app / cluster, ec);
  }

  static http::response<http::string_body> Answer(http::status status, std::string body) {
    http::response<http::string_body> rsp{status, 11};
    if (!body.empty()) rsp.set(http::field::content_type, "application/json;charset=UTF-8");
    rsp.body() = std::move(body);
    rsp.prepare_payload();
    return rsp;
  }

  const fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Namespace> namespaces_;  // guarded by mu_
  int64_t last_id_ = 0;                          // guarded by mu_
};

// Decodes '+' as a space and %XX as a byte: "a%2Fb+c" gives "a/b c". A '%' with fewer than two
// characters after it, or with letters such as "zz", is copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped '&' or '=' stays within its value: "a=1%262&b" gives a as
// "1&2" and b as empty. A repeated name keeps its last value.
std::map<std::string, std::string> Query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    const auto eq = part.find('=');
    out[Unescape(part.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Empty segments vanish, so "//configs/a/" gives "configs" and "a". Decoding follows the split, so
// %2F ends up inside a segment rather than dividing it.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path[0] == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(Unescape(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

void Serve(tcp::socket& socket, Repo& repo, std::chrono::seconds hold) {
  beast::error_code ec;
  // Kept across requests: a read may take in the start of the next pipelined request, which a
  // fresh buffer would lose.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message, so each request gets its own. Passing either limit sets
    // ec, which ends the connection without an answer.
    http::request_parser<http::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(65536);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    const std::string_view target = req.target();
    const auto qmark = target.find('?');
    const std::vector<std::string> seg = Segments(target.substr(0, qmark));
    const auto query = Query(qmark == std::string_view::npos ? "" : target.substr(qmark + 1));
    auto get = [&](const char* k) {
      auto it = query.find(k);
      return it == query.end() ? std::string() : it->second;
    };
    http::response<http::string_body> rsp{http::status::not_found, req.version()};
    if (req.method() != http::verb::get) {
      rsp.result(http::status::method_not_allowed);
    } else if (seg.size() == 4 && seg[0] == "configs") {
      rsp = repo.Configs(seg[1], seg[2], seg[3], get("releaseKey"));
    } else if (seg.size() == 2 && seg[0] == "notifications" && seg[1] == "v2") {
      rsp = repo.Notifications(get("appId"), get("cluster"), get("notifications"), hold);
    }
    // Repo builds its answers as HTTP/1.1 without knowing the request, so version and keep-alive
    // are set here, before the headers go out.
    rsp.version(req.version());
    rsp.keep_alive(req.keep_alive());
    rsp.prepare_payload();
    http::write(socket, rsp, ec);
    if (ec || !req.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  core::Flags flags(argc, argv);
  const std::string dir = flags.Text("--dir");
  const auto port = flags.Number<unsigned short>("--port", 0);
  const long hold = flags.Number<long>("--hold", 30, 0);
  if (!flags.Done() || dir.empty()) {
    if (!flags.Error().empty()) std::fprintf(stderr, "config-server: %s\n", flags.Error().c_str());
    std::fprintf(stderr, "usage: config-server --dir DIR [--port N] [--hold SECONDS]\n");
    return 2;
  }
  Repo repo(dir);
  repo.Scan();

  // Serve makes blocking calls only, so the private io_context never has to be run. repo is
  // declared before server and so outlives the connection threads that refer to it.
  simnet::ConnectionServer server([&repo, hold](int fd) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (!ec) Serve(socket, repo, std::chrono::seconds(hold));
    (void)socket.release(ec);  // the fd stays the server's to close
  });
  if (core::Error err = server.Start({.port = port, .max_connections = kMaxConnections})) {
    std::fprintf(stderr, "config-server: listen on port %u: %s\n", port, err.Text().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", server.port());
  // Without the flush the line could stay in the buffer of a piped stdout, as the loop below never
  // returns.
  std::fflush(stdout);
  // Wakes held polls when a file changes between requests, until a signal ends the process.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    repo.Scan();
  }
}
