// The platform's services for handler and store tests: the user/account service simulator
// installed as the process-wide user/account instance, and the prop server simulator connected
// as the process-wide prop client. Each is one per test binary (they set process-wide state);
// the destructor uninstalls and stops it.
//
//   static testsupport::VeskPeer* vesk_;   // in SetUpTestSuite: vesk_ = new testsupport::VeskPeer;
//   vesk_->sim().SetLuaCMD("family -closure 7 1", 3, "club busy");
#pragma once

#include <cstdint>
#include <memory>

#include "sim/prop/prop_sim.h"
#include "sim/vesk/sim.h"

namespace testsupport {

class VeskPeer {
 public:
  VeskPeer();
  ~VeskPeer();
  VeskPeer(const VeskPeer&) = delete;
  VeskPeer& operator=(const VeskPeer&) = delete;

  vesksim::Server& sim() { return *sim_; }
  // Forgets the scripted answers and the recorded calls.
  void Clear();

 private:
  std::unique_ptr<vesksim::Server> sim_;
};

class PropPeer {
 public:
  // `timeout_seconds`: the prop client's request time-out.
  explicit PropPeer(int64_t timeout_seconds = 5);
  ~PropPeer();
  PropPeer(const PropPeer&) = delete;
  PropPeer& operator=(const PropPeer&) = delete;

  propsim::PropSim& sim() { return *sim_; }

 private:
  std::unique_ptr<propsim::PropSim> sim_;
};

}  // namespace testsupport
