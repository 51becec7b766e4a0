#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>

#include "agollo/agollo.h"
#include "agollo/internal.h"
#include "core/ascii.h"
#include "core/process_wide.h"
#include "core/text.h"

namespace agollo {

using json = nlohmann::json;
using core::QueryEscape;

// ---- helpers ---------------------------------------------------------------------------

std::string LocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string ip;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) {
      ip = buf;
      break;
    }
  }
  freeifaddrs(list);
  return ip;
}

std::string ChangeTypeString(int type) {
  switch (type) {
    case ADD:
      return "ADD";
    case MODIFY:
      return "MODIFY";
    case DELETE:
      return "DELETE";
    default:
      return "UNKNOW";
  }
}

// ---- environment and file settings ----------------------------------------------------

core::Result<Conf> NewConfWithENV() {
  // getenv returns null for an unset variable; mapping that to an empty text makes unset and empty
  // mean the same below.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // EnableLocalCache is not read from the environment and stays false, so a client configured this
  // way neither writes nor loads a snapshot.
  Conf c;
  c.AppID = env("agollo_appid");
  c.IP = env("agollo_ip");
  if (c.AppID.empty() || c.IP.empty()) return core::Error::New("environment variable not set");
  c.Cluster = env("agollo_cluster");
  if (c.Cluster.empty()) c.Cluster = "default";
  const std::string names = env("agollo_namespaces");
  std::size_t start = 0;
  // For "a,b" the passes cut "a" at 0 and "b" at 2, then start becomes 4, past the size of 3, and
  // the loop ends. Blanks are not trimmed: "a, b" names " b" with its leading blank.
  while (start <= names.size()) {
    std::size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    // An empty name (an empty variable, or ",," in it) names no namespace.
    if (comma > start) c.NameSpaceNames.push_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  const std::string one = env("agollo_onenamespacemode");
  // Just these two spellings switch the mode on; "true", for instance, leaves it off.
  c.OneNamespaceMode = one == "1" || one == "yes";
  c.TagName = env("agollo_tagname");
  return c;
}

core::Result<Conf> NewConf(const std::string& file_name) {
  std::ifstream in(file_name);
  if (!in) {
    core::Error err = core::Error::New("open " + file_name + ": " + std::strerror(errno));
    std::printf("err: %s\n", err.Text().c_str());
    std::fflush(stdout);
    return err;
  }
  // Unlike NewConfWithENV, nothing is checked or defaulted here: an empty cluster or address in
  // the file stays empty. Parse and decode errors carry the file name in front.
  std::stringstream ss;
  ss << in.rdbuf();
  Parsed parsed = ParseJson(ss.str());
  if (parsed.error) return core::Error::New(file_name + ": " + parsed.error.Text());
  Conf c;
  if (core::Error err = Decode(parsed.value, c, DecodeOptions{"json"})) {
    return core::Error::New(file_name + ": " + err.Text());
  }
  return c;
}

// ---- update queue ------------------------------------------------------------------------

// One slot, and sequence numbers that tell a putter its event was taken.
struct UpdateQueue::State {
  std::mutex mu;
  // Putters and takers wait on this one variable with different conditions, so each change must
  // use notify_all; notify_one could wake a thread that still has to wait.
  std::condition_variable cv;
  std::optional<ChangeEvent> slot;  // guarded by mu
  uint64_t put_seq = 0;             // events offered; guarded by mu
  uint64_t taken_seq = 0;           // events taken; guarded by mu
  bool closed = false;              // guarded by mu
};

UpdateQueue::UpdateQueue() : s_(std::make_unique<State>()) {}
UpdateQueue::~UpdateQueue() = default;

bool UpdateQueue::Put(ChangeEvent event) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  // With several putters, each first waits here for the slot to be free, so an event is never
  // overwritten before it is taken.
  s.cv.wait(lock, [&] { return s.closed || !s.slot; });
  if (s.closed) return false;
  s.slot = std::move(event);
  // The number identifies this event. Say A offers event 1, it is taken, and B fills the slot with
  // event 2 before A wakes: A sees taken_seq 1 >= 1 and returns, where a test for an empty slot
  // would make it wait for B's event too.
  const uint64_t mine = ++s.put_seq;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.closed || s.taken_seq >= mine; });
  // Tested before the closed case, so an event taken just before the close still counts as
  // delivered. Otherwise the slot still holds this very event, and it is discarded.
  if (s.taken_seq >= mine) return true;
  s.slot.reset();
  return false;
}

std::optional<ChangeEvent> UpdateQueue::Take() {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.closed || s.slot.has_value(); });
  // Closing wins over a waiting event: it is not handed out, and its putter gets false.
  if (s.closed) return std::nullopt;
  // The event leaves the slot for a single taker, even when several wait. The putter is released
  // as soon as it is taken, not when the taker has finished with it.
  ChangeEvent e = std::move(*s.slot);
  s.slot.reset();
  ++s.taken_seq;
  s.cv.notify_all();
  return e;
}

void UpdateQueue::Close() {
  std::lock_guard lock(s_->mu);
  // Nothing reopens a queue; closing it again changes nothing.
  s_->closed = true;
  s_->cv.notify_all();
}

// ---- HTTP --------------------------------------------------------------------------------

Requester::Requester(std::chrono::milliseconds timeout) : timeout_(timeout) {}

void Requester::Cancel() { fetcher_.Cancel(); }

core::Result<Response> Requester::Get(const std::string& url) {
  core::Result<core::HttpReply> reply =
      fetcher_.Fetch({.url = url, .timeout = timeout_, .max_body = kMaxBody, .keep_headers = {}});
  if (!reply) {
    if (reply.error().Is(core::HttpFetcher::kBodyTooLarge)) {
      return core::Error::New("Get \"" + url + "\": answer larger than 16 MiB");
    }
    return reply.error();
  }
  return Response{reply->status, std::move(reply->body)};
}

// ---- long poller ---------------------------------------------------------------------------

LongPoller::LongPoller(Conf conf, Handler handler, std::chrono::milliseconds interval)
    : conf_(std::move(conf)),
      handler_(std::move(handler)),
      interval_(interval),
      requester_(kPollTimeout) {
  // -1 stands for "nothing received yet". A namespace listed twice gets one entry.
  for (const auto& ns : conf_.NameSpaceNames) notifications_[ns] = -1;
}

LongPoller::~LongPoller() { Stop(); }

std::map<std::string, int64_t> LongPoller::Notifications() {
  // Returns a copy, so that Poll does not hold mu_ during a long request; Stop needs that mutex to
  // raise its flag.
  std::lock_guard lock(mu_);
  return notifications_;
}

core::Result<std::vector<std::pair<std::string, int64_t>>> LongPoller::Poll() {
  json list = json::array();
  for (const auto& [ns, id] : Notifications()) {
    // Empty names and zero ids are left out, but the initial -1 is sent: a fresh client with one
    // namespace sends [{"namespaceName":"application","notificationId":-1}], escaped into the URL.
    json item = json::object();
    if (!ns.empty()) item["namespaceName"] = ns;
    if (id != 0) item["notificationId"] = id;
    list.push_back(std::move(item));
  }
  const std::string url =
      text::Sprintf("http://%s/notifications/v2?appId=%s&cluster=%s&notifications=%s", conf_.IP,
                    QueryEscape(conf_.AppID), QueryEscape(conf_.Cluster), QueryEscape(list.dump()));
  core::Result<Response> rsp = requester_.Get(url);
  if (!rsp) return rsp.error();
  std::vector<std::pair<std::string, int64_t>> out;
  // Any other status yields an empty list, so PumpUpdates calls no handler and keeps its ids.
  if (rsp->status != 200) return out;
  try {
    const json answer = json::parse(rsp->body);
    if (!answer.is_array()) throw std::runtime_error("not an array");
    for (const auto& n : answer) {
      // Absent members become an empty name or 0; a member of the wrong type, or an entry that is
      // not an object, throws and fails the whole answer.
      std::string ns = n.value("namespaceName", std::string());
      int64_t id = n.value("notificationId", int64_t{0});
      out.emplace_back(std::move(ns), id);
    }
  } catch (const std::exception& e) {
    return core::Error::New("notifications answer: " + std::string(e.what()));
  }
  return out;
}

core::Error LongPoller::PumpUpdates() {
  {
    std::lock_guard lock(mu_);
    if (notifications_.empty()) return {};  // nothing to watch
  }
  auto changed = Poll();
  if (!changed) return changed.error();
  // A namespace that fails does not hold up the others; the caller gets the last error even when
  // the rest succeeded.
  core::Error last;
  for (const auto& [ns, id] : *changed) {
    // Called without mu_, because the handler may wait a long time for an event to be taken, and
    // Stop must be able to lock mu_ meanwhile.
    if (core::Error err = handler_(ns)) {
      last = err;  // the id stays, so the next poll reports the namespace again
      continue;
    }
    std::lock_guard lock(mu_);
    // Stored after the handler succeeded, so an id stands for content that is already in the
    // cache.
    notifications_[ns] = id;
  }
  return last;
}

void LongPoller::Start() {
  std::lock_guard lock(mu_);
  // A second call leaves the running thread alone, and a poller that was stopped cannot be started
  // again.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // Waits one interval before each poll, the first included, since Client::Start has just done
      // a pass itself. A stop ends the wait at once. The lock is dropped for the pass below.
      if (cv_.wait_for(lock, interval_, [&] { return stopping_; })) break;
      lock.unlock();
      (void)PumpUpdates();
      lock.lock();
    }
  });
}

void LongPoller::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the thread cannot miss it between testing the flag and starting its wait.
    stopping_ = true;
    cv_.notify_all();
  }
  // Ends a long poll in flight; without it the join below could last until that request's timeout.
  requester_.Cancel();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// ---- client ------------------------------------------------------------------------------

struct Client::Impl {
  // Reads the client's conf_, which is declared before impl_ in Client and so is already built.
  // The members here are also built in declaration order, the poller last.
  explicit Impl(Client* c)
      : client(c),
        fetcher(std::chrono::milliseconds(2000)),
        local_ip(LocalIP()),
        poller(c->conf_, [this](const std::string& ns) { return HandleNamespaceUpdate(ns); }) {}

  // One namespace's keys under their own mutex. Stores are shared, so a reader holding one can
  // finish even if LoadSnapshot drops it from the map.
  struct Store {
    std::mutex mu;
    std::map<std::string, std::string> kv;
  };

  // Null when the namespace is absent and create is false. The common case, an existing namespace,
  // needs the shared lock alone.
  std::shared_ptr<Store> Namespace(const std::string& ns, bool create) {
    {
      std::shared_lock lock(ns_mu);
      auto it = caches.find(ns);
      if (it != caches.end() || !create) return it == caches.end() ? nullptr : it->second;
    }
    std::unique_lock lock(ns_mu);
    // Looked up again: another thread may have added the namespace between the two locks, and its
    // store must be kept.
    auto& s = caches[ns];
    if (!s) s = std::make_shared<Store>();
    return s;
  }

  std::string ReleaseKey(const std::string& ns) {
    std::lock_guard lock(keys_mu);
    auto it = release_keys.find(ns);
    return it == release_keys.end() ? "" : it->second;
  }

  // Sync has three outcomes: an error, which keeps the notification id; no event, when nothing
  // differs; and an event, which is delivered before this returns.
  core::Error HandleNamespaceUpdate(const std::string& ns) {
    auto event = Sync(ns);
    if (!event) return event.error();
    if (event->has_value()) Deliver(std::move(**event));
    return {};
  }

  core::Result<std::optional<ChangeEvent>> Sync(const std::string& ns) {
    const Conf& conf = client->conf_;
    // The release key and the local address are escaped too: for the keys and addresses the
    // service hands out this changes nothing, and an odd key cannot reshape the request.
    const std::string url =
        text::Sprintf("http://%s/configs/%s/%s/%s?releaseKey=%s&ip=%s", conf.IP,
                      QueryEscape(conf.AppID), QueryEscape(conf.Cluster), QueryEscape(ns),
                      QueryEscape(ReleaseKey(ns)), QueryEscape(local_ip));
    core::Result<Response> rsp = fetcher.Get(url);
    if (!rsp) return rsp.error();
    // 304: the content is the one cached. Any other status fails this namespace's update, so
    // that its notification id stays and the next poll reports the change again (taking such
    // an answer for "no change" would lose the change until the next release).
    if (rsp->status == 304) return std::optional<ChangeEvent>();
    if (rsp->status != 200) {
      return core::Error::New(
          text::Sprintf("configuration fetch for %s: status %d", ns, rsp->status));
    }
    // An answer of 200 without a body counts as unchanged and leaves cache and release key alone.
    if (rsp->body.empty()) return std::optional<ChangeEvent>();
    std::string name, key;
    std::map<std::string, std::string> configs;
    try {
      const json r = json::parse(rsp->body);
      // The content is filed under the name in the answer, not the one asked for; an answer
      // without a name fails.
      name = r.at("namespaceName").get<std::string>();
      key = r.value("releaseKey", std::string());
      // The document is const, so its [] may be used only on a member known to exist. An absent or
      // null list leaves configs empty, for which HandleResult deletes every cached key. A value
      // that is not a text throws.
      if (r.contains("configurations") && !r["configurations"].is_null()) {
        configs = r["configurations"].get<std::map<std::string, std::string>>();
      }
    } catch (const std::exception& e) {
      return core::Error::New("configuration answer for " + ns + ": " + e.what());
    }
    return HandleResult(name, configs, key);
  }

  std::optional<ChangeEvent> HandleResult(const std::string& ns,
                                          const std::map<std::string, std::string>& configs,
                                          const std::string& release_key) {
    std::shared_ptr<Store> store = Namespace(ns, true);
    ChangeEvent event;
    event.Namespace = ns;
    {
      std::lock_guard lock(store->mu);
      // Both loops compare with this copy, as kv changes while they run. With old {a:1, b:2} and
      // new {b:3, c:4}, the event holds a DELETE (1 to empty), b MODIFY (2 to 3) and c ADD (empty
      // to 4); an unchanged key gives no entry.
      const std::map<std::string, std::string> old = store->kv;
      for (const auto& [k, v] : old) {
        if (configs.count(k) == 0) {
          store->kv.erase(k);
          event.Changes[k] = Change{v, "", DELETE};
        }
      }
      for (const auto& [k, v] : configs) {
        store->kv[k] = v;
        auto it = old.find(k);
        if (it == old.end()) {
          event.Changes[k] = Change{"", v, ADD};
        } else if (it->second != v) {
          event.Changes[k] = Change{it->second, v, MODIFY};
        }
      }
    }
    {
      // Recorded after the content, and even when no value changed, so that the next fetch names
      // the latest release.
      std::lock_guard lock(keys_mu);
      release_keys[ns] = release_key;
    }
    // Must stay outside the block above: WriteSnapshot locks every store's mutex, this one
    // included. A failed write is ignored, as the cache itself is already up to date.
    if (client->conf_.EnableLocalCache) (void)WriteSnapshot();
    if (event.Changes.empty()) return std::nullopt;
    return event;
  }

  void Deliver(ChangeEvent event) {
    std::shared_ptr<UpdateQueue> q;
    {
      std::lock_guard lock(queue_mu);
      // The pointer is copied so that queue_mu is free while Put waits; Stop needs it to close the
      // queue and end that wait. Without a queue the event is dropped, though the cache has the
      // change.
      q = queue;
    }
    if (q) q->Put(std::move(event));  // waits for a handler thread, or the queue's close
  }

  std::string SnapshotName() const {
    // App "demo" in cluster "default" gives ".demo_default", relative to the working directory.
    return text::Sprintf(".%s_%s", client->conf_.AppID, client->conf_.Cluster);
  }

  // The snapshot holds every cached value, secrets included: it is written owner-only, to a
  // temporary file that then replaces the old one, so no reader sees half a file.
  core::Error WriteSnapshot() {
    json all = json::object();
    {
      // Lock order is ns_mu, then a store's mutex, as in Document. Both are released before the
      // file is written, so a slow disk does not hold up readers.
      std::shared_lock lock(ns_mu);
      for (const auto& [ns, store] : caches) {
        std::lock_guard slock(store->mu);
        all[ns] = store->kv;
      }
    }
    const std::string data = all.dump();
    const std::string name = SnapshotName();
    // mkstemp replaces the six X in place, so tmp then holds the real name. It lies beside the
    // target because rename cannot cross file systems.
    std::string tmp = name + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return core::Error::New("snapshot: " + std::string(std::strerror(errno)));
    bool ok = fchmod(fd, 0600) == 0;
    std::size_t off = 0;
    while (ok && off < data.size()) {
      // write may store just part of the data or be interrupted by a signal: the offset advances
      // by what was written, and EINTR tries again.
      const ssize_t n = write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) off += static_cast<std::size_t>(n);
    }
    // close stands first so that it runs even after a failed write; its own failure counts too.
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), name.c_str()) != 0) {
      // Saved before unlink, which may change errno.
      const std::string why = std::strerror(errno);
      unlink(tmp.c_str());
      return core::Error::New("snapshot " + name + ": " + why);
    }
    return {};
  }

  core::Error LoadSnapshot() {
    std::ifstream in(SnapshotName());
    if (!in) {
      return core::Error::New("open " + SnapshotName() + ": " + std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::map<std::string, std::map<std::string, std::string>> all;
    try {
      // Parsed completely before the cache is touched, so a missing or broken file leaves the
      // cache as it was.
      all = json::parse(ss.str()).get<decltype(all)>();
    } catch (const std::exception& e) {
      return core::Error::New("snapshot " + SnapshotName() + ": " + e.what());
    }
    std::unique_lock lock(ns_mu);
    // The snapshot replaces the whole cache. It holds contents only: release keys stay as they
    // are, and no change event is made.
    caches.clear();
    for (auto& [ns, kv] : all) {
      auto s = std::make_shared<Store>();
      s->kv = std::move(kv);
      caches[ns] = std::move(s);
    }
    return {};
  }

  Client* client;
  Requester fetcher;
  const std::string local_ip;

  std::shared_mutex ns_mu;
  std::map<std::string, std::shared_ptr<Store>> caches;  // guarded by ns_mu

  std::mutex keys_mu;
  std::map<std::string, std::string> release_keys;  // guarded by keys_mu

  // Also makes Stop and OnConfigChange exclude each other: a handler thread is either in the list
  // Stop collects or not started at all.
  std::mutex queue_mu;
  std::shared_ptr<UpdateQueue> queue;  // guarded by queue_mu
  std::vector<std::thread> handlers;   // guarded by queue_mu
  bool stopped = false;                // guarded by queue_mu

  LongPoller poller;  // last: its handler uses the members above
};

Client::Client(Conf conf) : conf_(std::move(conf)), impl_(std::make_unique<Impl>(this)) {}

Client::~Client() { Stop(); }

core::Error Client::Start() {
  // The first load, done on the calling thread. If WatchUpdate was called before, something must
  // already be taking events, or Put keeps this call waiting.
  core::Error err = impl_->poller.PumpUpdates();
  // A loaded snapshot clears the error, so the poller starts and goes on trying the service;
  // without one the client stays unstarted.
  if (err && conf_.EnableLocalCache) err = impl_->LoadSnapshot();
  if (err) return err;
  impl_->poller.Start();
  return {};
}

void Client::Stop() {
  std::shared_ptr<UpdateQueue> q;
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(impl_->queue_mu);
    impl_->stopped = true;
    // Queue and threads are moved out under the lock, so a second call finds nothing left to close
    // or join, and the joins below run without the lock.
    q = std::move(impl_->queue);
    handlers = std::move(impl_->handlers);
  }
  // Before the poller is stopped: its thread may be waiting in Put for a busy handler, and closing
  // the queue is what releases it.
  if (q) q->Close();
  impl_->fetcher.Cancel();
  impl_->poller.Stop();
  for (auto& t : handlers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // Stop called from a handler: that thread ends when the handler returns
    } else {
      t.join();
    }
  }
}

std::shared_ptr<UpdateQueue> Client::WatchUpdate() {
  std::lock_guard lock(impl_->queue_mu);
  // After Stop the queue is gone, so a new one is made and closed at once; its Take returns
  // nullopt instead of waiting for ever.
  if (!impl_->queue) impl_->queue = std::make_shared<UpdateQueue>();
  if (impl_->stopped) impl_->queue->Close();
  return impl_->queue;
}

void Client::OnConfigChange(std::function<void(const ChangeEvent&)> handler) {
  // Called before the lock below, as WatchUpdate locks the same non-recursive mutex.
  std::shared_ptr<UpdateQueue> q = WatchUpdate();
  std::lock_guard lock(impl_->queue_mu);
  // Asked again under the lock, since Stop may have run in between and would not join a thread
  // started now.
  if (impl_->stopped) return;
  // The thread shares ownership of the queue and uses nothing else of the client, so it can
  // outlive it when Stop detaches it.
  impl_->handlers.emplace_back([q, handler = std::move(handler)] {
    while (std::optional<ChangeEvent> e = q->Take()) handler(*e);
  });
}

std::string Client::GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                                const std::string& default_value) {
  // Asks without creating, so reading an unknown namespace does not add an empty one to the cache.
  std::shared_ptr<Impl::Store> s = impl_->Namespace(ns, false);
  if (!s) return default_value;
  std::lock_guard lock(s->mu);
  auto it = s->kv.find(key);
  // A key with an empty value is answered with the default, just like an absent key.
  return it == s->kv.end() || it->second.empty() ? default_value : it->second;
}

std::string Client::GetStringValue(const std::string& key, const std::string& default_value) {
  return GetStringValueWithNameSpace("application", key, default_value);
}

std::string Client::GetNameSpaceContent(const std::string& ns, const std::string& default_value) {
  return GetStringValueWithNameSpace(ns, "content", default_value);
}

std::vector<std::string> Client::GetAllKeys(const std::string& ns) {
  std::vector<std::string> keys;
  std::shared_ptr<Impl::Store> s = impl_->Namespace(ns, false);
  if (!s) return keys;
  std::lock_guard lock(s->mu);
  // In the map's sorted order; keys with empty values are listed too.
  for (const auto& [k, v] : s->kv) keys.push_back(k);
  return keys;
}

std::string Client::ReleaseKey(const std::string& ns) { return impl_->ReleaseKey(ns); }

std::optional<Value> Client::Document() {
  // Copied under the locks so that decoding runs without them. The result is independent of later
  // updates.
  NamespaceMap copy;
  {
    std::shared_lock lock(impl_->ns_mu);
    for (const auto& [ns, store] : impl_->caches) {
      std::lock_guard slock(store->mu);
      copy.emplace(ns, store->kv);
    }
  }
  return NamespaceDocument(copy, conf_.OneNamespaceMode);
}

// ---- the process-wide client ---------------------------------------------------------------

namespace {
core::ProcessWide<Client> g_default;
}  // namespace

std::shared_ptr<Client> DefaultClient() { return g_default.Shared(); }

core::Error StartWithConf(Conf conf) {
  // Applies to settings from the environment and from a file alike, before conf_ becomes const.
  if (conf.TagName.empty()) conf.TagName = "config";
  auto client = std::make_shared<Client>(std::move(conf));
  // Published before it is started, so DefaultClient already returns it during the first load, and
  // also if that load fails. The previous client is stopped before the new one sends a request;
  // holders of its pointer can still read its cache.
  std::shared_ptr<Client> previous = g_default.Set(client);
  if (previous) previous->Stop();
  return client->Start();
}

core::Error StartWithConfFile(const std::string& name) {
  core::Result<Conf> conf = NewConf(name);
  if (!conf) return conf.error();
  return StartWithConf(std::move(conf.value()));
}

core::Error Start() {
  core::Result<Conf> conf = NewConfWithENV();
  // The environment wins when it gives both app id and address; otherwise "agollo.json" in the
  // working directory is read, and its error is the one returned.
  if (conf) return StartWithConf(std::move(conf.value()));
  return StartWithConfFile("agollo.json");
}

void Shutdown() {
  // Does nothing when no client is set. Holders of the pointer keep a stopped client, whose cache
  // stays readable.
  if (std::shared_ptr<Client> client = g_default.Set(nullptr)) client->Stop();
}

}  // namespace agollo
