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
  int head_status = 200, get_status = 200;
  long delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--file") {
      options.path = value;
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--md5") {
      if (value == "padded") {
        md5 = dictsim::Md5Header::kPadded;
      } else if (value == "unpadded") {
        md5 = dictsim::Md5Header::kUnpadded;
      } else if (value == "absent") {
        md5 = dictsim::Md5Header::kAbsent;
      } else {
        return Usage();
      }
    } else if (arg == "--head-status") {
      head_status = std::atoi(value.c_str());
    } else if (arg == "--get-status") {
      get_status = std::atoi(value.c_str());
    } else if (arg == "--delay-ms") {
      delay_ms = std::atol(value.c_str());
    } else {
      return Usage();
    }
  }
  if (options.path.empty()) return Usage();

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
