#include "core/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/request_scope.h"

namespace logs {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kQueueCapacity = 100;

// Lines are stamped and files named by the one injectable clock.
Clock::time_point Now() { return core::Now(); }

std::tm LocalTime(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line; nothing is reported
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates dir and its missing parents (0777 before the process's mask).
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// One writer thread with its own queue and file. Retired (destroyed) when the settings that
// own it are replaced and no message still holds them: it writes what is queued, closes its
// file and ends, so no line of the new settings ever lands in the old file.
class Writer {
 public:
  Writer(std::string dir, std::string file) : dir_(std::move(dir)), file_(std::move(file)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    not_empty_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits while the queue is full.
  void Push(std::string line) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return queue_.size() < kQueueCapacity; });
    queue_.push_back(std::move(line));
    lock.unlock();
    not_empty_.notify_one();
  }

  // Waits until every queued line is written, or `limit` has passed.
  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return drained_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      not_empty_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and everything is written
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      not_full_.notify_one();
      WriteLine(line);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  void WriteLine(std::string_view line) {
    const Clock::time_point now = Now();
    const std::tm tm = LocalTime(now);
    // A new file when none is open or the day of the month differs from the previous line's.
    if (fd_ < 0 || tm.tm_mday != last_mday_) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (MakeDirs(dir_)) {
        const std::string path = text::Sprintf("%s/%s-%04d-%02d-%02d.log", dir_, file_,
                                               tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
      }
    }
    last_mday_ = tm.tm_mday;
    if (fd_ >= 0) WriteAll(fd_, line);
  }

  const std::string dir_;
  const std::string file_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  bool busy_ = false;              // guarded by mu_
  int fd_ = -1;                    // owned by the writer thread
  int last_mday_ = -1;             // owned by the writer thread
  std::thread thread_;
};

struct Settings {
  std::string dir = "../log";
  std::string file = "logs";
  bool savefile = false;
  int64_t level = kInfo;
  std::string prefix;
  std::shared_ptr<Writer> writer;  // set when savefile is on
};

std::atomic<std::shared_ptr<const Settings>>& Current() {
  static std::atomic<std::shared_ptr<const Settings>> current{std::make_shared<const Settings>()};
  return current;
}

// A copy of the level for the fast rejection of suppressed lines; the decision to write is
// confirmed against the settings snapshot that then formats the line.
std::atomic<int64_t> level_hint{kInfo};

std::string BuildLine(const Settings& s, int level, const core::SourceLocation& loc,
                      std::string_view message) {
  // A line written for a request names it between the tag and the function ("[INF] rid=<id>
  // admins::SetCate(31): ..."): the time stamp and tag keep their columns, and the message
  // keeps its place at the end, where readers of the line look for it.
  const std::string_view rid = core::RequestScope::Current();
  if (!rid.empty()) {
    return text::Sprintf("%s%-26s [%s] rid=%s %s(%d): %s\n", s.prefix, TimeStamp(Now()), Tag(level),
                         rid, FunctionName(loc.function_name()), loc.line(), message);
  }
  return text::Sprintf("%s%-26s [%s] %s(%d): %s\n", s.prefix, TimeStamp(Now()), Tag(level),
                       FunctionName(loc.function_name()), loc.line(), message);
}

void Emit(const Settings& s, int level, const core::SourceLocation& loc, std::string_view message) {
  std::string line = BuildLine(s, level, loc, message);
  if (s.savefile && s.writer) {
    s.writer->Push(std::move(line));
  } else {
    WriteAll(STDOUT_FILENO, line);
  }
}

}  // namespace

void Init(std::string dir, std::string file, int64_t level, bool savefile,
          std::optional<std::string> prefix) {
  auto s = std::make_shared<Settings>();
  s->dir = std::move(dir);
  s->file = std::move(file);
  s->level = level;
  s->savefile = savefile;
  if (prefix) s->prefix = text::Sprintf("[%v] ", *prefix);
  if (savefile) s->writer = std::make_shared<Writer>(s->dir, s->file);
  std::shared_ptr<const Settings> previous;
  {
    // The settings and the level hint change together: two Inits at once (start-up and a
    // configuration change) must not leave the hint of one beside the settings of the other.
    static std::mutex init_mu;
    std::lock_guard lock(init_mu);
    previous = Current().exchange(std::shared_ptr<const Settings>(std::move(s)));
    level_hint.store(level, std::memory_order_relaxed);
  }
  // The previous settings (and their writer) are released here, outside the lock, or by the
  // last message that still holds them.
}

bool Enabled(int level) { return level_hint.load(std::memory_order_relaxed) >= level; }

std::string_view Tag(int level) {
  switch (level) {
    case kError:
      return "ERR";
    case kWarning:
      return "WRN";
    case kInfo:
      return "INF";
    case kDebug:
      return "DBG";
    case kTrace:
      return "TRC";
    default:
      return "unknown";
  }
}

std::string TimeStamp(Clock::time_point t) {
  const std::tm tm = LocalTime(t);
  const auto since_epoch = t.time_since_epoch();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::string out = text::Sprintf("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) {
    std::string frac = text::Sprintf("%06d", micros);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

std::string FunctionName(std::string_view sig) {
  // Cut the parameter list: the first '(' outside angle brackets that follows a name.
  int depth = 0;
  std::size_t end = sig.size();
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0 && i > 0 && sig[i - 1] != ' ') {
      end = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, end);
  // Drop the return type: the text up to the last blank outside angle brackets.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

namespace detail {

void Write(int level, const core::SourceLocation& loc, std::string_view message) {
  const std::shared_ptr<const Settings> s = Current().load();
  if (s->level < level) return;
  Emit(*s, level, loc, message);
}

void WritePlain(int level, const First& first, std::span<const text::Arg> rest) {
  std::vector<text::Arg> all;
  all.reserve(rest.size() + 1);
  all.push_back(first.arg);
  all.insert(all.end(), rest.begin(), rest.end());
  Write(level, first.loc, text::VSprint(all));
}

}  // namespace detail

bool Flush(std::chrono::milliseconds limit) {
  const std::shared_ptr<const Settings> s = Current().load();
  return !s->writer || s->writer->Flush(limit);
}

void FlushForTest() { (void)Flush(std::chrono::hours(1)); }

void FlushAndExit(int status) {
  (void)Flush(std::chrono::seconds(2));  // bounded: a stuck disk cannot hold the process up
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace logs
