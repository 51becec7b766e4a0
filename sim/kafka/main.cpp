// kafka-sim: the mock Kafka cluster as a program, for the local stack.
//
//   kafka-sim [--brokers N] [--topic NAME:PARTITIONS]... [--control]
//
// Prints the bootstrap servers ("127.0.0.1:p1,127.0.0.1:p2,...") as the first line of standard
// output once the brokers listen and the topics exist. SIGINT or SIGTERM stop it. With
// --control it reads one command per line on standard input, answers each with lines on
// standard output (the last one "OK ..." or "ERR ..."), and stops at the end of the input:
//   bootstrap                  the bootstrap servers again
//   topic NAME PARTITIONS      makes a topic
//   down ID | up ID            a broker (ID 1..N, -1 all) refuses connections / accepts again
//   rtt ID MS                  answers of a broker delayed by MS milliseconds (0: none)
//   hang ID                    a broker that never answers (an hour's delay)
//   errors APIKEY ERR...       the next requests of a kind (0 produce, 3 metadata) answered
//                              with these error codes (librdkafka's numbers), one each
//   clear APIKEY               drops the errors still pushed for a kind
//   read TOPIC                 every message: "MSG partition offset key value" (key "-" when
//                              it has none, texts quoted), then "OK n messages"
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/flags.h"
#include "sim/kafka/sim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr, "usage: kafka-sim [--brokers N] [--topic NAME:PARTITIONS]... [--control]\n");
  return 2;
}

// One line of standard input, waiting in short steps so that a signal is noticed; false at
// the end of the input or on a signal.
bool ReadLine(std::string& line) {
  line.clear();
  while (!g_stop) {
    pollfd fd{0, POLLIN, 0};
    int ready = ::poll(&fd, 1, 200);
    if (ready <= 0) continue;
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  core::Flags flags(argc, argv);
  const int brokers = flags.Number<int>("--brokers", 3, 1, 64);
  const bool control = flags.Switch("--control");
  std::vector<kafkasim::TopicSpec> topics;
  for (const std::string& topic_arg : flags.Texts("--topic")) {
    const size_t colon = topic_arg.rfind(':');
    if (colon == std::string::npos) return Usage();
    const std::string_view count = std::string_view(topic_arg).substr(colon + 1);
    topics.push_back({topic_arg.substr(0, colon), flags.Parse<int>("--topic", count, 1, 10000, 0)});
  }
  if (!flags.Done()) return Usage();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  auto cluster = kafkasim::Cluster::Start(brokers, topics);
  if (!cluster) {
    std::fprintf(stderr, "kafka-sim: %s\n", cluster.error().Text().c_str());
    return 1;
  }
  std::cout << (*cluster)->BootstrapServers() << std::endl;
  if (control) {
    std::string line;
    while (ReadLine(line)) {
      if (line.empty()) continue;
      for (const std::string& reply : (*cluster)->Command(line)) std::cout << reply << '\n';
      std::cout.flush();
    }
  } else {
    while (!g_stop) ::pause();
  }
  return 0;
}
