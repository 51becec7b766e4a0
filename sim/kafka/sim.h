// A mock Kafka cluster for tests and the local stack, on librdkafka's mock cluster: brokers on
// 127.0.0.1 (ids 1..N) that speak the real protocol, topics with several partitions, fault
// switches, and a reader that gives a topic back with each message's partition and key.
//
//   auto cluster = kafkasim::Cluster::Start(3, {{"opcard", 4}});
//   std::string servers = (*cluster)->BootstrapServers();   // "127.0.0.1:p1,127.0.0.1:p2,..."
//   (*cluster)->BrokerDown(-1);                              // every broker refuses
//   (*cluster)->PushErrors(kafkasim::kProduce, {RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS});
//   auto messages = (*cluster)->ReadTopic("opcard");
//
// Clients must negotiate the protocol version (api.version.request=true): the mock stores
// message format 2 only. Unknown topics are made with 4 partitions when first used.
//
// Threads: every method is thread-safe; the cluster runs on the client library's own threads.
// Lifetime: the destructor stops the brokers (connected clients see them disappear).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kafkasim {

struct TopicSpec {
  std::string name;
  int partitions = 1;
};

struct Message {
  int32_t partition = 0;
  int64_t offset = 0;
  std::optional<std::string> key;  // absent: a null key; an empty key is an empty text
  std::string value;
};

// Request kinds (the protocol's ApiKey) for PushErrors.
inline constexpr int16_t kProduce = 0;
inline constexpr int16_t kMetadata = 3;

class Cluster {
 public:
  // Starts `brokers` brokers with `topics` already made (replication factor 1).
  static core::Result<std::unique_ptr<Cluster>> Start(int brokers,
                                                      const std::vector<TopicSpec>& topics);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // "host:port,host:port,..." of every broker.
  const std::string& BootstrapServers() const { return bootstrap_; }
  // The same, one "host:port" per broker (the form of the kafka section's brokers).
  std::vector<std::string> Brokers() const;

  core::Error CreateTopic(const std::string& name, int partitions);

  // Broker switches; `id` -1 means every broker. Down: connections dropped and new ones
  // refused. Rtt: every answer delayed by `ms`. NeverAnswer: answers delayed by an hour.
  core::Error BrokerDown(int32_t id);
  core::Error BrokerUp(int32_t id);
  core::Error SetRtt(int32_t id, int ms);
  core::Error NeverAnswer(int32_t id) { return SetRtt(id, 3600 * 1000); }

  // The next requests of kind `api_key` (on any broker) are answered with these error codes
  // (rd_kafka_resp_err_t values), one each, in order. RD_KAFKA_RESP_ERR__TRANSPORT disconnects.
  void PushErrors(int16_t api_key, const std::vector<int>& errors);
  void ClearErrors(int16_t api_key);

  // Every message of `topic` from its first offset, partition by partition in offset order.
  // Needs the brokers up and answering; an error when the topic cannot be read within `limit`.
  core::Result<std::vector<Message>> ReadTopic(
      const std::string& topic, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // One control line of kafka-sim (see its usage text); the reply lines ("OK ..." or
  // "ERR ..." last).
  std::vector<std::string> Command(const std::string& line);

 private:
  struct Handles;
  explicit Cluster(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
  std::string bootstrap_;
};

// A TCP listener on 127.0.0.1 that accepts connections, reads nothing and never answers: a
// broker that hangs. Thread-safe; the destructor closes the listener and every connection.
class Blackhole {
 public:
  static core::Result<std::unique_ptr<Blackhole>> Start();
  ~Blackhole();
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

  const std::string& Address() const { return address_; }  // "127.0.0.1:port"
  int Accepted() const;                                    // connections taken so far

 private:
  Blackhole() = default;
  void Run();
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string address_;
  std::thread thread_;
  std::vector<int> conns_;  // the accept thread's
  std::atomic<int> accepted_{0};
};

}  // namespace kafkasim
