// `murvane listen understand --no-overlay` as one process on a PulseAudio
// daemon of the test's own, which stops answering (SIGSTOP) while the slot
// listens to the room; then Ctrl+C. The quit ends within its bounds with the
// usual exit code 0, the settings file is as it was and whole, and the
// sanitizers report nothing. The sound server's answer wait and the quit's
// last bound are shortened through their test variables, so that the run
// takes seconds. And a slot switched off from the page while the server
// hangs: its devices' stops wait for the server off the engine's loop, so
// the control server answers throughout, and a start behind the stop is
// refused busy before the stop has ended; the same for a page greeted, and
// a room route built anew, while the server hangs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "fake_live/fake_live_server.h"
#include "control/server_rig.h"
#include "support/engine_process.h"
#include "support/private_pulse.h"
#include "support/relay_account.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using namespace std::chrono_literals;

// A sink, and a cable (a sink whose sound a source of its own records).
std::string sink_line(const std::string& name, const std::string& description) {
  return "load-module module-null-sink sink_name=" + name + " rate=48000 sink_properties='device.description=\"" +
         description + "\"'";
}
std::string cable_source_line(const std::string& name, const std::string& description) {
  return "load-module module-remap-source master=" + name + ".monitor source_name=" + name +
         "_out source_properties='device.description=\"" + description + " Out\"'";
}

// The room, the headphones, the microphone and the game's cable, each named
// "<prefix> Room" and so on; the headphones and `default_source` (the
// microphone's, unless given) the defaults.
std::vector<std::string> hung_server_sinks(const std::string& prefix, const std::string& default_source = "mic_out") {
  return {
      sink_line("room", prefix + " Room"),
      sink_line("phones", prefix + " Phones"),
      cable_source_line("phones", prefix + " Phones"),
      sink_line("mic", prefix + " Mic"),
      cable_source_line("mic", prefix + " Mic"),
      sink_line("game", prefix + " Game"),
      cable_source_line("game", prefix + " Game"),
      "set-default-sink phones",
      "set-default-source " + default_source,
  };
}

bool sanitizer_report(const std::string& text) {
  return text.find("AddressSanitizer") != std::string::npos || text.find("LeakSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos || text.find("ThreadSanitizer") != std::string::npos;
}

// What every case here runs against: the private daemon with the devices
// of `hung_server_sinks`, a model that listens and never answers (each
// session stays open), and an account signed in beforehand whose relay is
// that model; the user's settings name the devices, with `room` (the
// room's `audio` lines) as the case needs.
struct HungStage {
  explicit HungStage(const std::string& prefix, const std::string& default_source = "mic_out")
      : prefix(prefix), daemon(hung_server_sinks(prefix, default_source)) {
    Script live;
    live.steps = {Step::of(Step::AwaitClose)};
    server.set_default_script(live);
    accounts.set_relay_target(server.port());
    accounts.set_dev_emails({"player@example.com"});
  }

  // Writes the settings and signs in; gives the settings written.
  std::string prepare(const std::string& room) {
    const std::string settings =
        "audio:\n"
        "  input_device: \"" + prefix + " Mic Out\"\n"
        "  output_device: \"" + prefix + " Game\"\n"
        "  headphones: \"" + prefix + " Phones\"\n"
        "  monitor_enabled: false\n" +
        room +
        "listener:\n"
        "  loopback_device: \"" + prefix + " Room\"\n"
        "translator:\n"
        "  speech_gate: false\n"
        "vrchat:\n"
        "  osc_enabled: false\n"
        "overlay:\n"
        "  port: " + std::to_string(control_port.port()) + "\n";
    tmp.write("data/config.local.yaml", settings);
    testing::sign_in_beforehand(tmp, accounts.base_url());
    return settings;
  }
  // The room device, and the room line at `volume`.
  std::string room_line(const std::string& volume) const {
    return "  room_volume: " + volume + "\n  room_device: \"" + prefix + " Room\"\n";
  }

  // Ctrl+C once the server has stopped answering: the engine's exit code,
  // and the time the quit took as a property of the case.
  int quit_on_the_hung_server(testing::EngineProcess& engine) {
    daemon.pause();
    const auto quit_at = std::chrono::steady_clock::now();
    engine.signal(SIGINT);
    // A guard against a hang only: the bounds are seconds.
    const int code = engine.wait(120s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit_at).count();
    daemon.resume();
    ::testing::Test::RecordProperty("quit_seconds", std::to_string(took));
    return code;
  }

  std::string prefix;
  testing::PrivatePulse daemon;
  FakeLiveServer server;
  fake_account::FakeAccountServer accounts;
  const testing::ReservedPort control_port;
  testing::TempDir tmp;
};

TEST(QuitStall, AQuitWhileTheSoundServerHangsEndsWithZeroAndKeepsTheSettings) {
  HungStage st("Stall");
  ASSERT_TRUE(st.daemon.start()) << "the private PulseAudio daemon did not start";
  testing::PrivatePulse& daemon = st.daemon;
  FakeLiveServer& server = st.server;
  testing::TempDir& tmp = st.tmp;
  const std::string settings = st.prepare(st.room_line("0.0"));

  testing::EngineProcess engine(tmp, {.args = {"listen", "understand", "--no-overlay"},
                                      .api_base = st.accounts.base_url(),
                                      .env = {{"PULSE_SERVER", daemon.server()},
                                              {"ZORVIK_PULSE_ANSWER_S", "0.5"},
                                              {"ZORVIK_QUIT_BOUND_S", "2"}}});
  const bool connected = testing::eventually([&] { return server.connection_count() > 0; }, 30s);
  ASSERT_TRUE(connected) << engine.output();
  // Well into the session: the room's audio reaches the model.
  const bool streaming = testing::eventually(
      [&] {
        const auto conns = server.connections();
        return !conns.empty() && conns[0].audio.size() >= 5;
      },
      20s);
  ASSERT_TRUE(streaming) << engine.output();

  EXPECT_EQ(st.quit_on_the_hung_server(engine), 0) << engine.output();

  EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();
  // The settings are as they were, and no save was cut short.
  EXPECT_EQ(tmp.read("data/config.local.yaml"), settings);
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "data")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  EXPECT_NE(engine.out().find("Stall Room"), std::string::npos) << engine.output();
}

// Lines of `text` that contain `what`.
int lines_with(const std::string& text, const std::string& what) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(what) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

// Both slots, each on its own live connection, when the sound server stops
// answering: the quit asks them at once, each connection is closed with a
// close frame, and the console says once that the sound server did not
// answer, not each slot's raw error.
TEST(QuitStall, AQuitOfBothSlotsOnAHungServerClosesEachLiveConnectionAndSaysSoOnce) {
  HungStage st("Both");
  ASSERT_TRUE(st.daemon.start()) << "the private PulseAudio daemon did not start";
  testing::PrivatePulse& daemon = st.daemon;
  FakeLiveServer& server = st.server;
  testing::TempDir& tmp = st.tmp;
  st.prepare(st.room_line("0.0"));

  testing::EngineProcess engine(tmp, {.args = {"run", "--speak", "translate", "--listen", "understand", "--no-overlay"},
                                      .api_base = st.accounts.base_url(),
                                      .env = {{"PULSE_SERVER", daemon.server()},
                                              {"ZORVIK_PULSE_ANSWER_S", "0.5"},
                                              {"ZORVIK_QUIT_BOUND_S", "2"}}});
  // Both sessions are well under way: audio reaches the model on each.
  const bool streaming = testing::eventually(
      [&] {
        const auto conns = server.connections();
        return conns.size() >= 2 && conns[0].audio.size() >= 5 && conns[1].audio.size() >= 5;
      },
      30s);
  ASSERT_TRUE(streaming) << engine.output();

  const std::size_t before_quit = engine.out().size();
  EXPECT_EQ(st.quit_on_the_hung_server(engine), 0) << engine.output();
  EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();

  const auto conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  for (const auto& c : conns) {
    const std::string slot = c.headers.count("x-murvane-slot") ? c.headers.at("x-murvane-slot") : "";
    EXPECT_TRUE(c.client_closed) << slot;
    EXPECT_EQ(c.client_close_code, 1000) << slot << ": the connection was cut without a close frame";
  }
  // What the quit printed.
  const std::string out = engine.out().substr(before_quit);
  EXPECT_EQ(out.find("AudioHostError"), std::string::npos) << out;
  EXPECT_LE(lines_with(out, "sound server") + lines_with(out, "ses sunucusu"), 1) << out;
}

// The arguments of a run with both slots on the live model.
const std::vector<std::string> BOTH_SLOTS = {"run", "--speak", "translate", "--listen", "understand", "--no-overlay"};

// Whether both slots' sessions are under way: audio reaches the model on
// each of two connections.
bool both_streaming(FakeLiveServer& server) {
  const auto conns = server.connections();
  return conns.size() >= 2 && conns[0].audio.size() >= 5 && conns[1].audio.size() >= 5;
}

// A server that stops answering at the start (0.3 s into it, or from
// before it, so that its first connection is the one left unanswered), for
// 6 s, or 9 (most of a slot's wait for it): the slots' device opens wait
// for its answer, both slots come up once it answers and stream on the
// devices the settings name, and no device is called missing on the way.
// On the test environment's ALSA configuration and on the machine's own (as
// a user's start meets it).
struct StallCase {
  const char* name;
  bool machine_alsa;
  std::chrono::milliseconds stall_at;  // after the launch; 0: before it
  std::chrono::milliseconds stall = std::chrono::milliseconds(6000);
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StartStall : public ::testing::TestWithParam<StallCase> {};

// The daemon's sources by name: their index as `pactl list short sources`
// gives it.
std::map<std::string, std::string> source_indices(const testing::PrivatePulse& daemon) {
  std::map<std::string, std::string> out;
  std::istringstream rows(daemon.pactl("list short sources"));
  std::string line;
  while (std::getline(rows, line)) {
    std::istringstream cols(line);
    std::string index, name;
    if (cols >> index >> name) out[name] = index;
  }
  return out;
}

// The sources that the program's recordings read, by index
// (`pactl list short source-outputs`: the output's index, then its source's).
std::vector<std::string> recorded_sources(const testing::PrivatePulse& daemon) {
  std::vector<std::string> out;
  std::istringstream rows(daemon.pactl("list short source-outputs"));
  std::string line;
  while (std::getline(rows, line)) {
    std::istringstream cols(line);
    std::string output, source;
    if (cols >> output >> source) out.push_back(source);
  }
  return out;
}

// (The system's default recording device is the headphones' cable here,
// not the microphone the settings name: a slot that took the default for a
// microphone the stalled server did not list would record the headphones.)
TEST_P(StartStall, AStallAtTheStartBringsBothSlotsUpOnceTheServerAnswers) {
  HungStage st("Late", "phones_out");
  ASSERT_TRUE(st.daemon.start()) << "the private PulseAudio daemon did not start";
  st.prepare(st.room_line("0.0"));
  std::vector<std::string> unset;
  if (GetParam().machine_alsa) unset.push_back(testing::ALSA_CONFIG_VARIABLE);
  if (GetParam().stall_at == 0ms) st.daemon.pause();
  testing::EngineProcess engine(st.tmp, {.args = BOTH_SLOTS,
                                         .api_base = st.accounts.base_url(),
                                         .env = {{"PULSE_SERVER", st.daemon.server()}, {"ZORVIK_QUIT_BOUND_S", "2"}},
                                         .unset = unset});
  if (GetParam().stall_at > 0ms) {
    std::this_thread::sleep_for(GetParam().stall_at);
    st.daemon.pause();
  }
  std::this_thread::sleep_for(GetParam().stall);
  st.daemon.resume();
  // A guard against a hang only: the slots are up seconds after the answer.
  ASSERT_TRUE(testing::eventually([&] { return both_streaming(st.server); }, 60s)) << engine.output();
  const std::string out = engine.out();
  // (The start's look for a virtual cable may come before the stall, and
  // these devices are no cable by name: its offer is no lookup of theirs.)
  for (const char* blamed : {"adinda bir", "aygiti bulunamadi", "no default device", "stopped:", "Error",
                             "is not connected"}) {
    EXPECT_EQ(out.find(blamed), std::string::npos) << blamed << "\n" << engine.output();
  }
  // The speak slot records the microphone it was given, and nothing records
  // the default.
  const auto sources = source_indices(st.daemon);
  ASSERT_TRUE(sources.count("mic_out") && sources.count("phones_out")) << st.daemon.pactl("list short sources");
  const std::vector<std::string> recorded = recorded_sources(st.daemon);
  const std::string outputs = st.daemon.pactl("list short source-outputs");
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), sources.at("mic_out")), recorded.end()) << outputs;
  EXPECT_EQ(std::find(recorded.begin(), recorded.end(), sources.at("phones_out")), recorded.end()) << outputs;
  engine.signal(SIGINT);
  EXPECT_EQ(engine.wait(60s), 0) << engine.output();
  EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();
}

INSTANTIATE_TEST_SUITE_P(QuitStall, StartStall,
                         ::testing::Values(StallCase{"FromTheLaunch", false, 0ms}, StallCase{"At300ms", false, 300ms},
                                           StallCase{"MachineAlsaAt300ms", true, 300ms},
                                           StallCase{"MachineAlsaAt300msFor9s", true, 300ms, 9000ms}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// The server killed under both slots and started again: each slot that
// ends says why in the words of its own error's kind, never a plain
// runtime error in place of the device error the log names.
TEST(QuitStall, ASlotEndedByAKilledServerNamesItsErrorsOwnKind) {
  HungStage st("Gone");
  ASSERT_TRUE(st.daemon.start()) << "the private PulseAudio daemon did not start";
  st.prepare(st.room_line("0.0"));
  testing::EngineProcess engine(st.tmp, {.args = BOTH_SLOTS,
                                         .api_base = st.accounts.base_url(),
                                         .env = {{"PULSE_SERVER", st.daemon.server()}, {"ZORVIK_QUIT_BOUND_S", "2"}},
                                         .unset = {testing::ALSA_CONFIG_VARIABLE}});
  ASSERT_TRUE(testing::eventually([&] { return both_streaming(st.server); }, 30s)) << engine.output();
  const std::size_t before_kill = engine.out().size();
  st.daemon.kill();
  ASSERT_TRUE(st.daemon.start());
  // The speak slot's microphone went with the server.
  const bool ended = testing::eventually(
      [&] { return engine.out().find("mikrofon akisi kesildi", before_kill) != std::string::npos; }, 30s);
  ASSERT_TRUE(ended) << engine.output();
  const std::string out = engine.out().substr(before_kill);
  EXPECT_NE(out.find("DeviceError: mikrofon akisi kesildi"), std::string::npos) << out;
  EXPECT_EQ(out.find("RuntimeError"), std::string::npos) << out;
  engine.signal(SIGINT);
  EXPECT_EQ(engine.wait(60s), 0) << engine.output();
}

// The control token the served page carries.
std::string page_token(const std::string& page) {
  const std::string mark = "name=\"control-token\" content=\"";
  const auto at = page.find(mark);
  if (at == std::string::npos) return "";
  const auto from = at + mark.size();
  return page.substr(from, page.find('"', from) - from);
}

// The program in a folder of the test's own, beside a panel page: the
// control server serves the page, and with it its token, from the
// program's folder. The program is linked, not copied; its runtime files
// are the build's.
std::string program_with_page(const testing::TempDir& tmp) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(ZORVIK_BINARY_DIR) / "bin";
  const fs::path app = tmp / "app";
  fs::create_directories(app / "zorvik" / "overlay" / "ui");
  std::error_code ec;
  fs::create_hard_link(bin / "murvane", app / "murvane", ec);
  if (ec) fs::copy_file(bin / "murvane", app / "murvane");
  for (const char* entry : {"config.yaml", "lib", "models"}) {
    if (fs::exists(bin / entry)) fs::create_symlink(bin / entry, app / entry);
  }
  fs::copy_file(fs::path(ZORVIK_SOURCE_DIR) / "tests" / "fixtures" / "panel" / "index.html",
                app / "zorvik" / "overlay" / "ui" / "index.html");
  return (app / "murvane").string();
}

// What happens while the server hangs: a slot the page switches off (its
// state then says "off") and starts again at once, which is refused `busy`
// while its old task stops; with the room route live, the whole engine on
// Ctrl+C (its control server closes last); or, with the server hung before
// the page comes, the page's greeting and a room volume that builds the
// room route anew.
struct StopCase {
  const char* name;
  std::vector<std::string> args;
  const char* slot;  // null: the quit, or the greeting
  bool greeting = false;
};

// While a stop waits for the hung server (a slot's devices, or the room
// route's at the quit), and while the greeting and the route's check list
// the devices, the page's HTTP requests, sent one after another, are each
// answered, and several of them before the wait has ended (the slot's state
// "off", the greeting): a loop held by the wait would answer at most the one
// request it held, and that only once the wait had ended. The server's
// answer wait is the longest its test variable allows (5 s), so that the
// waits make up nearly all of each stop. (At the quit the route's stops
// wait once the loop, and with it the control server, has closed: the
// requests are answered until it closes.) The stop ends once the server's
// answers ran out.
TEST(QuitStall, TheControlServerAnswersThroughAStopOnAHungServer) {
  const StopCase cases[] = {
      {"speak", {"run", "--speak", "translate", "--no-overlay"}, "speak"},
      {"listen", {"listen", "understand", "--no-overlay"}, "listen"},
      {"quit with the room route", {"run", "--no-overlay"}, nullptr},
      {"greeting and a room volume", {"run", "--no-overlay"}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool route = c.slot == nullptr;
    HungStage st("Stall");
    ASSERT_TRUE(st.daemon.start()) << "the private PulseAudio daemon did not start";
    testing::PrivatePulse& daemon = st.daemon;
    FakeLiveServer& server = st.server;
    testing::TempDir& tmp = st.tmp;
    const int port = st.control_port.port();
    st.prepare(route ? st.room_line(c.greeting ? "0.0" : "0.5") : std::string("  room_volume: 0.0\n"));
    testing::EngineProcess engine(tmp, {.args = c.args,
                                        .api_base = st.accounts.base_url(),
                                        .exe = program_with_page(tmp),
                                        .env = {{"PULSE_SERVER", daemon.server()},
                                                {"ZORVIK_PULSE_ANSWER_S", "5"},
                                                {"ZORVIK_QUIT_BOUND_S", "2"}}});
    const bool serving = testing::eventually([&] { return engine.out().find("kontrol paneli") != std::string::npos; }, 30s);
    ASSERT_TRUE(serving) << engine.output();
    if (!route) {
      const bool streaming = testing::eventually(
          [&] {
            const auto conns = server.connections();
            return !conns.empty() && conns[0].audio.size() >= 5;
          },
          30s);
      ASSERT_TRUE(streaming) << engine.output();
    }

    std::vector<double> waits;  // each request's wait for its answer, in order
    int unanswered = 0;
    // Requests sent and answered while the wait on the server had not ended
    // (the page has not seen its end, and the server still hangs).
    int answered_during = 0;
    bool ended = false;
    bool greeted = false;  // the greeting has come (its list ran on the hung server)
    // The page's start behind its stop: refused busy, and when (from its
    // sending; < 0: not refused); whether the refusal came before the stop
    // had ended.
    double busy_after = -1.0;
    bool busy_first = false;
    std::string failure;
    loop::Loop loop;
    loop.run([](int port, const StopCase& c, testing::PrivatePulse& daemon, testing::EngineProcess& engine,
                std::vector<double>& waits, int& unanswered, int& answered_during, bool& ended, bool& greeted,
                double& busy_after, bool& busy_first, std::string& failure) -> loop::Task<void> {
      const std::string get = control::testing::get_request("/", {"Host: 127.0.0.1:" + std::to_string(port)});
      const std::string page = co_await control::testing::raw_http(port, get);
      const std::string token = page_token(page);
      if (token.empty()) {
        failure = "no control token in the page: " + page.substr(0, 200);
        co_return;
      }
      control::testing::Page panel;
      if (c.greeting) daemon.pause();
      co_await panel.open(port, token);
      if (!c.greeting) {
        // The greeting lists the devices: the server hangs only once it has,
        // and, for the route, once the route is live.
        (void)co_await panel.next_of("hello");
        if (!c.slot) {
          for (;;) {
            auto m = co_await panel.next_of("state");
            if (m["audio"]["router"] == "live") break;
          }
        }
        daemon.pause();
      }
      const double started_at = loop::monotonic();
      if (c.slot) {
        const nlohmann::json off{{"type", "set"}, {c.slot, "off"}};
        co_await panel.send(off);
        const nlohmann::json again{{"type", "set"}, {c.slot, c.slot == std::string("speak") ? "translate" : "understand"}};
        co_await panel.send(again);
      } else if (!c.greeting) {
        engine.signal(SIGINT);
      }
      // The page's messages are read beside the polls.
      auto reader = loop::spawn("zorvik-test-page", [](control::testing::Page& p, const StopCase& c, double started_at,
                                                       bool& ended, bool& greeted, double& busy_after,
                                                       bool& busy_first) -> loop::Task<void> {
        if (c.greeting) {
          (void)co_await p.next_of("hello");
          greeted = true;
          const nlohmann::json louder{{"type", "set"}, {"room_volume", 0.3}};
          co_await p.send(louder);
          for (;;) {
            auto m = co_await p.next_of("state");
            if (m["audio"]["room_volume"] == 0.3) break;
          }
          // The route's check lists the devices after the answer: the
          // polls go on through it.
          co_await loop::sleep(3.0);
          ended = true;
          co_return;
        }
        for (;;) {
          auto m = co_await p.next();
          if (m.value("type", "") == "log" && m.value("code", "") == "busy" && busy_after < 0) {
            busy_after = loop::monotonic() - started_at;
            busy_first = !ended;
          }
          if (m.value("type", "") != "state") continue;
          if (c.slot && m[c.slot]["mode"] == "off" && m[c.slot]["status"] == "off") ended = true;
          if (ended && busy_after >= 0) co_return;
        }
      }(panel, c, started_at, ended, greeted, busy_after, busy_first));
      // The wait on the server, as the page sees it: for the greeting, its
      // list of the devices.
      auto waiting = [&c, &ended, &greeted] { return c.greeting ? !greeted : !ended; };
      // A guard against a hang only: the stops give up within seconds.
      const double give_up = loop::monotonic() + 40.0;
      bool closed = false;  // the quit has closed the control server
      while (!reader.done() && !closed && loop::monotonic() < give_up) {
        const double asked = loop::monotonic();
        const bool sent_during = waiting();
        std::optional<std::string> answer;
        try {
          // A guard against a hang only: an answer takes milliseconds.
          auto head = loop::timeout(10.0, control::testing::raw_http_head(port, get));
          answer = co_await std::move(head);
        } catch (const loop::TimeoutError&) {
        } catch (const boost::system::system_error&) {
          closed = !c.slot;
        }
        if (closed) break;
        waits.push_back(loop::monotonic() - asked);
        if (!answer || control::testing::status_line(*answer) != "HTTP/1.1 200 OK") {
          ++unanswered;
        } else if (sent_during && waiting()) {
          ++answered_during;
        }
        co_await loop::sleep(0.1);
      }
      const bool page_closed = reader.done();
      reader.cancel();
      loop::Task<loop::Settled> ending = loop::settle(reader);
      (void)co_await std::move(ending);
      // At the quit the page's connection closes with the server.
      if (!c.slot && !c.greeting && (closed || page_closed)) ended = true;
      daemon.resume();
    }(port, c, daemon, engine, waits, unanswered, answered_during, ended, greeted, busy_after, busy_first,
      failure));
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(ended) << engine.output();
    EXPECT_EQ(unanswered, 0) << engine.output();
    if (c.slot || c.greeting) {
      EXPECT_GE(answered_during, 5) << "the control server answered only once the wait on the server had ended\n"
                                    << engine.output();
    }
    if (c.slot) {
      EXPECT_GE(busy_after, 0.0) << "the start behind the stop was not refused busy\n" << engine.output();
      EXPECT_TRUE(busy_first) << "the start was answered only after the stop had ended";
    }
    const double longest = waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end());
    std::printf("%s: %zu requests during it, %d answered before the wait ended, the longest answered in %.3f s; "
                "a start refused busy after %.3f s\n",
                c.name, waits.size(), answered_during, longest, busy_after);
    if (!route || c.greeting) engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(60s), 0) << engine.output();
    EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();
  }
}

// The listen slot switched on from the page once the server, having
// answered the start, has stopped answering: the slot ends in an error of
// its own kind that names the server (the look-ups and the open share one
// wait for it), and the engine goes on.
TEST(QuitStall, TheListenSlotOnAServerHungAfterItAnsweredEndsWithTheServersError) {
  HungStage st("After");
  ASSERT_TRUE(st.daemon.start()) << "the private PulseAudio daemon did not start";
  st.prepare(st.room_line("0.0"));
  testing::EngineProcess engine(st.tmp, {.args = {"run", "--speak", "off", "--listen", "off", "--no-overlay"},
                                         .api_base = st.accounts.base_url(),
                                         .exe = program_with_page(st.tmp),
                                         .env = {{"PULSE_SERVER", st.daemon.server()}, {"ZORVIK_QUIT_BOUND_S", "2"}}});
  const bool serving = testing::eventually([&] { return engine.out().find("kontrol paneli") != std::string::npos; }, 30s);
  ASSERT_TRUE(serving) << engine.output();
  const int port = st.control_port.port();
  std::string failure;
  std::vector<std::string> statuses;  // the listen slot's, in order, each once
  std::string detail;
  double took = -1.0;
  loop::Loop loop;
  loop.run([](int port, testing::PrivatePulse& daemon, std::string& failure, std::vector<std::string>& statuses,
              std::string& detail, double& took) -> loop::Task<void> {
    const std::string get = control::testing::get_request("/", {"Host: 127.0.0.1:" + std::to_string(port)});
    const std::string token = page_token(co_await control::testing::raw_http(port, get));
    if (token.empty()) {
      failure = "no control token in the page";
      co_return;
    }
    control::testing::Page panel;
    co_await panel.open(port, token);
    // The greeting lists the devices: the server has answered this run.
    (void)co_await panel.next_of("hello");
    daemon.pause();
    const double on_at = loop::monotonic();
    const nlohmann::json on{{"type", "set"}, {"listen", "understand"}};
    co_await panel.send(on);
    // A guard against a hang only: the slot's wait is seconds.
    auto reading = loop::timeout(120.0, [](control::testing::Page& p, std::vector<std::string>& statuses,
                                           std::string& detail) -> loop::Task<void> {
      for (;;) {
        auto m = co_await p.next_of("state");
        const std::string status = m["listen"].value("status", "");
        if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
        if (status == "error") {
          detail = m["listen"].value("detail", "");
          co_return;
        }
      }
    }(panel, statuses, detail));
    try {
      co_await std::move(reading);
    } catch (const loop::TimeoutError&) {
      failure = "the listen slot never ended on the hung server";
    }
    took = loop::monotonic() - on_at;
    daemon.resume();
  }(port, st.daemon, failure, statuses, detail, took));
  ::testing::Test::RecordProperty("on_to_error_seconds", std::to_string(took));
  ASSERT_EQ(failure, "") << engine.output();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "error");
  EXPECT_EQ(detail.rfind("DeviceError: PulseAudio sunucusuna ulasilamadi: ", 0), 0u) << detail;
  EXPECT_EQ(detail.find(": OK"), std::string::npos) << detail;
  const std::string out = engine.out();
  EXPECT_NE(out.find("DeviceError: PulseAudio sunucusuna ulasilamadi"), std::string::npos) << engine.output();
  for (const char* blamed : {"adinda bir", "is not connected", "aygiti bulunamadi"}) {
    EXPECT_EQ(out.find(blamed), std::string::npos) << blamed << "\n" << engine.output();
  }
  engine.signal(SIGINT);
  EXPECT_EQ(engine.wait(60s), 0) << engine.output();
  EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();
}

// The last line of `text` that is not empty.
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Ctrl+C while a start waits on a server hung from before the launch: 1 s
// in, the start's checks wait for the server's connection; a second after
// the control server is up, the speak slot's open waits for its answer.
// Either way the program ends with 0 and the log's exit record, and the
// slot's wait is not sat out: the program has ended before that wait
// (SERVER_ANSWER_WAIT_S, 12 s, from the open, which begins after the mark)
// ended by itself, the server hanging throughout. A wait that ran out says
// so in the slot's error line ("DeviceError: PulseAudio sunucusuna
// ulasilamadi"), before the exit record: neither the output nor the log
// has that line, and the exit record is the log's last.
struct CtrlCCase {
  const char* name;
  const char* mark;  // a line of the output the delay counts from; null: the launch
  std::chrono::milliseconds delay;
};

TEST(QuitStall, CtrlCDuringAStartOnAHungServerEndsItAtOnceWithZeroAndTheExitRecord) {
  const CtrlCCase cases[] = {{"during the checks", nullptr, 1000ms},
                             {"during the slot's wait", "kontrol paneli", 1000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HungStage st("Quit");
    ASSERT_TRUE(st.daemon.start()) << "the private PulseAudio daemon did not start";
    st.prepare(st.room_line("0.0"));
    st.daemon.pause();
    auto marked = std::chrono::steady_clock::now();
    testing::EngineProcess engine(st.tmp, {.args = {"run", "--speak", "translate", "--listen", "off", "--no-overlay"},
                                           .api_base = st.accounts.base_url(),
                                           .env = {{"PULSE_SERVER", st.daemon.server()}, {"ZORVIK_QUIT_BOUND_S", "2"}},
                                           .unset = {testing::ALSA_CONFIG_VARIABLE}});
    if (c.mark) {
      const bool seen = testing::eventually([&] { return engine.out().find(c.mark) != std::string::npos; }, 60s);
      ASSERT_TRUE(seen) << engine.output();
      marked = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(c.delay);
    engine.signal(SIGINT);
    // A guard against a hang only.
    const int code = engine.wait(60s);
    const double ended_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - marked).count();
    st.daemon.resume();
    ::testing::Test::RecordProperty(std::string("ended_after_seconds_") + (c.mark ? "slot" : "checks"),
                                    std::to_string(ended_after));
    EXPECT_EQ(code, 0) << engine.output();
    const std::string log = st.tmp.read("data/logs/app.log");
    const std::string last = last_line(log);
    EXPECT_TRUE(last.size() >= 6 && last.compare(last.size() - 6, 6, "exit 0") == 0) << last << "\n" << log;
    // The hung server is the slow peer on purpose: had the slot's wait for
    // it run out, its error would stand before the exit record.
    for (const std::string& text : {engine.out(), log}) {
      EXPECT_EQ(text.find("DeviceError"), std::string::npos) << "the slot's wait was sat out\n" << text;
    }
    EXPECT_FALSE(sanitizer_report(engine.err())) << engine.err();
  }
}

}  // namespace
}  // namespace zorvik
