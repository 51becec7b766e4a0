/*
 * Points the process-wide vesk and prop clients at simulators on 127.0.0.1. Each constructor
 * starts its simulator first and then connects to the port it reports; each destructor takes the
 * client down before the simulator, so the client does not outlive its server.
 */
#include "support/peers.h"

#include <gtest/gtest.h>

#include "clients/prop/client.h"
#include "clients/propsrv/propsrv.h"
#include "clients/vesk/vesk.h"

namespace testsupport {

VeskPeer::VeskPeer() : sim_(std::make_unique<vesksim::Server>(vesksim::Server::Options{})) {
  core::Error err = sim_->Start();
  EXPECT_FALSE(err) << err.Text();
  vesk::Option option;
  option.IP = "127.0.0.1";
  option.Port = sim_->port();
  option.AppID = "10001";
  option.AuthKey = "sim-auth-key";
  auto instance = vesk::NewInstance(option);
  EXPECT_TRUE(instance.has_value()) << instance.error().Text();
  // EXPECT_TRUE records a failure and carries on, so the result is tested again before its value
  // is used.
  if (instance.has_value()) vesk::SetInstance(instance.value());
}

VeskPeer::~VeskPeer() {
  vesk::SetInstance(nullptr);
  sim_.reset();
}

void VeskPeer::Clear() {
  sim_->Clear();
  sim_->ClearCalls();
}

PropPeer::PropPeer(int64_t timeout_seconds) : sim_(std::make_unique<propsim::PropSim>()) {
  EXPECT_FALSE(sim_->Start()) << "the prop server simulator did not start";
  testing::internal::CaptureStdout();  // the connection's success line
  propsrv::Conn("127.0.0.1", sim_->Port(), timeout_seconds);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(prop::DefaultClient(), nullptr);
}

PropPeer::~PropPeer() {
  prop::ShutdownClient();
  sim_.reset();
}

}  // namespace testsupport
