/*
 * Keeps a word dictionary downloaded from a configured URL and searches texts for its words. Init
 * fetches the dictionary once, then starts a thread whose loop asks with a HEAD request whether
 * the Content-MD5 value has changed and downloads again if it has. Searches read the last
 * published dictionary, so a failed update leaves the previous one in use. One mutex serialises
 * the exchanges with the server, another guards the digest and a third the stop signal. The free
 * functions at the end forward to one process-wide Filter, which Init replaces.
 */
#include "badwords/badwords.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/process_wide.h"

namespace badwords {

namespace {

template <class... A>
void Logf(Logger& logger, void (Logger::*op)(std::string_view, std::span<const text::Arg>),
          std::string_view format, const A&... args) {
  // An array of zero elements is not valid C++, so a call without arguments passes an empty span.
  if constexpr (sizeof...(A) == 0) {
    (logger.*op)(format, {});
  } else {
    // The list lives only until the call returns, so a logger has to format at once and not keep
    // the span.
    const text::Arg list[] = {text::Arg(args)...};
    (logger.*op)(format, std::span<const text::Arg>(list, sizeof...(A)));
  }
}

// ---- HTTP ----------------------------------------------------------------------------------

core::HttpRequest Request(const std::string& url, bool head, const Limits& limits) {
  return {.url = url,
          .method = head ? core::HttpRequest::Method::kHead : core::HttpRequest::Method::kGet,
          .timeout = limits.request_timeout,
          .connect_timeout = limits.connect_timeout,
          .max_body = limits.max_body,
          .follow_redirects = true,
          .allow_https = true,
          .keep_headers = {"Content-MD5"}};
}

// The exchange's failure as the dictionary words it.
std::string FailureText(const core::Error& err, const std::string& url, bool head,
                        const Limits& limits) {
  if (err.Is(core::HttpFetcher::kBodyTooLarge)) {
    return text::Sprintf("%s \"%s\": body larger than %d bytes", head ? "Head" : "Get", url,
                         limits.max_body);
  }
  return err.Text();
}

const core::Error kURLEmpty = core::Error::New("dictionary url empty");
const core::Error kNoLogger = core::Error::New("must be set Logger");

// Seconds of the loop's interval, bounded so that adding it to a time point cannot overflow.
std::chrono::seconds Interval(int64_t seconds) {
  // A hundred years, 3,153,600,000 s, is about 3.2e18 ns and fits a signed 64-bit count. The
  // int64_t factor keeps the product itself from overflowing an int. There is no lower bound here:
  // AutoUpdate has already turned away values below 1.
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(seconds, kMax));
}

core::ProcessWide<Filter> g_filter;

}  // namespace

// ---- DefaultLogger -------------------------------------------------------------------------

DefaultLogger::DefaultLogger(LineLogger stdout_line) : stdout_(std::move(stdout_line)) {}

void DefaultLogger::StdoutLine(std::string_view line) { core::ConsoleLine(stdout, line); }

// Level 0 prints everything, level 1 drops debug lines, and higher levels leave only errors. The
// text is formatted only after the level check, so a suppressed line costs little.
void DefaultLogger::Debugf(std::string_view format, std::span<const text::Arg> args) {
  if (level_.load(std::memory_order_relaxed) == 0) {
    stdout_("[DEBUG] " + text::VSprintf(format, args));
  }
}

void DefaultLogger::Infof(std::string_view format, std::span<const text::Arg> args) {
  if (level_.load(std::memory_order_relaxed) <= 1) {
    stdout_("[INFO] " + text::VSprintf(format, args));
  }
}

void DefaultLogger::Errorf(std::string_view format, std::span<const text::Arg> args) {
  stdout_("[ERROR] " + text::VSprintf(format, args));
}

// ---- Config --------------------------------------------------------------------------------

Config& Config::SetDictURL(std::string url) {
  DictURL = std::move(url);
  return *this;
}

Config& Config::SetCheckInterval(int64_t seconds) {
  CheckInterval = seconds;
  return *this;
}

Config& Config::SetLogger(std::shared_ptr<::badwords::Logger> logger) {
  Logger = std::move(logger);
  return *this;
}

// ---- The file ------------------------------------------------------------------------------

std::vector<std::string_view> SplitWords(std::string_view body) {
  // The words are views into the body, which must outlive them. A line longer than the buffer is
  // cut: 5000 characters without a line end give words of 4096 and 904.
  constexpr std::size_t kBuffer = 4096;
  std::vector<std::string_view> words;
  std::size_t p = 0;
  while (p < body.size()) {
    const std::size_t window = std::min(body.size() - p, kBuffer);
    const void* nl = std::memchr(body.data() + p, '\n', window);
    std::string_view piece;
    if (nl == nullptr) {
      // A "\r" at the end of this last line stays in the word, since no "\n" follows it.
      if (window < kBuffer) {  // the last line, without a line end
        piece = body.substr(p);
        p = body.size();
      } else {  // a full buffer without a line end: a piece of a longer line
        piece = body.substr(p, kBuffer);
        // A "\r" that may begin "\r\n" stays for the next piece.
        if (piece.back() == '\r') piece.remove_suffix(1);
        p += piece.size();
      }
    } else {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - body.data());
      piece = body.substr(p, end - p);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      p = end + 1;
    }
    // Blank lines end here, as does the empty rest when a line end falls exactly after a full
    // buffer.
    if (!piece.empty()) words.push_back(piece);
  }
  return words;
}

// Accepts text with or without its padding and returns the bytes decoded before the first error.
// For example "TWE" is padded to "TWE="; its three digits 19, 22 and 4 give the bytes 0x4D 0x61,
// "Ma".
std::string base64Decode(std::string_view text) {
  std::string padded(text);
  if (padded.size() % 4 == 3) padded += "=";
  if (padded.size() % 4 == 2) padded += "==";
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::size_t i = 0;
  const std::size_t n = padded.size();
  // Four characters at a time; line ends are skipped. A group is written only when it is
  // complete, so a bad character drops the group it falls in and ends the decoding.
  while (i < n) {
    uint32_t bits = 0;
    int got = 0;
    bool end = false;
    while (got < 4) {
      if (i == n) return out;  // an unfinished group decodes to nothing
      const char c = padded[i++];
      if (c == '\n' || c == '\r') continue;
      const int v = value(c);
      if (v >= 0) {
        bits = bits << 6 | uint32_t(v);
        ++got;
        continue;
      }
      // One digit carries only 6 bits, less than a byte, so padding is accepted only after two or
      // three digits.
      if (c != '=' || got < 2) return out;
      if (got == 2) {  // "xx==": a second "=" must follow
        while (i < n && (padded[i] == '\n' || padded[i] == '\r')) ++i;
        if (i == n || padded[i] != '=') return out;
        ++i;
      }
      end = true;
      break;
    }
    // Four digits give 3 bytes, three give 2 and two give 1. The shift then moves a short group to
    // the top of the 24 bits, where the loop reads its bytes.
    const int bytes = got - 1;
    bits <<= 6 * (4 - got);
    for (int k = 0; k < bytes; ++k) out += char((bits >> (16 - 8 * k)) & 0xFF);
    if (end) return out;  // anything after the padding is not decoded
  }
  return out;
}

// Comparing decoded bytes makes header values equal even if they differ only in padding or line
// ends.
std::string DigestOf(std::string_view content_md5) {
  const std::string raw = base64Decode(content_md5);
  return core::Hex(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// ---- Filter --------------------------------------------------------------------------------

Filter::Filter(Limits limits) : limits_(limits) {}

// The loop's thread uses this object, and destroying a std::thread that is still joinable ends the
// process.
Filter::~Filter() { Stop(); }

core::Error Filter::Init(Config config) {
  Stop();  // the loop reads the configuration
  config_ = std::move(config);
  if (config_.DictURL.empty()) return kURLEmpty;
  if (!config_.Logger) return kNoLogger;
  if (core::Error err = fetchDict()) return err;
  // Assigning to a joinable std::thread would end the process, so this relies on the Stop above.
  // The thread starts only after a successful first fetch; with an interval below 1 it returns at
  // once.
  loop_ = std::thread([this] { AutoUpdate(); });
  return {};
}

std::string Filter::HasBadWord(std::string_view text) const {
  // Pairs with the release store in fetchDict: once the flag is seen, the published dictionary is
  // visible too. Until the first successful fetch the result is empty.
  if (!loaded_.load(std::memory_order_acquire)) return {};
  const auto dict = dict_.Read();
  if (dict.get() == nullptr) return {};
  return dict->Search(text);
}

std::string Filter::Digest() const {
  std::lock_guard lock(digest_mu_);
  return digest_;
}

core::Error Filter::fetchDict() {
  // Held for the whole exchange, so that fetcher_ serves one request at a time and Answered()
  // below speaks of this one.
  std::lock_guard lock(update_mu_);
  const std::string& url = config_.DictURL;
  Logf(Log(), &Logger::Debugf, "fetch dictionary, url: %s", url);
  core::Result<core::HttpReply> x = fetcher_.Fetch(Request(url, false, limits_));
  if (!x) {
    // Once the answer's header has arrived, a failure is one of reading the body.
    const bool read = fetcher_.Answered() || x.error().Is(core::HttpFetcher::kBodyTooLarge);
    const char* format = read ? "failed to read dict, url: %s, error: %s"
                              : "failed to fetch dict, url: %s, error: %s";
    return core::Error::New(
        text::Sprintf(format, url, FailureText(x.error(), url, false, limits_)));
  }
  if (x->status < 200 || x->status > 299) {  // an error page is no dictionary
    return core::Error::New(
        text::Sprintf("failed to fetch dict, url: %s, http status code: %d", url, x->status));
  }
  // The words point into x->body, so x must stay alive until Build has read them.
  const std::vector<std::string_view> words = SplitWords(x->body);
  dict_.Publish(Trie::Build(words));
  {
    // The digest is set only after Publish: if building throws, the old digest remains and the
    // next check still sees a change. Its own mutex lets Digest() return without waiting for a
    // download.
    std::lock_guard digest_lock(digest_mu_);
    const std::optional<std::string> md5 = x->Header("Content-MD5");
    // Without the header the digest is empty, so the next check that does receive a usable one
    // reports a change.
    digest_ = md5 ? DigestOf(*md5) : std::string();
  }
  loaded_.store(true, std::memory_order_release);  // after the dictionary
  return {};
}

core::Result<bool> Filter::checkModified() {
  std::lock_guard lock(update_mu_);
  const std::string& url = config_.DictURL;
  core::Result<core::HttpReply> x = fetcher_.Fetch(Request(url, true, limits_));
  if (!x) {
    return core::Error::New(text::Sprintf("failed to check modified, url: %s, error: %s", url,
                                          FailureText(x.error(), url, true, limits_)));
  }
  if (x->status < 200 || x->status > 299) {
    return core::Error::New(
        text::Sprintf("failed to check modified, url: %s, http status code: %d", url, x->status));
  }
  const std::optional<std::string> md5 = x->Header("Content-MD5");
  // Without a digest there is nothing to compare, so this is an error and UpdateDict does not
  // download.
  if (!md5 || md5->empty()) {
    return core::Error::New(
        text::Sprintf("failed to check modified, url: %s, Content-MD5 was empty", url));
  }
  return DigestOf(*md5) != Digest();
}

core::Error Filter::UpdateDict() {
  // update_mu_ is released between the check and the fetch, so two concurrent callers may both see
  // a change and both download.
  core::Result<bool> changed = checkModified();
  if (!changed) return changed.error();
  if (*changed) return fetchDict();
  return {};
}

void Filter::AutoUpdate() {
  // An interval below 1 turns automatic updates off. Otherwise the loop runs on the calling thread
  // and returns only after Stop.
  if (config_.CheckInterval < 1) return;
  int32_t stopped = 0;
  // The state goes from 0 (no loop) through 1 (starting) to 2 (running). The exchange succeeds
  // only from 0, so a second caller returns at once.
  if (!loop_state_.compare_exchange_strong(stopped, 1)) return;
  const std::chrono::seconds interval = Interval(config_.CheckInterval);
  auto next = core::SteadyNow() + interval;  // before the state says running (tests move time)
  loop_state_.store(2);
  Logf(Log(), &Logger::Debugf, "string automatical update, interval: %d", config_.CheckInterval);
  std::unique_lock lock(stop_mu_);
  while (!core::WaitUntil(stop_cv_, lock, next, [this] { return stop_; })) {
    // Unlocked during the update, so that Stop can set its flag meanwhile; the loop sees it at the
    // next wait.
    lock.unlock();
    core::Error err;
    // An exception leaving the thread's function would end the process; here it becomes a logged
    // error and the loop goes on.
    try {
      err = UpdateDict();
    } catch (const std::exception& e) {  // e.g. no memory for a new dictionary
      err = core::Error::New(e.what());
    }
    if (err)
      Logf(Log(), &Logger::Errorf, "failed to automatical update dictionary, error: %s",
           err.Text());
    dict_.Reclaim();
    // Like a ticker: the next tick one interval after this one, at once when that has passed.
    next = std::max(next + interval, core::SteadyNow());
    lock.lock();
  }
  stop_ = false;  // the signal is consumed
  lock.unlock();
  Logf(Log(), &Logger::Debugf, "automatical update stopped");
  loop_state_.store(0);
}

void Filter::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    // The joinable test covers a thread that has started but not yet reached state 1, and one that
    // has already returned and still needs joining.
    if (loop_state_.load() == 0 && !loop_.joinable()) return;
    stop_ = true;
  }
  stop_cv_.notify_all();
  // A thread cannot join itself, so a call from the loop's own thread only leaves the signal. A
  // loop run through AutoUpdate on another thread is signalled but not waited for.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  std::lock_guard lock(stop_mu_);
  // A thread that returned without entering the loop leaves the flag set, which would end the next
  // loop at its first wait.
  if (loop_state_.load() == 0) stop_ = false;  // no loop took the signal
}

// ---- The process-wide Filter ---------------------------------------------------------------

core::Error Init(Config config) {
  auto filter = std::make_shared<Filter>();
  core::Error err = filter->Init(std::move(config));
  // The new Filter is installed even when its Init failed, and then finds nothing until an update
  // succeeds. The previous one is stopped only after the switch, so searches go on while its loop
  // ends.
  if (std::shared_ptr<Filter> previous = g_filter.Set(filter)) previous->Stop();
  return err;
}

std::string HasBadWord(std::string_view text) {
  const auto filter = g_filter.Get();
  return filter ? filter->HasBadWord(text) : std::string();
}

core::Error UpdateDict() {
  auto filter = g_filter.Get();
  // Before the first Init there is no URL either, hence the same error as for an empty one.
  return filter ? filter->UpdateDict() : kURLEmpty;
}

void AutoUpdate() {
  if (auto filter = g_filter.Get()) filter->AutoUpdate();
}

void Stop() {
  if (auto filter = g_filter.Get()) filter->Stop();
}

}  // namespace badwords
