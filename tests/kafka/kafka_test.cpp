// The Kafka producer against librdkafka's mock cluster (sim/kafka): its settings, creation
// errors, keyless sends spread over partitions, failures and the bound of one synchronous send.
#include "clients/kafka/kafka.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "config/config.h"
#include "core/clock.h"
#include "core/peer_calls.h"
#include "core/text.h"
#include "sim/kafka/sim.h"
#include "support/env.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

// Writes the brokers as a YAML flow list and loads it: "a:1" and "b:2" give ["a:1", "b:2"], and an
// empty vector gives [], which the creation test relies on. The quotes keep entries such as
// ":9092" or "[::1]:1" plain strings to the YAML parser. A failed ASSERT returns from this helper
// only, so the calling test records the failure and keeps running.
void UseBrokers(const std::vector<std::string>& brokers) {
  std::string list;
  for (const std::string& b : brokers) list += (list.empty() ? "" : ", ") + text::Sprintf("%q", b);
  ASSERT_TRUE(config::LoadYaml("kafka:\n  brokers: [" + list + "]\n  topic_opcard: opcard\n").ok());
}

// Lines of captured standard error that carry the date and time prefix and `message`.
int DatedLines(const std::string& captured, const std::string& message) {
  // The prefix is 20 characters long: 10 for the date, a space, 8 for the time and a space. That
  // is why the message has to be found at index 20 below.
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  int n = 0;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    // Keeping the newline lets a message that ends in "\n" match only when nothing follows it on
    // the line. On a last line without a newline the count runs one past the end, and substr cuts
    // it to what is there.
    std::string line = captured.substr(start, end - start + 1);  // with its newline
    if (std::regex_search(line, kPrefix) && line.find(message) == 20) ++n;
    start = end + 1;
  }
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The outcomes the producer reports for its calls, in order.
std::mutex results_mu;
std::vector<core::CallResult> results;
void RecordCall(std::string_view peer, core::CallResult result, std::chrono::nanoseconds) {
  std::lock_guard lock(results_mu);
  if (peer == "kafka") results.push_back(result);
}
core::CallResult LastCall() {
  std::lock_guard lock(results_mu);
  return results.empty() ? core::CallResult::kOk : results.back();
}

class KafkaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cluster = kafkasim::Cluster::Start(3, {});
    ASSERT_TRUE(cluster) << cluster.error().Text();
    cluster_ = std::move(cluster.value()).release();
  }
  static void TearDownTestSuite() {
    kafka::ResetForTest();
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    core::SetPeerCallSink(RecordCall);
    kafka::ResetForTest();
    kafka::SetSettingsForTest({});
    UseBrokers(Brokers());
  }
  void TearDown() override {
    core::SetPeerCallSink(nullptr);
    kafka::ResetForTest();
    ASSERT_FALSE(cluster_->BrokerUp(-1));
    ASSERT_FALSE(cluster_->SetRtt(-1, 0));
    cluster_->ClearErrors(kafkasim::kProduce);
  }
  static std::vector<std::string> Brokers() { return cluster_->Brokers(); }
  // A fresh topic of `partitions` partitions for one test.
  static std::string Topic(int partitions = 4) {
    static std::atomic<int> n{0};
    std::string name = text::Sprintf("t%d", n.fetch_add(1));
    EXPECT_FALSE(cluster_->CreateTopic(name, partitions));
    return name;
  }
  static std::vector<kafkasim::Message> Read(const std::string& topic) {
    auto messages = cluster_->ReadTopic(topic);
    EXPECT_TRUE(messages) << messages.error().Text();
    return messages ? messages.value() : std::vector<kafkasim::Message>{};
  }

  static kafkasim::Cluster* cluster_;
};

kafkasim::Cluster* KafkaTest::cluster_ = nullptr;

// The service's settings, by what they do: keyed messages go to the partition of the FNV-1a of
// their key (the keyless spread, the three retries, the size limit and the message time-out
// have tests of their own below).
TEST_F(KafkaTest, KeyedMessagesGoToThePartitionOfTheirKeysFnv1a) {
  auto producer = kafka::GetKafkaProducer();
  ASSERT_TRUE(producer) << producer.error().Text();
  const std::string topic = Topic(4);
  const std::vector<std::string> keys = {"a", "club-88", "opcard", "\xff"};
  for (const std::string& key : keys) ASSERT_FALSE((*producer)->Send(topic, key, &key));
  std::vector<kafkasim::Message> messages = Read(topic);
  ASSERT_EQ(messages.size(), keys.size());
  for (const kafkasim::Message& m : messages) {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : *m.key) h = (h ^ c) * 0x01000193u;
    EXPECT_EQ(m.partition, static_cast<int32_t>(h % 4)) << m.value;
  }
}

TEST_F(KafkaTest, CreationErrors) {
  // The first two cases fail while the settings are applied, the others while the broker list is
  // checked. "a:1,b:2" is refused because one list entry must hold one broker, although the
  // library's own setting takes a comma-separated list.
  struct Case {
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::string> brokers;
    std::string error;
  } cases[] = {
      {{{"message.max.bytes", "999"}},
       Brokers(),
       "kafka producer config invalidate. err: Configuration property \"message.max.bytes\" "
       "value 999 is outside allowed range 1000..1000000000"},
      {{{"partitioner", "fnv1a_randomx"}}, Brokers(), "kafka producer config invalidate. err: "},
      {{}, {}, "kafak producer create fail. err: no brokers configured"},
      {{}, {"127.0.0.1"}, "kafak producer create fail. err: broker \"127.0.0.1\" is not host:port"},
      {{}, {"127.0.0.1:99999"}, "kafak producer create fail. err: broker \"127.0.0.1:99999\""},
      {{}, {"127.0.0.1:abc"}, "kafak producer create fail. err: broker \"127.0.0.1:abc\""},
      {{}, {"a:1,b:2"}, "kafak producer create fail. err: broker \"a:1,b:2\""},
      {{}, {":9092"}, "kafak producer create fail. err: broker \":9092\""},
  };
  for (const Case& c : cases) {
    // There is no reset between cases, so this also checks that a failed creation is not
    // remembered: each call has to try again with the new settings and brokers.
    kafka::SetSettingsForTest(c.overrides);
    UseBrokers(c.brokers);
    auto producer = kafka::GetKafkaProducer();
    ASSERT_FALSE(producer) << c.error;
    // rfind with position 0 looks at the start of the text only, which makes this a prefix test. A
    // case may thus give just the stable beginning and leave the library's wording open.
    EXPECT_EQ(producer.error().Text().rfind(c.error, 0), 0u) << producer.error().Text();
    EXPECT_NE(producer.error().Text().back(), '\n');
  }
  kafka::SetSettingsForTest({});
  UseBrokers({"[::1]:1", "127.0.0.1:1"});  // well formed, refused
  auto start = Clock::now();
  auto producer = kafka::GetKafkaProducer();
  ASSERT_FALSE(producer);
  // The count covers the two listed addresses: creation gives up once all of them have refused,
  // without waiting for the full message timeout.
  EXPECT_THAT(producer.error().Text(),
              HasSubstr("kafak producer create fail. err: 2/2 brokers are down"));
  EXPECT_LT(Seconds(Clock::now() - start), 3.0) << "refused brokers fail fast";
}

// Keyless messages from many callers at once: each delivered once, with a null key, spread
// over every partition at random rather than in runs on one partition.
TEST_F(KafkaTest, KeylessMessagesSpreadOverPartitions) {
  std::string topic = Topic(4);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads are
    // still running. No producer exists yet, so the first sends also race to create it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) kafka::SendMessage(topic, text::Sprintf("m-%d-%d", t, i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<kafkasim::Message> messages = Read(topic);
  ASSERT_EQ(messages.size(), size_t{kThreads * kEach});
  std::set<std::string> values;
  std::map<int, int> per_partition;
  for (const auto& m : messages) {
    EXPECT_FALSE(m.key.has_value()) << "key must be null, not empty";
    values.insert(m.value);
    ++per_partition[m.partition];
  }
  // The count and the distinct values together prove single delivery. One lost message plus one
  // duplicate would still make 400 messages, but only 399 values.
  EXPECT_EQ(values.size(), size_t{kThreads * kEach});
  EXPECT_EQ(per_partition.size(), 4u);
  // 400 messages over 4 partitions average 100 each, with a standard deviation of about 9. A floor
  // of 40 is far below chance variation, yet it catches a partition that is hardly used.
  for (const auto& [p, n] : per_partition) EXPECT_GT(n, 40) << "partition " << p;

  // One caller's messages in a row: about a quarter land where the previous one did.
  std::string serial = Topic(4);
  for (int i = 0; i < 200; ++i) kafka::SendMessage(serial, std::to_string(i));
  messages = Read(serial);
  ASSERT_EQ(messages.size(), 200u);
  std::map<std::string, int> partition_of;
  // Messages are looked up by value because reading several partitions does not give back the
  // order of sending.
  for (const auto& m : messages) partition_of[m.value] = m.partition;
  int same = 0;
  for (int i = 1; i < 200; ++i) {
    same += partition_of[std::to_string(i)] == partition_of[std::to_string(i - 1)];
  }
  // There are 199 neighbouring pairs, and random choice puts about 50 of them on the same
  // partition. Sticking to one partition for a while would push the count towards 199, so 100
  // separates the two clearly.
  EXPECT_LT(same, 100) << "consecutive sends share a partition too often";
}

// The reader tells a null key from an empty one; values of any bytes arrive intact.
TEST_F(KafkaTest, KeysAndValuesArriveAsSent) {
  auto producer = kafka::GetKafkaProducer();
  ASSERT_TRUE(producer) << producer.error().Text();
  // A single partition keeps the order of sending, which lets the checks below pick messages by
  // index.
  std::string topic = Topic(1);
  std::string binary;
  // Covers all byte values, including zero and newline, so handling the value as a C string or as
  // a line of text would show up as a difference.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string empty, key = "k";
  ASSERT_FALSE((*producer)->Send(topic, "null-key"));
  // The key is passed by pointer: leaving it out means a null key, while a pointer to an empty
  // string means a key that is present with length zero.
  ASSERT_FALSE((*producer)->Send(topic, "empty-key", &empty));
  ASSERT_FALSE((*producer)->Send(topic, binary, &key));
  // The framing adds 36 bytes, so this message sits exactly on the message.max.bytes limit of
  // 1,000,000 and must still be accepted.
  std::string largest(999964, 'x');  // 1,000,000 bytes with the message's framing
  ASSERT_FALSE((*producer)->Send(topic, largest));
  std::vector<kafkasim::Message> messages = Read(topic);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_FALSE(messages[0].key.has_value());
  EXPECT_EQ(messages[1].key, std::optional<std::string>(""));
  EXPECT_EQ(messages[2].key, std::optional<std::string>("k"));
  EXPECT_EQ(messages[2].value, binary);
  EXPECT_EQ(messages[3].value, largest);
}

// Unreachable brokers: the creation error line and nothing sent; once they are back, the next
// call makes the producer and its message is delivered.
TEST_F(KafkaTest, BrokersDownThenBack) {
  std::string topic = Topic(4);
  // The topic is created first, since that needs the cluster up. No producer exists at this point,
  // so the send below fails in creation and not in delivery.
  ASSERT_FALSE(cluster_->BrokerDown(-1));
  testing::internal::CaptureStderr();
  auto start = Clock::now();
  kafka::SendMessage(topic, "while-down");
  double took = Seconds(Clock::now() - start);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(DatedLines(err, "kafak producer create fail. err: "), 1) << err;
  // Refused connections are noticed at once, so the caller gets its error before the bound runs
  // out.
  EXPECT_LT(took, Seconds(kafka::kMessageTimeout));

  ASSERT_FALSE(cluster_->BrokerUp(-1));
  testing::internal::CaptureStderr();
  kafka::SendMessage(topic, "after");
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("kafak producer create fail")));
  EXPECT_THAT(err, Not(HasSubstr("kafka SendMessage")));
  std::vector<kafkasim::Message> messages = Read(topic);
  // Exactly one message shows that the first was dropped when creation failed, not queued and
  // delivered later.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].value, "after");
}

// Errors from the broker: the client retries 3 times, then the failure line; a message the
// client refuses at once gets the line without a send.
TEST_F(KafkaTest, SendFailuresWriteTheLine) {
  constexpr int kNotEnough = RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS;
  struct Case {
    std::vector<int> errors;
    size_t value_size;
    std::string line;  // empty: delivered, no line
  } cases[] = {
      {{kNotEnough, kNotEnough, kNotEnough}, 10, ""},
      {{kNotEnough, kNotEnough, kNotEnough, kNotEnough},
       10,
       "kafka SendMessage .... Broker: Not enough in-sync replicas \n"},
      {{}, 1000000, "kafka SendMessage .... Broker: Message size too large \n"},
  };
  for (const Case& c : cases) {
    std::string topic = Topic(1);
    kafka::SendMessage(topic, "warm");  // the producer and the topic's metadata
    cluster_->PushErrors(kafkasim::kProduce, c.errors);
    testing::internal::CaptureStderr();
    kafka::SendMessage(topic, std::string(c.value_size, 'v'));
    std::string err = testing::internal::GetCapturedStderr();
    cluster_->ClearErrors(kafkasim::kProduce);
    std::vector<kafkasim::Message> messages = Read(topic);
    if (c.line.empty()) {
      EXPECT_THAT(err, Not(HasSubstr("kafka SendMessage"))) << err;
      EXPECT_EQ(messages.size(), 2u);
      EXPECT_EQ(LastCall(), core::CallResult::kOk);
    } else {
      EXPECT_EQ(DatedLines(err, c.line), 1) << err;
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_EQ(LastCall(), core::CallResult::kError);
    }
  }
}

// A broker that takes the request and never answers: the send ends at its bound.
TEST_F(KafkaTest, SilentBrokerEndsTheSendAtItsBound) {
  std::string topic = Topic(1);
  kafka::SendMessage(topic, "warm");
  ASSERT_FALSE(cluster_->NeverAnswer(-1));
  testing::internal::CaptureStderr();
  auto start = Clock::now();
  kafka::SendMessage(topic, "unanswered");
  double took = Seconds(Clock::now() - start);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(DatedLines(err, "kafka SendMessage .... Local: Message timed out \n"), 1) << err;
  EXPECT_EQ(LastCall(), core::CallResult::kTimeout);
  double bound = Seconds(kafka::kMessageTimeout);
  EXPECT_GE(took, bound - 0.5);
  EXPECT_LE(took, bound + 2.0);
}

// A delivery report that never comes: the wait for it ends on the clock, a time-out as well.
TEST_F(KafkaTest, AMissingReportEndsTheSendWhenTheClockPassesItsBound) {
  std::string topic = Topic(1);
  kafka::SendMessage(topic, "warm");
  ASSERT_FALSE(cluster_->NeverAnswer(-1));
  core::TestClock clock;
  testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    kafka::SendMessage(topic, "unanswered");
    done = true;
  });
  // A second at a time until the send gives up: never before the time-out and its slack.
  int seconds = 0;
  for (; !done && seconds < 40; ++seconds) {
    std::this_thread::sleep_for(milliseconds(20));  // real time for the sender to wait
    clock.Advance(std::chrono::seconds(1));
  }
  sender.join();
  EXPECT_GE(seconds, 13);
  EXPECT_LT(seconds, 40) << "the send never gave up";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(DatedLines(err, "kafka SendMessage .... no delivery report in time \n"), 1) << err;
  EXPECT_EQ(LastCall(), core::CallResult::kTimeout);
}

// A listener that accepts and never answers, from the start: creation ends at the bound, and
// callers that arrive while it runs share its failure instead of each waiting a bound more.
TEST_F(KafkaTest, SilentListenerEndsTheCreationAtItsBound) {
  auto hole = kafkasim::Blackhole::Start();
  ASSERT_TRUE(hole) << hole.error().Text();
  UseBrokers({(*hole)->Address()});
  testing::internal::CaptureStderr();
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed and the vector never reallocates under them.
  std::vector<double> took(3);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < took.size(); ++i) {
    callers.emplace_back([&, i] {
      auto start = Clock::now();
      kafka::SendMessage("opcard", "never");
      took[i] = Seconds(Clock::now() - start);
    });
    // The gap lets the first caller begin the creation, so the other two arrive about 0.1 and 0.2
    // seconds into it.
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (auto& c : callers) c.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(DatedLines(err, "kafak producer create fail. err: "), 3) << err;
  // At least one connection was accepted, so the failure came from silence and not from a refused
  // connection.
  EXPECT_GT((*hole)->Accepted(), 0);
  double bound = Seconds(kafka::kMessageTimeout);
  EXPECT_GE(took[0], bound - 0.5);
  // If the callers took turns, the third would wait almost three bounds. Only the first has a
  // lower limit, because the others join an attempt already under way.
  for (double t : took) EXPECT_LE(t, bound + 2.0);
}

// The leader goes away with a message waiting and comes back within the bound: delivered.
TEST_F(KafkaTest, BrokerBackWithinTheBoundDelivers) {
  std::string topic = Topic(1);
  // With the producer already made, the outage hits a waiting message. Without this send, the call
  // below would fail in creation, as in BrokersDownThenBack.
  kafka::SendMessage(topic, "warm");
  ASSERT_FALSE(cluster_->BrokerDown(-1));
  testing::internal::CaptureStderr();
  // The send blocks this thread, so another one has to bring the brokers back. Its 1.5 second
  // delay must stay below kMessageTimeout, or the message would expire first.
  std::thread restore([&] {
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_FALSE(cluster_->BrokerUp(-1));
  });
  kafka::SendMessage(topic, "waited");
  restore.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("kafka SendMessage"))) << err;
  std::vector<kafkasim::Message> messages = Read(topic);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].value, "waited");
}

TEST_F(KafkaTest, FlushWaitsForMessagesInFlight) {
  EXPECT_FALSE(kafka::Flush(milliseconds(10))) << "no producer: nothing to wait for";
  std::string topic = Topic(1);
  kafka::SendMessage(topic, "warm");
  // With 800 ms of delay, the message sent at 0 is still unanswered when the first flush runs,
  // from about 200 to 250 ms. The second flush has 5 seconds for the remaining half second or so.
  ASSERT_FALSE(cluster_->SetRtt(-1, 800));
  // SendMessage returns only when the delivery is settled, so it needs its own thread for Flush to
  // find a message in flight.
  std::thread sender([&] { kafka::SendMessage(topic, "slow"); });
  std::this_thread::sleep_for(milliseconds(200));
  core::Error early = kafka::Flush(milliseconds(50));
  EXPECT_THAT(early.Text(), HasSubstr("1 message(s) not delivered within 50 ms"));
  EXPECT_FALSE(kafka::Flush(milliseconds(5000)));
  sender.join();
  ASSERT_FALSE(cluster_->SetRtt(-1, 0));
  EXPECT_EQ(Read(topic).size(), 2u);
}

}  // namespace

// The control lines of kafka-sim: each answered, bad ones refused with their usage, and the
// read listing telling a null key ("-") from an empty one ("").
TEST_F(KafkaTest, SimulatorCommands) {
  // The order matters: "topic cmd 2" creates the topic used after the loop, and "up 2" restores
  // the broker taken down just before it.
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"bootstrap", "OK " + cluster_->BootstrapServers()},
      {"topic cmd 2", "OK"},
      {"topic cmd", "ERR usage: topic NAME PARTITIONS"},
      {"topic bad 0", "ERR kafkasim: bad topic \"bad\":0"},
      {"down 2", "OK"},
      {"up 2", "OK"},
      {"up", "ERR usage: up ID|-1"},
      {"rtt -1 0", "OK"},
      {"rtt 1", "ERR usage: rtt ID|-1 MS"},
      {"errors 0", "ERR usage: errors APIKEY ERR..."},
      {"clear 0", "OK"},
      {"read", "ERR usage: read TOPIC"},
      {"launch", "ERR unknown command \"launch\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> reply = cluster_->Command(c.line);
    ASSERT_EQ(reply.size(), 1u) << c.line;
    EXPECT_EQ(reply[0], c.reply) << c.line;
  }
  auto producer = kafka::GetKafkaProducer();
  ASSERT_TRUE(producer) << producer.error().Text();
  std::string empty;
  ASSERT_FALSE((*producer)->Send("cmd", "a b", nullptr));
  ASSERT_FALSE((*producer)->Send("cmd", "c", &empty));
  std::vector<std::string> listing = cluster_->Command("read cmd");
  ASSERT_EQ(listing.size(), 3u);
  // The listing may show the two messages in either order, and the numbers before the key depend
  // on where each one landed, so the pattern allows 0 or 1 for both and Contains ignores position.
  EXPECT_THAT(listing, ::testing::Contains(::testing::MatchesRegex(R"(MSG [01] [01] "" "c")")));
  EXPECT_THAT(listing, ::testing::Contains(::testing::MatchesRegex(R"(MSG [01] [01] - "a b")")));
  EXPECT_EQ(listing[2], "OK 2 messages");
}
