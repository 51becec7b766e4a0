// Client of the remote configuration service: loads the configured namespaces into an
// in-memory cache, keeps one long-poll thread that refetches a namespace whenever the service
// reports a change, turns each refetch into a change event (per-key ADD / MODIFY / DELETE),
// and decodes the cache into a caller's record (agollo/decode.h).
//
// Threads: a started Client owns its long-poll thread and one handler thread per
// OnConfigChange call; Stop (or the destructor) ends and joins them. Events pass through an
// unbuffered queue, so the poller waits until a handler takes each event, and a handler
// thread takes the next one only after its handler returned. Every public operation is
// thread-safe.
//
// The process-wide client (Start, StartWithConf, ...) is held in a core::ProcessWide; it lives
// until Shutdown() or the end of the process, and a new StartWithConf stops the previous one
// first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agollo/decode.h"
#include "core/error.h"
#include "core/record.h"

namespace agollo {

// The client's settings.
struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  std::string IP;  // host:port of the configuration service
  bool OneNamespaceMode = false;
  std::string TagName;
  bool EnableLocalCache = false;
  static constexpr std::string_view kTypeName = "agollo.Conf";
  static constexpr auto fields =
      std::tuple{core::Field{"AppID", &Conf::AppID, "appId"},
                 core::Field{"Cluster", &Conf::Cluster, "cluster"},
                 core::Field{"NameSpaceNames", &Conf::NameSpaceNames, "namespaceNames"},
                 core::Field{"IP", &Conf::IP, "ip"},
                 core::Field{"OneNamespaceMode", &Conf::OneNamespaceMode, "oneNamespaceMode"},
                 core::Field{"TagName", &Conf::TagName, "tagname"},
                 core::Field{"EnableLocalCache", &Conf::EnableLocalCache, "enable_local_cache"}};
};

// From agollo_appid, agollo_cluster, agollo_namespaces, agollo_ip, agollo_onenamespacemode and
// agollo_tagname. Fails with "environment variable not set" when the app id or the address is
// empty; an empty cluster becomes "default".
core::Result<Conf> NewConfWithENV();

// From a JSON file. When it cannot be opened, prints "err: <error>" on standard output.
core::Result<Conf> NewConf(const std::string& file_name);

enum ChangeType : int { ADD = 0, MODIFY = 1, DELETE = 2 };
// "ADD", "MODIFY", "DELETE", "UNKNOW" for any other number.
std::string ChangeTypeString(int type);

struct Change {
  std::string OldValue;
  std::string NewValue;
  int ChangeType = ADD;
};

struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

// The unbuffered queue of change events: Put waits until a taker takes the event or the queue
// is closed; Take waits for the next event (nullopt once closed).
class UpdateQueue {
 public:
  UpdateQueue();
  ~UpdateQueue();
  UpdateQueue(const UpdateQueue&) = delete;
  UpdateQueue& operator=(const UpdateQueue&) = delete;

  bool Put(ChangeEvent event);  // false when closed before the event was taken
  std::optional<ChangeEvent> Take();
  void Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class Client {
 public:
  explicit Client(Conf conf);  // NewClient
  ~Client();                   // Stop
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loads every namespace once (or the snapshot file when that fails and EnableLocalCache is
  // on); on success starts the long-poll thread.
  core::Error Start();
  // Stops the poller and every handler thread, closes the update queue. Idempotent.
  void Stop();

  // Starts a thread that calls `handler` with each change event, one at a time.
  void OnConfigChange(std::function<void(const ChangeEvent&)> handler);
  // The update queue, created on first use.
  std::shared_ptr<UpdateQueue> WatchUpdate();

  // Decodes the cache into `target`.
  template <core::Record T>
  core::Error Unmarshal(T* target) {
    std::optional<Value> doc = Document();
    if (!doc) return {};
    return Decode(*doc, *target, DecodeOptions{conf_.TagName});
  }

  std::string GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                          const std::string& default_value);
  std::string GetStringValue(const std::string& key, const std::string& default_value);
  std::string GetNameSpaceContent(const std::string& ns, const std::string& default_value);
  std::vector<std::string> GetAllKeys(const std::string& ns);

  const Conf& GetConf() const { return conf_; }
  // The release key of the content last fetched for `ns` (empty when none).
  std::string ReleaseKey(const std::string& ns);

  // What decoding works on: namespace name → content (nullopt in one-namespace mode when the
  // single namespace gave nothing).
  std::optional<Value> Document();

 private:
  struct Impl;
  const Conf conf_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client.
core::Error Start();
core::Error StartWithConfFile(const std::string& name);
core::Error StartWithConf(Conf conf);
// Null before StartWithConf and after Shutdown.
std::shared_ptr<Client> DefaultClient();
// Stops and drops the process-wide client.
void Shutdown();

// Start, then decode the cache into `target`.
template <core::Record T>
core::Error StartAndUnmarshal(T* target) {
  if (core::Error err = Start()) return err;
  return DefaultClient()->Unmarshal(target);
}

// The change handler of StartAndUnmarshalOnChange: the event, the record decoded afresh from
// the whole cache (immutable, shared; null when the decoding failed) and the decoding error.
template <class T>
using OnChangeHandler =
    std::function<void(const ChangeEvent&, std::shared_ptr<const T> record, core::Error)>;

// StartAndUnmarshal(target), then on every change event decode the whole cache into a new
// record and publish it to handler(event, record, decoding error). `target` is written only
// by this call, on the calling thread; each change is a new immutable record, so the handler
// thread shares nothing mutable with anyone.
template <core::Record T>
core::Error StartAndUnmarshalOnChange(T* target, OnChangeHandler<T> handler) {
  if (core::Error err = StartAndUnmarshal(target)) return err;
  std::shared_ptr<Client> client = DefaultClient();
  std::weak_ptr<Client> weak = client;
  client->OnConfigChange([weak, handler = std::move(handler)](const ChangeEvent& event) {
    std::shared_ptr<Client> c = weak.lock();
    if (!c) return;
    auto fresh = std::make_shared<T>();
    core::Error err = c->Unmarshal(fresh.get());
    handler(event, err ? nullptr : std::shared_ptr<const T>(std::move(fresh)), err);
  });
  return {};
}

}  // namespace agollo
