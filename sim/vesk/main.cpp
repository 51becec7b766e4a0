// vesk-sim: the user/account service simulator as a program, for the local stack and benchmarks.
//
//   vesk-sim [--port N] [--appid ID] [--script FILE] [--record FILE] [--exit-on-stdin-close]
//
// The shared key comes from the environment (VESK_SIM_AUTHKEY, default "sim-auth-key"), never
// from the command line. The script is a JSON object; every part is optional:
//   {"users": {"1001": {...User JSON...}},
//    "sms": {"13800000000": {"success": true, "msg": "ok"}},
//    "luacmd": {"family -close 12": [3, "club busy"]},
//    "procedures": {"p_web_GetUserInfo": <any JSON value>},
//    "errors": {"Method": "text"},
//    "delays": {"Method": milliseconds}}
// With --record, every request is appended to FILE as one JSON line: {"connection","id",
// "appid","time","clientinfo","signature_ok","method","args"} (args in the codec's diagnostic
// form). Prints {"event":"listening","host":"127.0.0.1","port":N} on standard output once serving;
// SIGINT, SIGTERM (or, with --exit-on-stdin-close, the end of standard input) stop it. With
// VESK_SIM_STATS set, prints the count of calls served when it stops.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "core/flags.h"
#include "sim/vesk/sim.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vesk-sim [--port N] [--appid ID] [--script FILE] [--record FILE] "
               "[--exit-on-stdin-close]\n");
  return 2;
}

core::Error LoadScript(vesksim::Server& sim, const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::Error::New("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Error::New(path + ": not a JSON object");
  auto value = [](const nlohmann::json& j) { return vesksim::ValueFromJson(j.dump()).value(); };
  if (auto it = doc.find("users"); it != doc.end()) {
    for (auto u = it->begin(); u != it->end(); ++u) {
      sim.SetUser(std::stoull(u.key()), u->is_string() ? u->get<std::string>() : u->dump());
    }
  }
  if (auto it = doc.find("sms"); it != doc.end()) {
    for (auto s = it->begin(); s != it->end(); ++s) sim.SetSms(s.key(), value(*s));
  }
  if (auto it = doc.find("luacmd"); it != doc.end()) {
    for (auto c = it->begin(); c != it->end(); ++c) {
      if (!c->is_array() || c->size() != 2) return core::Error::New("luacmd: want [code, text]");
      sim.SetLuaCMD(c.key(), (*c)[0].get<int64_t>(), (*c)[1].get<std::string>());
    }
  }
  if (auto it = doc.find("procedures"); it != doc.end()) {
    for (auto p = it->begin(); p != it->end(); ++p) sim.SetProcedure(p.key(), value(*p));
  }
  if (auto it = doc.find("errors"); it != doc.end()) {
    for (auto e = it->begin(); e != it->end(); ++e) sim.SetError(e.key(), e->get<std::string>());
  }
  if (auto it = doc.find("delays"); it != doc.end()) {
    for (auto d = it->begin(); d != it->end(); ++d) {
      sim.SetDelay(d.key(), "", std::chrono::milliseconds(d->get<int64_t>()));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  vesksim::Server::Options options;
  options.record_limit = 1000;
  if (const char* key = std::getenv("VESK_SIM_AUTHKEY")) options.auth_key = key;
  std::string script;
  std::string record;
  core::Flags flags(argc, argv);
  const bool watch_stdin = flags.Switch("--exit-on-stdin-close");
  options.port = flags.Number<uint16_t>("--port", options.port);
  options.app_id = flags.Text("--appid", options.app_id);
  script = flags.Text("--script");
  record = flags.Text("--record");
  if (!flags.Done()) return Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vesksim::Server sim(options);
  if (!script.empty()) {
    if (auto err = LoadScript(sim, script)) {
      std::fprintf(stderr, "vesk-sim: %s\n", err.Text().c_str());
      return 1;
    }
  }
  std::ofstream record_file;
  if (!record.empty()) {
    record_file.open(record, std::ios::app);
    if (!record_file) {
      std::fprintf(stderr, "vesk-sim: cannot write %s\n", record.c_str());
      return 1;
    }
    sim.SetRecordSink([&record_file](const vesksim::Record& r) {
      std::string args = "[";
      for (const auto& a : r.args) args += (args.size() > 1 ? ", " : "") + a.DebugString();
      args += "]";
      const nlohmann::json line = {{"connection", r.connection},  {"id", r.id},
                                   {"appid", r.app_id},           {"time", r.time},
                                   {"clientinfo", r.client_info}, {"signature_ok", r.signature_ok},
                                   {"method", r.method},          {"args", args}};
      record_file << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      record_file.flush();
    });
  }
  if (auto err = sim.Start()) {
    std::fprintf(stderr, "vesk-sim: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("{\"event\":\"listening\",\"host\":\"127.0.0.1\",\"port\":%d}\n", sim.port());
  std::fflush(stdout);

  // The end of standard input stops the simulator as a signal does.
  if (watch_stdin) {
    std::thread([] {
      char buf[256];
      while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  if (std::getenv("VESK_SIM_STATS")) {
    std::fprintf(stderr, "vesk-sim: %llu calls\n",
                 static_cast<unsigned long long>(sim.CallCount()));
  }
  return 0;
}
