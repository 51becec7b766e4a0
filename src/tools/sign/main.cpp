// club-sign: an operator's tool that makes a correctly signed admin request.
//
//   CLUB_SIGN_KEY=... club-sign clubid=88 region=3301
//   club-sign --key-file key.txt --send http://127.0.0.1:8080/v1/admin/setRegion clubid=88
//   region=3301
//
// The fields are given as key=value (values as they should arrive, not escaped); the tool writes
// the URL-encoded body with its "sign", or with --send posts it and writes the answer. The key
// comes from --key, --key-file or CLUB_SIGN_KEY and is never written anywhere.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/flags.h"
#include "core/http_fetch.h"
#include "form/form.h"
#include "tools/md5.h"

namespace {

constexpr const char* kUsage =
    "usage: club-sign [--key KEY | --key-file FILE] [--send URL] key=value ...\n"
    "  The signing key comes from --key, --key-file or the environment variable CLUB_SIGN_KEY.\n"
    "  Without --send, writes the signed URL-encoded body; with it, posts the body to URL and\n"
    "  writes the answer.\n";

int Usage(const char* why) {
  std::fprintf(stderr, "club-sign: %s\n%s", why, kUsage);
  return 2;
}

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Posts `body` to `url`; writes the answer's status line and body to standard output.
int Send(const std::string& url, const std::string& body) {
  core::CurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Usage("cannot make an HTTP client");
  std::string answer;
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, core::CurlNoProxy().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "club-sign: %s: %s\n", url.c_str(), curl_easy_strerror(rc));
    return 1;
  }
  std::printf("HTTP %ld\n%s\n", status, answer.c_str());
  return status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  core::Flags flags(argc, argv);
  if (flags.Switch("-h") || flags.Switch("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string key = flags.Text("--key");
  const std::string key_file = flags.Text("--key-file");
  const std::string url = flags.Text("--send");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const std::string& arg : flags.Rest()) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Usage("a field must be key=value");
    }
    fields.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (!flags.Done()) return Usage(flags.Error().c_str());
  if (!key_file.empty()) {
    std::ifstream in(key_file);
    if (!in || !std::getline(in, key)) return Usage("cannot read the key file");
  }
  if (key.empty()) {
    const char* env = std::getenv("CLUB_SIGN_KEY");
    if (env != nullptr) key = env;
  }
  if (key.empty()) return Usage("no signing key (--key, --key-file or CLUB_SIGN_KEY)");

  // The body as a browser would send it, then its signature over what the service will see.
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    core::AppendQueryEscape(body, k);
    body += '=';
    core::AppendQueryEscape(body, v);
  }
  form::Values parsed;
  if (auto err = form::ParseQuery(body, parsed)) return Usage(err.Text().c_str());
  const std::string sign = tools::Md5(tools::SignedForm(parsed), key);
  body += (body.empty() ? "sign=" : "&sign=") + sign;

  if (url.empty()) {
    std::printf("%s\n", body.c_str());
    return 0;
  }
  return Send(url, body);
}
