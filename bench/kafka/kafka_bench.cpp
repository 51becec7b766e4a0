// Synchronous kafka::SendMessage calls per second from many threads against kafka-sim (started
// by bench/kafka/run), side by side in each round with librdkafka's own asynchronous producer
// sending the same messages from one thread as fast as it can (produce in a loop, one flush at
// the end). Prints each round's figures, its ratio service/reference, the median ratio, and the
// latency of one SendMessage (p50, p99, max) over all rounds. Delivered counts are checked
// against the topics' high watermarks.
//
//   kafka_bench <bootstrap servers> [seconds per mode and round] [threads] [rounds]
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/kafka/kafka.h"
#include "config/config.h"
#include "core/flags.h"

namespace {

using Clock = std::chrono::steady_clock;

// About the size of the card-movement event a dissolution publishes.
const std::string kValue =
    R"({"type":"dissolve","clubid":123456,"userid":7654321,"cards":1200,"before":3400,)"
    R"("after":4600,"op":"admin","time":1767000000,"brand":1,"memo":"club dissolved"})";

// One mode's result for one round. The clock behind seconds stops only after the last call or
// flush has ended, so Rate covers finished work: 3000 messages in 1.5 s give 2000 per second. A
// zero duration gives 0 instead of a division by zero.
struct Figures {
  uint64_t sent = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? sent / seconds : 0; }
};

// The high watermarks of `topic` summed over its partitions: the messages it holds.
int64_t Stored(RdKafka::Producer& handle, const std::string& topic, int partitions) {
  // A high watermark is the offset the next message will get, so it also counts messages from
  // earlier runs. That is why main takes a reading before and after the rounds and uses the
  // difference. One partition that does not answer within 5 s makes the whole result -1.
  int64_t total = 0;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    if (handle.query_watermark_offsets(topic, p, &low, &high, 5000) != RdKafka::ERR_NO_ERROR) {
      return -1;
    }
    total += high;
  }
  return total;
}

// Runs the closed loop: each thread sends its next message only after the previous SendMessage has
// returned. Latencies are appended to the caller's vector, not replaced, so main can gather them
// over all rounds.
Figures RunService(const std::string& topic, int threads, std::chrono::duration<double> length,
                   std::vector<double>& latencies_us) {
  std::atomic<bool> stop{false};
  // Sized before any thread starts and never resized afterwards, so each thread can push into its
  // own slot without a lock.
  std::vector<std::vector<double>> per_thread(threads);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The flag is looked at only between calls. A call under way when it is set still finishes
      // and is counted, and the clock below is read after the joins, so its time is counted too.
      while (!stop.load(std::memory_order_relaxed)) {
        auto before = Clock::now();
        kafka::SendMessage(topic, kValue);
        per_thread[t].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& th : pool) th.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : per_thread) {
    // One latency is recorded per returned call, so the number of samples is also the number of
    // calls.
    f.sent += v.size();
    latencies_us.insert(latencies_us.end(), v.begin(), v.end());
  }
  return f;
}

// produce only puts a message on librdkafka's local queue, so sent counts accepted messages. The
// closing flush lies inside the timed span, which makes the rate one of delivery and not of
// queueing.
Figures RunReference(RdKafka::Producer& handle, const std::string& topic,
                     std::chrono::duration<double> length) {
  Figures f;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(length);
  while (Clock::now() < end) {
    // The clock is read once per 256 messages to keep its cost out of the loop. The run can
    // therefore pass its end by up to one batch.
    for (int i = 0; i < 256; ++i) {
      // RK_MSG_COPY makes librdkafka take its own copy of the payload, which is what makes the
      // const_cast on the shared kValue acceptable. PARTITION_UA leaves the choice of partition to
      // the partitioner.
      RdKafka::ErrorCode err =
          handle.produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                         const_cast<char*>(kValue.data()), kValue.size(), nullptr, 0, 0, nullptr);
      // A full queue is back-pressure, not an error: poll waits up to 1 ms for events, and
      // stepping i back retries the same message, so a batch still adds exactly 256 to sent.
      if (err == RdKafka::ERR__QUEUE_FULL) {
        handle.poll(1);
        --i;
        continue;
      }
      if (err != RdKafka::ERR_NO_ERROR) {
        std::fprintf(stderr, "reference produce: %s\n", RdKafka::err2str(err).c_str());
        std::exit(1);
      }
      ++f.sent;
    }
    handle.poll(0);
  }
  // Waits up to 30 s for the queue to drain. Main reads the watermarks after this, so messages
  // still queued here would be absent from its stored count.
  handle.flush(30000);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Takes the value at index q * (n - 1), rounded down: with 101 samples p50 is index 50, with 10
// samples p99 is index 8 (8.91 cut). nth_element avoids a full sort but reorders v, so callers
// must not rely on its order afterwards.
double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bootstrap servers> [seconds] [threads] [rounds]\n", argv[0]);
    return 2;
  }
  core::Flags args(argc, argv);
  const std::string bootstrap = args.ArgText(0);
  const double secs = args.ArgNumber<double>(1, 2.0, 0.01, 3600);
  const int threads = args.ArgNumber<int>(2, 64, 1, 4096);
  const int rounds = args.ArgNumber<int>(3, 5, 1, 1000);
  if (!args.Done()) {
    std::fprintf(stderr, "%s\nusage: %s <bootstrap servers> [seconds] [threads] [rounds]\n",
                 args.Error().c_str(), argv[0]);
    return 2;
  }
  const std::chrono::duration<double> length(secs);
  // Stored walks partitions 0 to 3 of both topics, so this must change together with the
  // simulator's arguments, or the final check reads the wrong set of partitions.
  constexpr int kPartitions = 4;  // kafka-sim --topic bench-service:4 --topic bench-reference:4

  std::string brokers;
  // Turns the comma-separated list into YAML items: a:1,b:2 becomes a:1", "b:2, and the quotes and
  // brackets added below complete it to ["a:1", "b:2"].
  for (char c : bootstrap) brokers += c == ',' ? std::string("\", \"") : std::string(1, c);
  if (core::Error err = config::LoadYaml("kafka:\n  brokers: [\"" + brokers + "\"]\n")) {
    std::fprintf(stderr, "configuration: %s\n", err.Text().c_str());
    return 1;
  }

  // The reference: librdkafka's defaults for batching (linger.ms 5), the same acknowledgement.
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // The first element spells out std::pair because the plain braces after it cannot fix the list's
  // type by themselves.
  for (auto [name, value] : {std::pair{"bootstrap.servers", bootstrap.c_str()},
                             {"request.required.acks", "1"},
                             {"api.version.request", "true"},
                             {"compression.codec", "none"}}) {
    if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      std::fprintf(stderr, "reference: %s\n", errstr.c_str());
      return 1;
    }
  }
  std::unique_ptr<RdKafka::Producer> reference(RdKafka::Producer::create(conf.get(), errstr));
  if (!reference) {
    std::fprintf(stderr, "reference: %s\n", errstr.c_str());
    return 1;
  }

  const std::string service_topic = "bench-service", reference_topic = "bench-reference";
  // Warm-up: the producers, their connections and the topics' metadata.
  std::vector<double> latencies_us;
  RunService(service_topic, threads, std::chrono::milliseconds(500), latencies_us);
  RunReference(*reference, reference_topic, std::chrono::milliseconds(500));
  // The order matters here: the warm-up's latencies are dropped, and the base watermarks are read
  // only after its messages have been sent and flushed. Neither the percentiles nor the stored
  // counts then include the warm-up.
  latencies_us.clear();
  int64_t service_base = Stored(*reference, service_topic, kPartitions);
  int64_t reference_base = Stored(*reference, reference_topic, kPartitions);

  std::printf(
      "kafka bench: %d threads of SendMessage vs one asynchronous producer, %.1f s each, "
      "%d rounds, %zu-byte messages\n",
      threads, secs, rounds, kValue.size());
  std::vector<double> ratios;
  uint64_t service_total = 0, reference_total = 0;
  for (int r = 0; r < rounds; ++r) {
    // The two modes run one after the other, never at once, so they do not compete for the
    // processor or the broker within a round.
    Figures s = RunService(service_topic, threads, length, latencies_us);
    Figures a = RunReference(*reference, reference_topic, length);
    service_total += s.sent;
    reference_total += a.sent;
    double ratio = a.Rate() > 0 ? s.Rate() / a.Rate() : 0;
    ratios.push_back(ratio);
    std::printf("round %d: service %.0f msg/s (%llu)  reference %.0f msg/s (%llu)  ratio %.3f\n",
                r + 1, s.Rate(), static_cast<unsigned long long>(s.sent), a.Rate(),
                static_cast<unsigned long long>(a.sent), ratio);
  }
  // Sorted for the median below, which takes index size / 2: the third of 5 rounds, and the upper
  // of the two middle values when the number is even.
  std::sort(ratios.begin(), ratios.end());
  double p50 = Percentile(latencies_us, 0.50), p99 = Percentile(latencies_us, 0.99);
  double max =
      latencies_us.empty() ? 0 : *std::max_element(latencies_us.begin(), latencies_us.end());
  std::printf("median ratio service/reference: %.3f\n", ratios[ratios.size() / 2]);
  std::printf("SendMessage latency: p50 %.0f us  p99 %.0f us  max %.0f us (%zu calls)\n", p50, p99,
              max, latencies_us.size());

  int64_t service_stored = Stored(*reference, service_topic, kPartitions) - service_base;
  int64_t reference_stored = Stored(*reference, reference_topic, kPartitions) - reference_base;
  std::printf(
      "stored: service %lld of %llu, reference %lld of %llu\n",
      static_cast<long long>(service_stored), static_cast<unsigned long long>(service_total),
      static_cast<long long>(reference_stored), static_cast<unsigned long long>(reference_total));
  // Equality is required, not just enough messages: a duplicate fails the check as a loss does.
  // With a base of 1000 and 500 sends, the watermarks must sum to exactly 1500.
  bool ok = service_stored == static_cast<int64_t>(service_total) &&
            reference_stored == static_cast<int64_t>(reference_total);
  if (!ok) std::printf("MISMATCH: some messages were not stored\n");
  return ok ? 0 : 1;
}
