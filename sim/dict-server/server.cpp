/*
 * Serves one file over HTTP/1.1 with a Content-MD5 header, one request per connection, with
 * settable status, delay and truncation. ConnectionServer runs Serve on a thread per connection;
 * Serve reads the request head, waits out the delay and sends what Answer builds. The setters
 * change state under mu_ that Serve and Answer copy under the same lock, so a running server
 * applies a change to later requests. Start has to clear stopping_, or Serve would send nothing
 * after a Stop.
 */
#include "sim/dict-server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dictsim {

namespace {

constexpr std::size_t kMaxRequest = 16 << 10;
constexpr std::size_t kMaxFile = 64 << 20;
constexpr std::size_t kMaxConnections = 64;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE, which by default ends the process; the rest of the data is
// then dropped.
void WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

// port_ reads options_ rather than the moved-from parameter, so options_ has to be declared before
// it in the class.
Server::Server(Options options) : options_(std::move(options)), port_(options_.port) {}

Server::~Server() { Stop(); }

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }

// An MD5 digest is 16 bytes, which Base64 turns into 24 characters ending in "=="; the unpadded
// form drops those two and leaves 22.
std::string Server::ContentMd5(const std::string& content, bool padded) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(content.data(), content.size(), md, &md_len, EVP_md5(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  std::string out(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  if (!padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

void Server::SetFile(std::string content) {
  std::lock_guard lock(mu_);
  file_ = std::move(content);
}
void Server::SetMd5(Md5Header mode, std::string custom) {
  std::lock_guard lock(mu_);
  md5_ = mode;
  custom_md5_ = std::move(custom);
}
void Server::SetHeadStatus(int status) {
  std::lock_guard lock(mu_);
  head_status_ = status;
}
void Server::SetGetStatus(int status) {
  std::lock_guard lock(mu_);
  get_status_ = status;
}
void Server::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
void Server::SetGetWithoutMd5(bool without) {
  std::lock_guard lock(mu_);
  get_without_md5_ = without;
}
void Server::SetTruncatedGet(bool truncated) {
  std::lock_guard lock(mu_);
  truncated_ = truncated;
}

core::Error Server::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  heads_ = 0;
  gets_ = 0;
  if (core::Error err =
          connections_.Start({.port = port_, .backlog = 64, .max_connections = kMaxConnections})) {
    return err;
  }
  // Keeps the port actually bound, so URL() is right when 0 was asked for, and a Start after Stop
  // asks for the same port again.
  port_ = connections_.port();
  return {};
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // ends the delays
  }
  // Comes before connections_.Stop(), which joins the threads: shutting a socket down doesn't wake
  // a thread waiting on stop_cv_, so Stop would otherwise last as long as the delay.
  stop_cv_.notify_all();
  connections_.Stop();
}

void Server::Serve(int fd) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out;
  if (request.find("\r\n\r\n") != std::string::npos) {
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      delay = delay_;
    }
    std::unique_lock lock(mu_);
    // wait_for releases mu_ during the delay, so setters and other requests go on. The lock is
    // dropped again before Answer, which takes mu_ itself.
    if (delay.count() > 0) stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
    const bool stopping = stopping_;
    lock.unlock();
    if (!stopping) out = Answer(method, target);
  }
  WriteAll(fd, out);
  ::shutdown(fd, SHUT_WR);
  // Let the client read the whole answer before the connection closes.
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
}

std::string Server::Answer(const std::string& method, const std::string& target) {
  const bool head = method == "HEAD";
  if (head) {
    ++heads_;
  } else {
    ++gets_;
  }
  const std::string path = target.substr(0, target.find('?'));
  std::string file;
  Md5Header md5;
  std::string custom;
  int status;
  bool truncated;
  {
    std::lock_guard lock(mu_);
    file = file_;
    md5 = md5_;
    custom = custom_md5_;
    status = head ? head_status_ : get_status_;
    truncated = truncated_ && !head;
    if (get_without_md5_ && !head) md5 = Md5Header::kAbsent;
  }
  // A path in the options takes precedence over SetFile. A file that can't be opened is served as
  // an empty one, not as a 404.
  if (!options_.path.empty()) {
    std::ifstream in(options_.path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    file = ss.str().substr(0, kMaxFile);
  }
  if (path != kPath || (method != "GET" && method != "HEAD")) {
    const std::string body = "404 page not found\n";
    return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (head ? "" : body);
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  switch (md5) {
    case Md5Header::kPadded:
      out += "Content-MD5: " + ContentMd5(file, true) + "\r\n";
      break;
    case Md5Header::kUnpadded:
      out += "Content-MD5: " + ContentMd5(file, false) + "\r\n";
      break;
    case Md5Header::kCustom:
      out += "Content-MD5: " + custom + "\r\n";
      break;
    case Md5Header::kAbsent:
      break;
  }
  // A truncated GET announces 100 bytes more than it sends: a 50-byte file gets Content-Length
  // 150, and the connection ends early. The MD5 made above still covers the whole file.
  const std::size_t length = truncated ? file.size() + 100 : file.size();
  if (status != 304) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!head && status != 304) out += file;
  return out;
}

}  // namespace dictsim
