// prop-sim: the prop server simulator as a process, for the local stack and benchmarks.
//
//   prop-sim [--port N] [--control N] [--send-table HEX] [--no-record]
//
// Prints "listening <port>" (and "control <port>") on standard output once ready. The control
// port takes one command per line and answers one line:
//   code <user> <code> | delay <ms> | silent 0|1 | wrongid 0|1 | drop | requests | heartbeats |
//   balance <user> <prop> | clear | quit
// "requests" answers the number recorded, then one line per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "clients/prop/framing.h"
#include "core/flags.h"
#include "core/text.h"
#include "sim/prop/prop_sim.h"

namespace {

std::string Handle(propsim::PropSim& sim, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "code") {
    uint32_t user = 0;
    int code = 0;
    if (!(in >> user >> code)) return "error: code <user> <code>";
    sim.SetCode(user, static_cast<int8_t>(code));
  } else if (cmd == "delay") {
    long ms = 0;
    if (!(in >> ms)) return "error: delay <ms>";
    sim.SetDelay(std::chrono::milliseconds(ms));
  } else if (cmd == "silent") {
    int on = 0;
    if (!(in >> on)) return "error: silent 0|1";
    sim.SetSilent(on != 0);
  } else if (cmd == "wrongid") {
    int on = 0;
    if (!(in >> on)) return "error: wrongid 0|1";
    sim.SetWrongRequestIDs(on != 0);
  } else if (cmd == "balance") {
    uint32_t user = 0;
    int32_t prop_id = 0;
    if (!(in >> user >> prop_id)) return "error: balance <user> <prop>";
    return std::to_string(sim.Balance(user, prop_id));
  } else if (cmd == "drop") {
    sim.DropConnections();
  } else if (cmd == "requests") {
    auto reqs = sim.Requests();
    std::string out = std::to_string(reqs.size());
    for (const auto& r : reqs) {
      out += text::Sprintf("\n%d user:%d hall:%d optype:%s ext:%v flag:%d id:%s entries:%d",
                           r.MessageID, r.UserID, r.HallID, r.Optype, r.Ext, r.Flag, r.RequestID,
                           r.Entries.size());
    }
    return out;
  } else if (cmd == "heartbeats") {
    return std::to_string(sim.Heartbeats().size());
  } else if (cmd == "clear") {
    sim.ClearRecord();
  } else if (cmd == "quit") {
    quit = true;
  } else {
    return "error: unknown command";
  }
  return "ok";
}

// Serves one control client at a time: the next is accepted after the current one closes. Returns
// once a "quit" has been answered.
void ServeControl(propsim::PropSim& sim, int listen_fd) {
  for (bool quit = false; !quit;) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string buf;
    char chunk[1024];
    // A read may end inside a line or carry several, so buf keeps the unfinished tail: "drop\nreq"
    // runs "drop" and holds "req" for the next read. A tail without a newline is discarded when
    // the client closes.
    for (ssize_t n; !quit && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; !quit && (nl = buf.find('\n')) != std::string::npos;) {
        std::string answer = Handle(sim, buf.substr(0, nl), quit) + "\n";
        buf.erase(0, nl + 1);
        (void)::write(fd, answer.data(), answer.size());
      }
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  core::Flags flags(argc, argv);
  const auto port = flags.Number<uint16_t>("--port", 0);
  const int control = flags.Number<int>("--control", -1, 0);
  const std::string table = flags.Text("--send-table");
  const bool record = !flags.Switch("--no-record");
  if (!flags.Done()) {
    std::fprintf(stderr,
                 "%s: %s\nusage: %s [--port N] [--control N] [--send-table HEX] [--no-record]\n",
                 argv[0], flags.Error().c_str(), argv[0]);
    return 2;
  }
  if (auto err = prop::SetSendTable(table)) {
    std::fprintf(stderr, "send table: %s\n", err.Text().c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  propsim::PropSim sim;
  sim.SetRecording(record);
  if (auto err = sim.Start(port)) {
    std::fprintf(stderr, "prop-sim: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening %d\n", sim.Port());
  std::fflush(stdout);
  if (control < 0) {
    for (;;) ::pause();  // ended by a signal
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(control));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "prop-sim: control port %d: %s\n", control, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("control %d\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  ServeControl(sim, fd);
  sim.Stop();
  return 0;
}
