// log-sink: the log service endpoint simulator as a process, for the local stack.
//
//   LOG_SINK_ACCESS_KEY_SECRET=<secret> log-sink [--port N] [--access-key-id ID]
//
// Prints "listening 127.0.0.1:<port>" on standard output once it accepts requests, then one
// line per record that arrives:
//   <project>/<logstore> topic:<topic> source:<source> time:<unix seconds> map[k:v ...]
// Refused requests are printed too ("refused <status> <errorCode> <target>"). Runs until
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/flags.h"
#include "core/text.h"
#include "sim/log-sink/log_sink.h"

int main(int argc, char** argv) {
  logsink::Options options;
  options.record = false;
  core::Flags flags(argc, argv);
  const auto port = flags.Number<uint16_t>("--port", 0);
  options.access_key_id = flags.Text("--access-key-id", options.access_key_id);
  if (!flags.Done()) {
    std::fprintf(stderr, "log-sink: %s\nusage: log-sink [--port N] [--access-key-id ID]\n",
                 flags.Error().c_str());
    return 2;
  }
  if (const char* secret = std::getenv("LOG_SINK_ACCESS_KEY_SECRET")) {
    options.access_key_secret = secret;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started later inherits it

  logsink::Server sink(options);
  sink.OnRecord([](const logsink::Record& r) {
    std::map<std::string, std::string> contents(r.contents.begin(), r.contents.end());
    const std::string line = text::Sprintf("%s/%s topic:%s source:%s time:%d %v\n", r.project,
                                           r.logstore, r.topic, r.source, r.time, contents);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  sink.OnRequest([](const logsink::RequestInfo& r) {
    if (r.status == 200) return;
    const std::string line = text::Sprintf("refused %d %s %s\n", r.status, r.error_code, r.target);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  if (core::Error err = sink.Start(port)) {
    std::fprintf(stderr, "log-sink: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening %s\n", sink.Endpoint().c_str());
  std::fflush(stdout);
  int signo = 0;
  sigwait(&set, &signo);
  sink.Stop();
  return 0;
}
