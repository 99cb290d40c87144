#pragma once
// A control server on a real loopback port in front of the controller rig;
// every test also checks that no log line held the token.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "controller/rig.h"
#include "server_rig.h"

namespace zorvik::control::testing {

// An account whose balance refresh holds until the test releases it.
class WaitingAccount : public FakeAccount {
 public:
  using FakeAccount::FakeAccount;
  loop::Task<bool> refresh() override {
    entered.set();
    co_await release.wait();
    co_return false;
  }
  loop::Event entered;
  loop::Event release;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { rig.build(); }
  void TearDown() override {
    if (server) {
      rig.run(server->stop());
      EXPECT_EQ(logs.text().find(server->token()), std::string::npos) << "a log line holds the control token";
    }
    server.reset();
  }

  ControlServer& start(ControlServerOptions options = {}, std::string host = "127.0.0.1", int port = 0) {
    server = std::make_unique<ControlServer>(*rig.ctl, std::move(host), port, std::move(options));
    rig.run(server->start());
    return *server;
  }
  int port() const { return server->bound_port(); }
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port()); }
  std::string http(const std::string& request) { return rig.run(raw_http(port(), request)); }

  template <class T>
  T run(loop::Task<T> task) {
    return rig.run(std::move(task));
  }

  LogCapture logs;
  Rig rig;
  std::unique_ptr<ControlServer> server;
};

}  // namespace zorvik::control::testing
