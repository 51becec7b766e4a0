/*
 * Runs librdkafka's in-process mock cluster behind one class, beside an unrelated TCP listener
 * that takes connections and stays mute. Start builds the owner handle, the mock and then the
 * topics, and the bootstrap string saved on the way is what ReadTopic connects with. ReadTopic is
 * an ordinary consumer over TCP, so broker switches and pushed errors touch it as they touch other
 * clients. Command turns one text line into calls of the same public methods and their results
 * into OK or ERR lines.
 */
#include "sim/kafka/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "core/text.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void club_kafka_tsan_threads();  // src/clients/kafka/tsan_threads.c
#endif

namespace kafkasim {

namespace {

using Clock = std::chrono::steady_clock;

// Success becomes an empty Error, which tests false, so callers can return the mock's result
// directly.
core::Error MockError(rd_kafka_resp_err_t err) {
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  return core::Error::New(rd_kafka_err2str(err));
}

}  // namespace

// The owner handle (the mock needs one for its book-keeping; it connects nowhere) and the
// cluster. The mock's calls are thread-safe: they post to the cluster's own thread.
struct Cluster::Handles {
  rd_kafka_t* owner = nullptr;
  rd_kafka_mock_cluster_t* mock = nullptr;
  // The mock runs on the owner handle and so goes first. The null checks cover a Start that
  // stopped half-way.
  ~Handles() {
    if (mock) rd_kafka_mock_cluster_destroy(mock);
    if (owner) rd_kafka_destroy(owner);
  }
};

// handles_ is declared before bootstrap_ and so is initialised first; the string is read through
// the member because the parameter has been moved from. The mock must exist by now.
Cluster::Cluster(std::unique_ptr<Handles> handles)
    : handles_(std::move(handles)), bootstrap_(rd_kafka_mock_cluster_bootstraps(handles_->mock)) {}

// Defaulted here, where Handles is a complete type, because unique_ptr cannot delete an incomplete
// one.
Cluster::~Cluster() = default;

// Splits at commas. With "a:1,b:2" the first comma is at 3, giving "a:1" and start 4; the next
// find fails, min turns it into the length 7, giving "b:2", and start 8 ends the loop.
std::vector<std::string> Cluster::Brokers() const {
  std::vector<std::string> out;
  for (size_t start = 0; start < bootstrap_.size();) {
    size_t comma = std::min(bootstrap_.find(',', start), bootstrap_.size());
    out.push_back(bootstrap_.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

core::Result<std::unique_ptr<Cluster>> Cluster::Start(int brokers,
                                                      const std::vector<TopicSpec>& topics) {
#if defined(__SANITIZE_THREAD__)
  club_kafka_tsan_threads();
#endif
  if (brokers < 1) return core::Error::New("kafkasim: at least one broker");
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The owner has no brokers of its own; its warning about that is noise.
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  auto handles = std::make_unique<Handles>();
  handles->owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (handles->owner == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds, so it is freed here and nowhere else.
    rd_kafka_conf_destroy(conf);
    return core::Error::New(text::Sprintf("kafkasim: %s", errstr));
  }
  handles->mock = rd_kafka_mock_cluster_new(handles->owner, brokers);
  if (handles->mock == nullptr) return core::Error::New("kafkasim: mock cluster not made");
  std::unique_ptr<Cluster> cluster(new Cluster(std::move(handles)));
  for (const TopicSpec& topic : topics) {
    // The first topic that fails ends the start, and leaving the function destroys the cluster
    // with its brokers.
    if (core::Error err = cluster->CreateTopic(topic.name, topic.partitions)) return err;
  }
  return cluster;
}

core::Error Cluster::CreateTopic(const std::string& name, int partitions) {
  if (name.empty() || partitions < 1) {
    return core::Error::New(text::Sprintf("kafkasim: bad topic %q:%d", name, partitions));
  }
  // The final 1 is the replication factor, which even a single broker can satisfy.
  return MockError(rd_kafka_mock_topic_create(handles_->mock, name.c_str(), partitions, 1));
}

core::Error Cluster::BrokerDown(int32_t id) {
  return MockError(rd_kafka_mock_broker_set_down(handles_->mock, id));
}

core::Error Cluster::BrokerUp(int32_t id) {
  return MockError(rd_kafka_mock_broker_set_up(handles_->mock, id));
}

// NeverAnswer comes through here with 3600 * 1000 = 3,600,000 ms, far past ReadTopic's default ten
// seconds, so reading from hung brokers ends in an error.
core::Error Cluster::SetRtt(int32_t id, int ms) {
  return MockError(rd_kafka_mock_broker_set_rtt(handles_->mock, id, ms));
}

// Uses the array form of the mock's call because the number of codes is known only at run time.
void Cluster::PushErrors(int16_t api_key, const std::vector<int>& errors) {
  std::vector<rd_kafka_resp_err_t> codes;
  for (int e : errors) codes.push_back(static_cast<rd_kafka_resp_err_t>(e));
  rd_kafka_mock_push_request_errors_array(handles_->mock, api_key, codes.size(), codes.data());
}

void Cluster::ClearErrors(int16_t api_key) {
  rd_kafka_mock_clear_request_errors(handles_->mock, api_key);
}

// Works in three stages: ask for metadata to learn the partition count, assign every partition
// from its beginning, then consume until each has reported its end. A read that runs out of time
// gives an error, not the messages found so far.
core::Result<std::vector<Message>> Cluster::ReadTopic(const std::string& topic,
                                                      std::chrono::milliseconds limit) {
  // A single deadline covers the metadata and the consuming stages together.
  auto deadline = Clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at 0 because librdkafka takes a time-out of -1 as waiting for ever.
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // enable.partition.eof yields the end events that the consuming loop counts; without them every
  // read would run into the deadline. With auto commit off, a read leaves no group offsets behind.
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", bootstrap_},
      {"group.id", "kafkasim-reader"},
      {"enable.auto.commit", "false"},
      {"enable.partition.eof", "true"},
      {"api.version.request", "true"},
      {"reconnect.backoff.max.ms", "200"},
      {"topic.metadata.refresh.fast.interval.ms", "100"},
  };
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      return core::Error::New("kafkasim reader: " + errstr);
    }
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!consumer) return core::Error::New("kafkasim reader: " + errstr);
  // Declared after the consumer and so destroyed before it: close() runs on every return while the
  // consumer still exists. The topic handle, declared later still, goes first.
  struct Closer {
    RdKafka::KafkaConsumer* c;
    ~Closer() { c->close(); }
  } closer{consumer.get()};

  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(consumer.get(), topic, nullptr, errstr));
  if (!handle) return core::Error::New("kafkasim reader: " + errstr);
  int partitions = 0;
  // Repeats because an early reply may fail or not list the topic yet. The max with 1 gives even a
  // limit of 0 one short attempt.
  while (partitions == 0) {
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode err =
        consumer->metadata(false, handle.get(), &md, std::max(1, std::min(left_ms(), 1000)));
    // Takes ownership before err is looked at, so the metadata is freed on each pass; md may still
    // be null after a failure and is read only on success.
    std::unique_ptr<RdKafka::Metadata> owned(md);
    if (err == RdKafka::ERR_NO_ERROR) {
      for (const RdKafka::TopicMetadata* t : *md->topics()) {
        if (t->topic() == topic && t->err() == RdKafka::ERR_NO_ERROR) {
          partitions = static_cast<int>(t->partitions()->size());
        }
      }
    }
    if (partitions == 0 && left_ms() == 0) {
      return core::Error::New(
          text::Sprintf("kafkasim reader: no metadata for %q: %s", topic, RdKafka::err2str(err)));
    }
  }

  // Direct assignment, not a subscription, so no group rebalance is waited for and the start
  // offset is ours to choose.
  std::vector<RdKafka::TopicPartition*> assignment;
  for (int p = 0; p < partitions; ++p) {
    assignment.push_back(
        RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  RdKafka::ErrorCode assigned = consumer->assign(assignment);
  // Frees the elements before the result is checked, so the error return does not leak them.
  RdKafka::TopicPartition::destroy(assignment);
  if (assigned != RdKafka::ERR_NO_ERROR) {
    return core::Error::New("kafkasim reader: assign: " + RdKafka::err2str(assigned));
  }

  std::vector<std::vector<Message>> by_partition(partitions);
  // A partition can report its end again if messages arrive later. The flag counts it once; with 4
  // partitions, a second report from one of them would otherwise bring ended to 4 with another
  // still unread.
  std::vector<bool> at_end(partitions, false);
  int ended = 0;
  while (ended < partitions) {
    if (left_ms() == 0) {
      return core::Error::New(
          text::Sprintf("kafkasim reader: %q not read to its end in time", topic));
    }
    // Waits 200 ms at most, so the deadline is looked at again even when nothing arrives. A
    // time-out comes back as a message with an error code, handled by the default case.
    std::unique_ptr<RdKafka::Message> m(consumer->consume(std::min(left_ms(), 200)));
    int32_t p = m->partition();
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR: {
        Message out;
        out.partition = p;
        out.offset = m->offset();
        // No key leaves the optional unset, which Command prints as a bare -. A key whose text is
        // "-" is printed in quotes, so the two stay distinct.
        if (m->key_pointer() != nullptr) {
          out.key.emplace(static_cast<const char*>(m->key_pointer()), m->key_len());
        }
        out.value.assign(static_cast<const char*>(m->payload()), m->len());
        if (p >= 0 && p < partitions) by_partition[p].push_back(std::move(out));
        break;
      }
      case RdKafka::ERR__PARTITION_EOF:
        if (p >= 0 && p < partitions && !at_end[p]) {
          at_end[p] = true;
          ++ended;
        }
        break;
      default:
        break;  // time-outs and transient errors: keep reading until the deadline
    }
  }
  // Partitions arrive interleaved. An arrival order of 1@0, 0@0, 1@1 (partition@offset) comes out
  // as 0@0, 1@0, 1@1.
  std::vector<Message> all;
  for (auto& part : by_partition) {
    for (auto& m : part) all.push_back(std::move(m));
  }
  return all;
}

// The first word picks the command, and each branch reads its own arguments from the same stream,
// so the order of the reads is the order of the words.
std::vector<std::string> Cluster::Command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  auto done = [](core::Error err, std::string ok = "OK") -> std::vector<std::string> {
    if (err) return {"ERR " + err.Text()};
    return {ok};
  };
  auto id_arg = [&](int32_t& id) { return static_cast<bool>(in >> id); };
  int32_t id = 0;
  if (verb == "bootstrap") return {"OK " + bootstrap_};
  if (verb == "topic") {
    std::string name;
    int parts = 0;
    if (!(in >> name >> parts)) return {"ERR usage: topic NAME PARTITIONS"};
    return done(CreateTopic(name, parts));
  }
  if (verb == "down" || verb == "up" || verb == "hang") {
    if (!id_arg(id)) return {"ERR usage: " + verb + " ID|-1"};
    if (verb == "down") return done(BrokerDown(id));
    if (verb == "up") return done(BrokerUp(id));
    return done(NeverAnswer(id));
  }
  if (verb == "rtt") {
    int ms = 0;
    if (!id_arg(id) || !(in >> ms)) return {"ERR usage: rtt ID|-1 MS"};
    return done(SetRtt(id, ms));
  }
  if (verb == "errors" || verb == "clear") {
    int api = 0;
    if (!(in >> api))
      return {"ERR usage: " + verb + " APIKEY" + (verb == "errors" ? " ERR..." : "")};
    if (verb == "clear") {
      ClearErrors(static_cast<int16_t>(api));
      return {"OK"};
    }
    // "errors 0 7 7" reads 0 as the kind and {7, 7} as the codes, so two produce requests fail.
    // Reading stops at the first word that is not a number.
    std::vector<int> errors;
    int e = 0;
    while (in >> e) errors.push_back(e);
    if (errors.empty()) return {"ERR usage: errors APIKEY ERR..."};
    PushErrors(static_cast<int16_t>(api), errors);
    return {"OK"};
  }
  if (verb == "read") {
    std::string name;
    if (!(in >> name)) return {"ERR usage: read TOPIC"};
    // Uses the default limit, so this command can hold up its caller for about ten seconds.
    auto messages = ReadTopic(name);
    if (!messages) return {"ERR " + messages.error().Text()};
    std::vector<std::string> out;
    for (const Message& m : *messages) {
      out.push_back(text::Sprintf("MSG %d %d %s %q", m.partition, m.offset,
                                  m.key ? text::Sprintf("%q", *m.key) : std::string("-"), m.value));
    }
    out.push_back(text::Sprintf("OK %d messages", static_cast<int64_t>(messages->size())));
    return out;
  }
  return {"ERR unknown command " + text::Sprintf("%q", verb)};
}

// Every early return destroys the half-made object, whose descriptors start at -1 so that the
// destructor closes just those opened.
core::Result<std::unique_ptr<Blackhole>> Blackhole::Start() {
  std::unique_ptr<Blackhole> hole(new Blackhole());
  hole->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (hole->listen_fd_ < 0 || ::pipe2(hole->wake_, O_CLOEXEC) != 0) {
    return core::Error::New(std::string("blackhole: ") + std::strerror(errno));
  }
  // The port stays 0, so the kernel picks a free one; getsockname then overwrites addr with the
  // real port for address_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(hole->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(hole->listen_fd_, 64) != 0 ||
      ::getsockname(hole->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::Error::New(std::string("blackhole: ") + std::strerror(errno));
  }
  hole->address_ = text::Sprintf("127.0.0.1:%d", static_cast<int>(ntohs(addr.sin_port)));
  // Started last, when the descriptors Run reads are final. The raw pointer stays good when the
  // unique_ptr moves, since the object itself does not.
  hole->thread_ = std::thread([h = hole.get()] { h->Run(); });
  return hole;
}

// Sleeps without a time-out until a client connects or the wake pipe turns readable. The pipe is
// looked at first, so waiting clients cannot delay the stop.
void Blackhole::Run() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Kept open and unread: the client sees a working connection without replies, whereas
        // closing it would look like a broker that is down.
        conns_.push_back(fd);
        accepted_.fetch_add(1);
      }
    }
  }
}

int Blackhole::Accepted() const { return accepted_.load(); }

// The byte in the pipe ends Run. The join must come before the closes, because until then the
// thread may still add to conns_ or poll the descriptors.
Blackhole::~Blackhole() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : conns_) ::close(fd);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace kafkasim
