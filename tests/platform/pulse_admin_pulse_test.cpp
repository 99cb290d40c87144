// The PulseAudio host's administration calls against a daemon of the test's
// own (loads there must not reach the shared test server).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/private_pulse.h"
#include "zorvik/platform/pulse_host.h"

namespace {

using zorvik::platform::AudioHostError;
using zorvik::platform::PulseHost;
using zorvik::testing::PrivatePulse;

const std::string SPEAKERS =
    "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers";
const std::string EXTRA_ARGS = "sink_name=extra sink_properties=device.description=Extra";

// Name and description must match on the same node, so a sink that lost its description on the way
// counts as not listed.
bool lists(const std::vector<PulseHost::Node>& nodes, const std::string& name, const std::string& description) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const PulseHost::Node& n) { return n.name == name && n.description == description; });
}

TEST(PulseAdmin, ModulesComeAndGoAndTheDefaultsFollowTheCalls) {
  PrivatePulse pulse({SPEAKERS});
  ASSERT_TRUE(pulse.start());
  auto host = PulseHost::connect(pulse.server());
  ASSERT_TRUE(host);

  PulseHost::ServerState before = host->server_state();
  EXPECT_EQ(before.name, "pulseaudio");
  EXPECT_EQ(before.default_sink, "speakers");
  EXPECT_TRUE(lists(before.sinks, "speakers", "Speakers"));
  // Monitors are among the sources.
  EXPECT_TRUE(std::any_of(before.sources.begin(), before.sources.end(),
                          [](const PulseHost::Node& n) { return n.name == "speakers.monitor"; }));
  EXPECT_FALSE(lists(before.sinks, "extra", "Extra"));

  // The index is the server's handle for this one module, and the unload below needs it.
  const std::uint32_t index = host->load_module("module-null-sink", EXTRA_ARGS);
  // pactl asks the server as a separate client, so the load is confirmed outside the host's own
  // view. Its fields are tab-separated: index, module name, arguments.
  EXPECT_NE(pulse.pactl("list short modules").find(std::to_string(index) + "\tmodule-null-sink\tsink_name=extra"),
            std::string::npos);
  EXPECT_TRUE(lists(host->server_state().sinks, "extra", "Extra"));

  host->set_default_sink("extra");
  // A null sink brings its own monitor source, so extra.monitor exists once extra is loaded.
  host->set_default_source("extra.monitor");
  PulseHost::ServerState moved = host->server_state();
  EXPECT_EQ(moved.default_sink, "extra");
  EXPECT_EQ(moved.default_source, "extra.monitor");
  // Moved back while extra still exists, so the change comes from this call and not from the
  // server replacing a default that vanished.
  host->set_default_sink("speakers");
  EXPECT_EQ(host->server_state().default_sink, "speakers");

  host->unload_module(index);
  EXPECT_FALSE(lists(host->server_state().sinks, "extra", "Extra"));
  EXPECT_EQ(pulse.pactl("list short sinks").find("extra"), std::string::npos);

  // Refusals throw; the listing still works afterwards.
  EXPECT_THROW(host->set_default_sink("nowhere"), AudioHostError);
  // The index was already unloaded above, so it names no module now.
  EXPECT_THROW(host->unload_module(index), AudioHostError);
  EXPECT_EQ(host->server_state().default_sink, "speakers");
}

TEST(PulseAdmin, ARefusedLoadAndAVanishedServerThrow) {
  PrivatePulse pulse({SPEAKERS});
  // Must come before start, as these are options of the daemon's launch. The flag refuses loads
  // requested after startup, so the speakers from the startup script still load.
  pulse.set_daemon_options({"--disallow-module-loading"});
  ASSERT_TRUE(pulse.start());
  std::string error;
  auto host = PulseHost::connect(pulse.server(), &error);
  ASSERT_TRUE(host) << error;
  const std::string modules = pulse.pactl("list short modules");
  try {
    host->load_module("module-null-sink", EXTRA_ARGS);
    ADD_FAILURE() << "the load was not refused";
  } catch (const AudioHostError& e) {
    // rfind with position 0 matches only at the start of the text, so the prefix is fixed while
    // the reason after it may vary.
    EXPECT_EQ(std::string(e.what()).rfind("loading module-null-sink failed: ", 0), 0u) << e.what();
  }
  // Comparing the whole listing shows that the refused load left nothing behind.
  EXPECT_EQ(pulse.pactl("list short modules"), modules);

  pulse.kill();
  EXPECT_THROW(host->server_state(), AudioHostError);
  // A failed connect returns null and fills the error, whereas calls on a host already connected
  // throw.
  EXPECT_FALSE(PulseHost::connect(pulse.server(), &error));
  EXPECT_EQ(error.rfind("PulseAudio server unavailable: ", 0), 0u) << error;
}

}  // namespace
