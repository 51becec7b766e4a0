#include "core/http_fetch.h"

#include <curl/curl.h>

#include <cstdlib>

#include "core/ascii.h"

namespace core {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const std::string& CurlNoProxy() {
  static const std::string list = [] {
    std::string out;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        out = std::string(v) + ",";
        break;
      }
    }
    return out + "127.0.0.1,localhost,::1";
  }();
  return list;
}

const Error HttpFetcher::kBodyTooLarge = Error::New("body larger than the bound");
const Error HttpFetcher::kCancelled = Error::New("request cancelled");

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// What the callbacks of one Fetch fill in.
struct Exchange {
  const HttpRequest* request = nullptr;
  HttpReply reply;
  bool answered = false;
  bool too_large = false;
};

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  const std::string_view line(p, len);
  if (line.starts_with("HTTP/")) {  // a new answer (after a redirect or a 1xx)
    x->reply.headers.clear();
    x->reply.status = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      x->reply.status = std::strtol(line.data() + sp + 1, nullptr, 10);
    }
    return len;
  }
  if (TrimAscii(line, kBlanks).empty()) {  // the end of an answer's header
    const long s = x->reply.status;
    const bool redirect = s >= 300 && s < 400 && x->request->follow_redirects;
    if (s >= 200 && !redirect) x->answered = true;
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string_view name = TrimAscii(line.substr(0, colon), kBlanks);
  for (const std::string& wanted : x->request->keep_headers) {
    if (!EqualFoldAscii(name, wanted)) continue;
    if (!x->reply.Header(wanted)) {
      x->reply.headers.emplace_back(wanted,
                                    std::string(TrimAscii(line.substr(colon + 1), kBlanks)));
    }
    break;
  }
  return len;
}

std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (x->reply.body.size() + len > x->request->max_body) {
    x->too_large = true;
    return 0;  // aborts the transfer
  }
  x->reply.body.append(p, len);
  return len;
}

}  // namespace

HttpFetcher::HttpFetcher() {
  CurlGlobalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

HttpFetcher::~HttpFetcher() {
  curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpFetcher::Cancel() {
  cancelled_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Result<HttpReply> HttpFetcher::Fetch(const HttpRequest& request) {
  std::lock_guard call(call_mu_);
  answered_ = false;
  if (cancelled_) return kCancelled;
  CURLM* multi = static_cast<CURLM*>(multi_);
  CURL* easy = static_cast<CURL*>(easy_);
  if (multi == nullptr || easy == nullptr) return Error::New("curl_easy_init failed");
  const bool head = request.method == HttpRequest::Method::kHead;
  const char* verb = head ? "Head" : "Get";

  Exchange x;
  x.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  const char* protocols = request.allow_https ? "http,https" : "http";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  if (request.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(easy, CURLOPT_NOPROXY, CurlNoProxy().c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {  // an announced length over the bound is refused before the body is read
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return Error::New("curl_multi_add_handle failed");
  }

  Error err;
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      err = Error::New("curl_multi_perform failed");
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancelled_) {
      err = kCancelled;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  answered_ = x.answered;
  if (err) return err;
  if (x.too_large || result == CURLE_FILESIZE_EXCEEDED) return kBodyTooLarge;
  if (result != CURLE_OK) {
    const std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    return Error::New(std::string(verb) + " \"" + request.url + "\": " + why);
  }
  return std::move(x.reply);
}

}  // namespace core
