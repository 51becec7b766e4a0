// dict-server: the dictionary file server simulator as a program, for the local stack.
//
//   dict-server --file PATH [--port N] [--md5 padded|unpadded|absent] [--head-status N]
//               [--get-status N] [--delay-ms N]
//
// Serves PATH at /dict/badwords.txt, read again at each request (edit it to serve a new file),
// with its "Content-MD5". Prints "listening on 127.0.0.1:PORT" once serving; SIGINT or SIGTERM
// stop it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/flags.h"
#include "sim/dict-server/server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: dict-server --file PATH [--port N] [--md5 padded|unpadded|absent] "
               "[--head-status N] [--get-status N] [--delay-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  dictsim::Server::Options options;
  dictsim::Md5Header md5 = dictsim::Md5Header::kPadded;
  core::Flags flags(argc, argv);
  options.path = flags.Text("--file");
  options.port = flags.Number<uint16_t>("--port", 0);
  const std::string md5_mode = flags.Text("--md5", "padded");
  const int head_status = flags.Number<int>("--head-status", 200, 100, 599);
  const int get_status = flags.Number<int>("--get-status", 200, 100, 599);
  const long delay_ms = flags.Number<long>("--delay-ms", 0, 0);
  if (!flags.Done() || options.path.empty()) return Usage();
  if (md5_mode == "padded") {
    md5 = dictsim::Md5Header::kPadded;
  } else if (md5_mode == "unpadded") {
    md5 = dictsim::Md5Header::kUnpadded;
  } else if (md5_mode == "absent") {
    md5 = dictsim::Md5Header::kAbsent;
  } else {
    return Usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  dictsim::Server server(options);
  server.SetMd5(md5);
  server.SetHeadStatus(head_status);
  server.SetGetStatus(get_status);
  server.SetDelay(std::chrono::milliseconds(delay_ms));
  if (core::Error err = server.Start()) {
    std::fprintf(stderr, "dict-server: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  int signo = 0;
  sigwait(&signals, &signo);
  server.Stop();
  return 0;
}
