// The sensitive-word dictionary ("敏感词汇"): downloaded from an HTTP file server, checked
// periodically for a newer copy (a HEAD whose "Content-MD5" differs from the stored one), and
// searched for the leftmost-starting, shortest forbidden word of a text.
//
//   badwords::Config config;
//   config.SetDictURL("http://files:8000/dict/badwords.txt?_v=2020120701")
//       .SetCheckInterval(600)
//       .SetLogger(std::make_shared<badwords::DefaultLogger>());
//   if (core::Error err = badwords::Init(config)) ...;   // first fetch failed: no dictionary
//   std::string word = badwords::HasBadWord(name);      // "" when none, or none loaded yet
//
// The package functions act on one process-wide `Filter`, which Init makes and installs (a
// Filter installed earlier has its update loop stopped). Tests may also use a Filter of their
// own.
//
// Threads: HasBadWord is called by any number of request threads at once; it takes no lock and
// copies nothing: it reads the loaded flag and the current dictionary, which is built aside and
// published whole (the dictionary before the flag). A replaced dictionary is freed once no search
// can still be reading it. Fetches, checks and the update loop are serialised per Filter.
//
// Failures: a GET or HEAD answered with a status other than 2xx fails (the dictionary in use
// stays; a first fetch that fails leaves none).
//
// Limits: each HEAD and GET has 30 s in all and 5 s to connect; a file above 16 MiB is a read
// failure and the dictionary stays as it was. Lines of the file arrive in pieces of at most
// 4096 bytes, each piece a word.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "badwords/slot.h"
#include "badwords/trie.h"
#include "core/error.h"
#include "core/http_fetch.h"
#include "core/text.h"

namespace badwords {

// Where the package writes its own log lines: a printf-style format and its operands.
// Implementations must be thread-safe (the update loop and the start-up thread both log).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view format, std::span<const text::Arg> args) = 0;
  virtual void Errorf(std::string_view format, std::span<const text::Arg> args) = 0;
  virtual void Infof(std::string_view format, std::span<const text::Arg> args) = 0;
};

// The package's own Logger: one line per message, a tag ("[DEBUG]", "[INFO]", "[ERROR]"), a
// blank and the message, written through a plain line logger. Debug lines are written at level
// 0, info lines at level 1 or less, error lines always. The default line logger writes to
// standard output with the local date and time in front ("2006/01/02 15:04:05 "). Thread-safe.
class DefaultLogger : public Logger {
 public:
  using LineLogger = std::function<void(std::string_view line)>;
  explicit DefaultLogger(LineLogger stdout_line = StdoutLine);

  void SetLevel(int8_t level) { level_.store(level, std::memory_order_relaxed); }

  void Debugf(std::string_view format, std::span<const text::Arg> args) override;
  void Errorf(std::string_view format, std::span<const text::Arg> args) override;
  void Infof(std::string_view format, std::span<const text::Arg> args) override;

  // The dated line on standard output.
  static void StdoutLine(std::string_view line);

 private:
  std::atomic<int8_t> level_{0};
  LineLogger stdout_;
};

// The settings, kept by Init. The setters return the same record, so calls chain.
struct Config {
  std::string DictURL;        // the dictionary file; must not be empty
  int64_t CheckInterval = 0;  // seconds between checks for a newer file; below 1: no checks
  std::shared_ptr<::badwords::Logger> Logger;  // must be set

  Config& SetDictURL(std::string url);
  Config& SetCheckInterval(int64_t seconds);
  Config& SetLogger(std::shared_ptr<::badwords::Logger> logger);
};

// What the HTTP requests may take. Not part of Config: the service always uses the defaults;
// tests shorten them.
struct Limits {
  std::chrono::milliseconds request_timeout{30000};  // each HEAD and GET, in all
  std::chrono::milliseconds connect_timeout{5000};
  std::size_t max_body = std::size_t{16} << 20;  // a larger GET body is a read failure
};

// One dictionary with its source, its digest and its update loop.
//
// Thread contract: HasBadWord may run on any thread at any time. Init and UpdateDict may be
// called from any thread; their fetches and checks run one at a time. Stop may be called
// from any thread. Lifetime: the destructor stops the loop; no search may be running on a
// destroyed Filter (the process-wide one is never destroyed).
class Filter {
 public:
  explicit Filter(Limits limits = {});
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Keeps `config`, checks it ("dictionary url empty", "must be set Logger"), fetches the
  // dictionary (its error returned unchanged: nothing else starts), then runs AutoUpdate on a
  // thread this Filter owns.
  core::Error Init(Config config);

  // The forbidden word in `text` (noise characters removed first), or "" when there is none or
  // no dictionary has been loaded.
  std::string HasBadWord(std::string_view text) const;

  // checkModified, then fetchDict when the file changed.
  core::Error UpdateDict();

  // The update loop on the caller's thread: every CheckInterval seconds UpdateDict, its error
  // logged. Returns at once when CheckInterval is below 1 or a loop is starting or running;
  // otherwise when Stop is called.
  void AutoUpdate();

  // Ends a running or starting loop and joins the thread Init started. A Stop with no loop
  // running has no effect.
  void Stop();

  // 0 stopped, 1 starting, 2 running.
  int32_t LoopState() const { return loop_state_.load(); }
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }
  // The digest of the stored dictionary: lowercase hexadecimal, "" at start or when the last
  // GET had no "Content-MD5".
  std::string Digest() const;

 private:
  // GETs the file and, when it was answered 2xx and read whole, replaces the dictionary and the
  // digest.
  core::Error fetchDict();
  // HEADs the file: whether its "Content-MD5" differs from the stored digest.
  core::Result<bool> checkModified();

  struct Fetched;
  Logger& Log() const { return *config_.Logger; }

  const Limits limits_;
  Config config_;  // set by Init, before any loop starts

  std::mutex update_mu_;       // one fetch or check at a time
  core::HttpFetcher fetcher_;  // update_mu_
  mutable std::mutex digest_mu_;
  std::string digest_;  // digest_mu_

  SwapSlot<Trie> dict_;
  std::atomic<bool> loaded_{false};

  std::atomic<int32_t> loop_state_{0};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // stop_mu_: the stop queue's one signal
  std::thread loop_;   // started by Init
};

// The process-wide Filter.
core::Error Init(Config config);
std::string HasBadWord(std::string_view text);
core::Error UpdateDict();
void AutoUpdate();
// Stops the process-wide Filter's update loop (tests; the service never stops it).
void Stop();

// Base64 (standard alphabet) with the padding a digest header may lack: "=" is added to a text
// whose length is 3 modulo 4, "==" to one of 2. Decoding stops at the first bad character:
// the result is the bytes of the four-character groups decoded before it.
std::string base64Decode(std::string_view text);

// The digest of a "Content-MD5" value: base64Decode, then two lowercase hex digits per byte.
std::string DigestOf(std::string_view content_md5);

// The words of a dictionary file: lines ended by "\n" or "\r\n" (the last needs none), each
// taken whole, read in pieces of at most 4096 bytes (each piece a word), empty ones skipped.
std::vector<std::string_view> SplitWords(std::string_view body);

}  // namespace badwords
