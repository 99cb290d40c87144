// The wire test end to end on the test audio server: the program measures a
// private cable with its own recorder and sender processes. The cables'
// names appear only in the configuration file, so a measurement on them
// shows that the workers took the devices the parent handed over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/private_pulse.h"
#include "support/pulse.h"
#include "support/reference_sound.h"
#include "support/temp_dir.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/passthrough.h"
#include "zorvik/cli/wiretest.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/process.h"

namespace zorvik::cli {
namespace {

namespace t = zorvik::testing;
using namespace std::chrono_literals;

// Which program a case runs. The cases that judge the sound on the cable
// run the program as its users run it when the environment names one
// (ZORVIK_SOUND_PROGRAM: scripts/test builds it in Release): this build's
// sanitizers slow its workers down so that on a busy machine they lose
// sound the program itself does not. The cases that judge no sound (the
// refusals, the workers' errors) run this build's own program, sanitizers
// and all, and so does one measurement (TheBuildsOwnWorkersMeasureTheCable).
enum class Program { sound, build };

std::string program_path(Program program) {
  if (program == Program::sound) {
    if (const char* release = std::getenv("ZORVIK_SOUND_PROGRAM"); release != nullptr && *release != '\0') {
      return release;
    }
  }
  return std::string(ZORVIK_BINARY_DIR) + "/bin/murvane";
}

std::vector<std::string> murvane_argv(std::vector<std::string> args, Program program) {
  std::vector<std::string> argv{program_path(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

platform::SpawnOptions murvane_options(const t::TempDir& tmp) {
  platform::SpawnOptions o;
  o.env.emplace_back("ZORVIK_DATA_DIR", (tmp / "data").string());
  return o;
}

platform::Collected murvane(const t::TempDir& tmp, std::vector<std::string> args, Program program) {
  std::string error;
  auto child = platform::spawn_piped(murvane_argv(std::move(args), program), murvane_options(tmp), &error);
  EXPECT_TRUE(child) << error;
  if (!child) return {};
  // A hang guard only: a run takes the tone's seconds plus about six.
  return platform::collect(*child, {.limit_s = 120});
}

// A /proc file whole; empty when the process went away meanwhile (a read of
// a vanished process's file fails, which the stream classes would throw on).
std::string read_all(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The child of `parent` whose command line holds "_wire" and `role`, or -1.
pid_t find_worker(pid_t parent, const std::string& role) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent pid is the fourth field of stat, after the parenthesised name.
    const std::string stat = read_all(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    const std::string cmdline = read_all(entry.path() / "cmdline");
    const std::string words = std::string("\0_wire\0", 7) + role + std::string(1, '\0');
    if (cmdline.find(words) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

pid_t find_sender(pid_t parent) { return find_worker(parent, "send"); }

// Runs the program and, once its sender worker runs, `on_sender` with the
// sender's pid (on a second thread, while this one collects the output).
platform::Collected murvane_with_sender(const t::TempDir& tmp, std::vector<std::string> args,
                                        const std::function<void(pid_t)>& on_sender, bool* saw_sender) {
  std::string error;
  auto child = platform::spawn_piped(murvane_argv(std::move(args), Program::sound), murvane_options(tmp), &error);
  EXPECT_TRUE(child) << error;
  if (!child) return {};
  std::atomic<bool> done{false};
  std::atomic<bool> found{false};
  const pid_t parent = child->pid;
  std::thread watcher([&] {
    while (!done.load()) {
      const pid_t sender = find_sender(parent);
      if (sender > 0) {
        found = true;
        on_sender(sender);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = platform::collect(*child, {.limit_s = 120});
  done = true;
  watcher.join();
  *saw_sender = found.load();
  return r;
}

// The first number after `label_regex` and a colon, or NaN.
double figure(const std::string& out, const std::string& label_regex) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(label_regex + R"(\s*:\s*([-+0-9.]+))"))) return std::nan("");
  return std::stod(m[1]);
}

// The number that `pattern`'s one group captures, or NaN.
double captured(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return std::nan("");
  return std::stod(m[1]);
}

std::string pactl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("pactl " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// Listens to a recording device and waits until a block's peak passes
// `level` (at most `limit_s`); whether it did.
bool wait_for_sound(const std::string& device, float level, double limit_s) {
  const auto index = audio::resolve_soft(audio::DeviceSpec(device), "input").index;
  std::atomic<float> peak{0.0f};
  platform::StreamParams p;
  p.direction = platform::StreamDirection::input;
  p.device = index;
  p.channels = 1;
  p.sample_rate = 48000;
  p.callback = [&](const float* in, float*, std::size_t frames, const platform::StreamTime&, platform::StreamFlags) {
    float top = 0.0f;
    for (std::size_t i = 0; in != nullptr && i < frames; ++i) top = std::max(top, std::abs(in[i]));
    if (top > peak.load()) peak.store(top);
    return platform::CallbackResult::continue_stream;
  };
  auto stream = platform::audio_host()->open_stream(std::move(p));
  stream->start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (peak.load() <= level && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  stream->stop();
  stream->close();
  return peak.load() > level;
}

// The program's log in `tmp`'s data folder, whole (empty while there is none).
std::string program_log(const t::TempDir& tmp) { return read_all(tmp / "data" / "logs" / "cli.log"); }

// The sum of every "`key`=N" in `text`.
long counted(const std::string& text, const std::string& key) {
  long sum = 0;
  const std::regex re(key + "=([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    sum += std::stol((*it)[1]);
  }
  return sum;
}

// A measurement and how many runs it took, with the workers' own reports
// of the run judged. When no run could be judged (`judged` false), the case
// ends by ZORVIK_REQUIRE_JUDGED.
struct Measured {
  platform::Collected r;
  std::string workers;
  int runs = 0;
  bool judged = false;
  bool machine_held = true;
  std::string unjudged;
  // What broke in the runs measured again.
  std::string breaks;
};

// The sound the sender's output stream keeps in the server's hands: the
// pass-through asks for the cable's low output latency, a block at least.
// A hold of the program shorter than that costs the tone nothing; a longer
// one of the machine's may.
std::chrono::microseconds sender_buffer() {
  auto host = platform::audio_host();
  const auto index = audio::resolve_soft(audio::DeviceSpec("WireCable"), "output").index;
  const auto info = host->device(index ? *index : host->default_output_device());
  const double seconds = std::max(audio::BLOCK_MS / 1000.0, info ? info->default_low_output_latency : 0.0);
  return std::chrono::microseconds(std::llround(seconds * 1e6));
}

// A loaded machine, or the server itself, can cost sound that no fault of
// ours made; it then costs the test's own reference sound beside the
// program's too, or holds the strain probe up for longer than the sender's
// buffer, and such a run says nothing and is measured again. A run whose
// reference stayed whole beside a punctual probe is judged whatever the
// workers' streams reported, so a gap of ours fails the case on the run it
// came in, even when it comes only sometimes. The workers' reports come
// from the program's log.
Measured measured(const t::TempDir& tmp, const std::function<platform::Collected(t::ReferenceSound&)>& run) {
  const auto m = t::measure_beside_reference([&](t::ReferenceSound& reference) {
    Measured one;
    const std::size_t logged = program_log(tmp).size();
    one.r = run(reference);
    const std::string log = program_log(tmp);
    one.workers = log.size() > logged ? log.substr(logged) : std::string();
    EXPECT_NE(one.workers.find("wire test workers:"), std::string::npos) << "no workers' report in the log\n" << log;
    return one;
  }, sender_buffer());
  Measured out = m.value;
  out.runs = m.runs;
  out.judged = m.judged;
  out.machine_held = m.machine_held;
  out.unjudged = m.unjudged;
  out.breaks = m.reference_breaks;
  if (counted(out.workers, "stream_underflows") + counted(out.workers, "stream_overflows") > 0) {
    std::cerr << "the workers' streams dropped sound beside a whole reference:\n" << out.workers;
  }
  return out;
}

struct Wire {
  t::TempDir tmp;
  t::TempCable cable{"zw_wire", "WireCable", "zw_wire_out", "WireCable Out"};
  t::TempCable mic{"zw_mic", "Feed of the test microphone", "zw_mic_out", "WireMic"};
  std::string config;
  explicit Wire(const std::string& output = "WireCable") {
    config = tmp.write("config.yaml",
                       "audio:\n  output_device: \"" + output + "\"\n  input_device: \"WireMic\"\n"
                       "  room_device: null\n")
                 .string();
  }
  std::vector<std::string> wiretest(const std::string& seconds = "6") const {
    return {"--config", config, "wiretest", "--seconds", seconds};
  }
};

// At the shortest length people try and at the default: the tone's own ends
// bound the measurement, so a clean private cable measures clean at every
// length. A run is measured again only when the reference beside it broke.
TEST(WireTestPulse, AClearCableMeasuresCleanOnTheConfiguredCable) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  for (const char* seconds : {"3", ""}) {
    SCOPED_TRACE(*seconds ? seconds : "default");
    std::vector<std::string> args = w.wiretest(seconds);
    if (!*seconds) args.resize(args.size() - 2);
    const auto m = measured(w.tmp, [&](t::ReferenceSound&) { return murvane(w.tmp, args, Program::sound); });
    ZORVIK_REQUIRE_JUDGED(m);
    const auto& r = m.r;
    // The tone's level on the cable: the workers played and recorded the
    // configured cable, not the defaults. A digital loop loses, adds and
    // shifts nothing.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("TEMIZ - kaybolan ses %0.00"), std::string::npos) << r.out;
    // The table names both ends the workers opened, by their own names.
    EXPECT_NE(r.out.find("  kablo: WireCable\n  calan uc   : WireCable [PulseAudio] @ 48000 Hz\n"
                         "  kaydeden uc: WireCable Out [PulseAudio] @ 48000 Hz\n"),
              std::string::npos)
        << r.out;
    EXPECT_NEAR(figure(r.out, "seviye"), -12.04, 0.2) << r.out;
    // The short run's second and a half holds the server's rate adaptation
    // at its start; the clean verdict's own bound holds there.
    EXPECT_GE(figure(r.out, "SNR"), *seconds ? 55.0 : 60.0) << r.out;
    EXPECT_EQ(figure(r.out, "kesinti"), 0.0) << r.out;
    EXPECT_EQ(figure(r.out, "faz sicramasi"), 0.0) << r.out;
    EXPECT_LE(std::abs(figure(r.out, "saat kaymasi")), *seconds ? 20.0 : 5.0) << r.out;
  }
}

TEST(WireTestPulse, AQuieterCableShowsItsLevelError) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  pactl("set-source-volume zw_wire_out 0.5");
  // The server keeps volumes in its own steps: the level is judged against
  // the volume it reports, not the one asked for.
  const std::string shown = pactl("get-source-volume zw_wire_out");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown, m, std::regex(R"(/\s*(-[0-9.]+) dB)"))) << shown;
  const double volume_db = std::stod(m[1]);
  ASSERT_NEAR(volume_db, -6.0, 0.1) << shown;
  const auto quieter =
      measured(w.tmp, [&](t::ReferenceSound&) { return murvane(w.tmp, w.wiretest(), Program::sound); });
  ZORVIK_REQUIRE_JUDGED(quieter);
  const auto& r = quieter.r;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NEAR(captured(r.out, R"(\(sapma ([-+0-9.]+) dB\))"), volume_db, 0.3) << r.out;
}

TEST(WireTestPulse, AnotherStreamBeforeTheToneMakesTheCableBusy) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  // Other sound on the cable from before the start until the sender runs,
  // which is after the background reading.
  bool saw = false;
  const auto m = measured(w.tmp, [&](t::ReferenceSound&) {
    std::optional<t::PulsePlayer> other;
    other.emplace("zw_wire", t::sine(440.0, 30.0, 48000, 0.1), 48000);
    // The program's background reading must hear it: it starts once the
    // other sound is on the cable.
    EXPECT_TRUE(wait_for_sound("WireCable Out", 0.05f, 30.0)) << "the other stream never reached the cable";
    return murvane_with_sender(w.tmp, w.wiretest(), [&](pid_t) { other.reset(); }, &saw);
  });
  ZORVIK_REQUIRE_JUDGED(m);
  const auto& r = m.r;
  ASSERT_TRUE(saw);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("SUREKLILIK TEMIZ - kesinti yok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Ama kabloda baska ses de vardi (olcumden once -"), std::string::npos) << r.out;
}

TEST(WireTestPulse, AStoppedSenderLeavesAGap) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  bool saw = false;
  // The stop must land well inside the stretch the analysis keeps, past its
  // trimmed first second: it comes two seconds after the tone is heard on
  // the cable, whenever the sender got that far.
  std::atomic<bool> heard{false};
  const auto r = murvane_with_sender(
      w.tmp, w.wiretest("8"),
      [&](pid_t sender) {
        heard = wait_for_sound("WireCable Out", 0.1f, 30.0);
        std::this_thread::sleep_for(2s);
        ::kill(sender, SIGSTOP);
        std::this_thread::sleep_for(700ms);
        ::kill(sender, SIGCONT);
      },
      &saw);
  ASSERT_TRUE(saw);
  ASSERT_TRUE(heard.load());
  EXPECT_GE(figure(r.out, "kesinti"), 1.0) << r.out << r.err;
  EXPECT_GE(captured(r.out, R"(olay / ([0-9]+) ms)"), 500.0) << r.out;
  EXPECT_EQ(r.out.find("TEMIZ"), std::string::npos) << r.out;
  // The sender's stream reported the silence the server played meanwhile.
  EXPECT_GE(counted(program_log(w.tmp), "stream_underflows"), 1) << program_log(w.tmp);
}

// A gap of ours that comes only sometimes: the sender held up for 60 ms
// once, in the first run whose reference stayed whole and in no other. That
// run is the one judged, and it is no clean measurement, though the
// sender's stream reported the drop and a run after it would measure clean.
TEST(WireTestPulse, AGapOfOursInOneRunOfSeveralIsJudged) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  bool judged = false;
  bool held = false;
  const auto m = measured(w.tmp, [&](t::ReferenceSound& reference) {
    if (judged) return murvane(w.tmp, w.wiretest("4"), Program::sound);
    bool saw = false;
    std::atomic<bool> hold_done{false};
    auto r = murvane_with_sender(
        w.tmp, w.wiretest("4"),
        [&](pid_t sender) {
          // Past the analysis's trimmed first second, whenever the sender
          // got that far.
          if (!wait_for_sound("WireCable Out", 0.1f, 30.0)) return;
          std::this_thread::sleep_for(2s);
          ::kill(sender, SIGSTOP);
          std::this_thread::sleep_for(60ms);
          ::kill(sender, SIGCONT);
          hold_done = true;
        },
        &saw);
    held = saw && hold_done.load();
    judged = held && reference.finish().empty();
    return r;
  });
  ZORVIK_REQUIRE_JUDGED(m);
  ASSERT_TRUE(held);
  ASSERT_TRUE(judged);
  EXPECT_EQ(m.r.out.find("TEMIZ - kaybolan ses"), std::string::npos) << "the held-up run measured clean\n" << m.r.out;
  EXPECT_GE(figure(m.r.out, "kesinti"), 1.0) << m.r.out;
  // The drop the sender's stream reported did not buy it another run.
  EXPECT_GE(counted(m.workers, "stream_underflows"), 1) << m.workers;
}

// A gap in the test's own reference alone (its player held up, the program
// untouched): that run says nothing and is measured again, and the next one
// measures the clean cable clean.
TEST(WireTestPulse, AGapInTheReferenceAloneIsMeasuredAgain) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  int runs = 0;
  const auto m = measured(w.tmp, [&](t::ReferenceSound& reference) {
    if (++runs > 1) return murvane(w.tmp, w.wiretest("3"), Program::sound);
    std::thread holder([&] {
      if (wait_for_sound("WireCable Out", 0.1f, 30.0)) reference.hold_player(300ms);
    });
    auto r = murvane(w.tmp, w.wiretest("3"), Program::sound);
    holder.join();
    return r;
  });
  ZORVIK_REQUIRE_JUDGED(m);
  // The held run was measured again; a later run's reference may break on
  // its own on a busy machine and be measured again too, so the judged run
  // is the second or a later one.
  EXPECT_GE(m.runs, 2);
  EXPECT_EQ(m.r.code, 0) << m.r.out << m.r.err;
  EXPECT_NE(m.r.out.find("TEMIZ - kaybolan ses %0.00"), std::string::npos) << m.r.out;
}

// A machine that held every ordinary process up at once, the program's
// sender with it (stopped for 300 ms) and the strain probe beside it, while
// the test's reference played on in its real-time class: that run's gap is
// the machine's and says nothing of the program, so it is measured again,
// never judged, and the next run measures the clean cable clean.
TEST(WireTestPulse, ARunWhoseProbeWasHeldUpIsMeasuredAgain) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  ASSERT_LT(sender_buffer(), 300ms);
  int runs = 0;
  bool held = false;
  const auto m = measured(w.tmp, [&](t::ReferenceSound& reference) {
    if (++runs > 1) return murvane(w.tmp, w.wiretest("4"), Program::sound);
    bool saw = false;
    std::atomic<bool> hold_done{false};
    auto r = murvane_with_sender(
        w.tmp, w.wiretest("4"),
        [&](pid_t sender) {
          // Past the analysis's trimmed first second, whenever the sender
          // got that far.
          if (!wait_for_sound("WireCable Out", 0.1f, 30.0)) return;
          std::this_thread::sleep_for(2s);
          ::kill(sender, SIGSTOP);
          reference.probe().hold(300ms);
          ::kill(sender, SIGCONT);
          hold_done = true;
        },
        &saw);
    held = saw && hold_done.load();
    return r;
  });
  ASSERT_TRUE(held) << "the first run was never held up";
  ZORVIK_REQUIRE_JUDGED(m);
  EXPECT_GE(m.runs, 2) << "the held-up run was judged\n" << m.r.out;
  EXPECT_NE(m.breaks.find("a thread at a user's priority was held up to"), std::string::npos) << m.breaks;
  EXPECT_EQ(m.r.code, 0) << m.r.out << m.r.err;
  EXPECT_NE(m.r.out.find("TEMIZ - kaybolan ses %0.00"), std::string::npos) << m.r.out;
}

// This build's own program, sanitizers and all, through a whole
// measurement: the cases above measure with the program as users run it,
// and this one is there for the faults only the sanitizers show (a worker
// or the parent that they stop makes a failed measurement or a report on
// standard error). The sound itself is not judged here: under the
// sanitizers the workers may fall behind on a busy machine.
TEST(WireTestPulse, TheBuildsOwnWorkersMeasureTheCable) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  const auto r = murvane(w.tmp, w.wiretest("3"), Program::build);
  EXPECT_EQ(r.out.find("Olcum basarisiz."), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(" - kaybolan ses %"), std::string::npos) << r.out;
  // The tone on the configured cable (the median block's level: a stretch
  // lost here and there does not move it).
  EXPECT_NEAR(figure(r.out, "seviye"), -12.04, 1.0) << r.out;
  EXPECT_NE(program_log(w.tmp).find("wire test workers:"), std::string::npos) << program_log(w.tmp);
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
  }
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Whether process `pid` (not a child of ours) has ended, waiting for it at
// most `guard`: a hang guard, far below the length of the tone it plays.
bool ends_within(pid_t pid, std::chrono::seconds guard) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(guard).count())) == 1;
  ::close(fd);
  return ended;
}

// Whether the server has a playback stream of process `pid`.
bool plays(pid_t pid) {
  return pactl("list sink-inputs").find("application.process.id = \"" + std::to_string(pid) + "\"") !=
         std::string::npos;
}

// A signal to the program alone (a launcher's stop, `kill PID`, a closed
// terminal that signals only its leader) ends its workers first, and the
// program ends after them; a SIGKILL, which it cannot see, reaches them
// from the kernel. Either way no worker runs on after the program and no
// stream of theirs plays on into the cable, with a minute of tone left.
TEST(WireTestPulse, TheWorkersEndWithTheProgramHoweverItEnds) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(::strsignal(sig));
    std::string error;
    auto child = platform::spawn_piped(murvane_argv(w.wiretest("60"), Program::build), murvane_options(w.tmp), &error);
    ASSERT_TRUE(child) << error;
    pid_t sender = -1;
    pid_t recorder = -1;
    for (int i = 0; i < 6000 && sender < 0; ++i) {
      std::this_thread::sleep_for(10ms);
      sender = find_worker(child->pid, "send");
    }
    recorder = find_worker(child->pid, "record");
    ASSERT_GT(sender, 0) << "no sender started";
    ASSERT_GT(recorder, 0) << "no recorder beside the sender";
    // The tone is on the cable: the sender plays.
    ASSERT_TRUE(wait_for_sound("WireCable Out", 0.1f, 30.0));
    ASSERT_TRUE(plays(sender)) << pactl("list sink-inputs");
    ::kill(child->pid, sig);
    const auto r = platform::collect(*child, {.limit_s = 60});
    EXPECT_EQ(r.code, 128 + sig) << r.out << r.err;
    EXPECT_FALSE(r.killed);
    if (sig != SIGKILL) {
      // Ended and reaped before the program itself ended.
      EXPECT_TRUE(process_gone(sender)) << "the sender outlived the program";
      EXPECT_TRUE(process_gone(recorder)) << "the recorder outlived the program";
    } else {
      EXPECT_TRUE(ends_within(sender, 20s)) << "the sender plays on after the program was killed";
      EXPECT_TRUE(ends_within(recorder, 20s)) << "the recorder runs on after the program was killed";
    }
    // The server drops a stream once its client's connection is gone.
    bool silent = !plays(sender);
    for (int i = 0; i < 400 && !silent; ++i) {
      std::this_thread::sleep_for(50ms);
      silent = !plays(sender);
    }
    EXPECT_TRUE(silent) << pactl("list sink-inputs");
    if (sig != SIGKILL) {
      EXPECT_NE(program_log(w.tmp).find("wire test stopped by signal " + std::to_string(sig)), std::string::npos);
    }
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
    }
  }
}

TEST(WireTestPulse, AKilledSenderFailsTheMeasurement) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  bool saw = false;
  const auto r = murvane_with_sender(
      w.tmp, w.wiretest(),
      [](pid_t sender) {
        // Killed while its tone plays on the cable.
        wait_for_sound("WireCable Out", 0.1f, 30.0);
        ::kill(sender, SIGKILL);
      },
      &saw);
  ASSERT_TRUE(saw);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Olcum basarisiz."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("seviye"), std::string::npos) << r.out;
}

// What a refused measurement shows: the reason and the cable help, no
// verdict, no table, no worker started (the workers' report is missing
// from the log).
void expect_refused(const platform::Collected& r, const t::TempDir& tmp, const std::string& why) {
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Kablo olculemedi: " + why + ".\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Sanal ses kablosu bulunamadi."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("murvane prereq cable"), std::string::npos) << r.out;
  // The help once: the audio set-up leaves it to the refusal.
  EXPECT_EQ(r.out.find("Sanal ses kablosu bulunamadi.", r.out.find("Sanal ses kablosu bulunamadi.") + 1),
            std::string::npos)
      << r.out;
  for (const char* verdict : {"TEMIZ", "BOZUK", "SINIRDA", "KESINTI YOK", "seviye", "kablo: ", "Olcum basarisiz",
                              "Kayit alinamadi", "Kablodan hic sinyal"}) {
    EXPECT_EQ(r.out.find(verdict), std::string::npos) << verdict << "\n" << r.out;
  }
  EXPECT_EQ(program_log(tmp).find("wire test workers:"), std::string::npos) << program_log(tmp);
}

// A playback device with no recording side of its own is only one side of
// a cable: the default recording device (the silent standard cable's
// other end here) is never measured in its place.
TEST(WireTestPulse, ASinkWithoutRecordingSideIsRefusedWithTheCableHelp) {
  ASSERT_TRUE(t::pulse_available());
  ASSERT_EQ(pactl("get-default-source"), "vbcable_out\n");
  Wire w("WireSinkOnly");
  t::TempSink sink("zw_sink_only", "WireSinkOnly");
  ASSERT_TRUE(sink.ok() && w.mic.ok());
  const auto r = murvane(w.tmp, w.wiretest(), Program::build);
  expect_refused(r, w.tmp, "WireSinkOnly aygitinin kayit tarafi (kablonun obur ucu) yok");
}

// On a sound server of its own: no cable at all, then each side of the
// standard cable alone. The settings are the shipped ones ("CABLE Input"),
// and the server's defaults (the speakers, a microphone) are there to be
// taken by mistake.
TEST(WireTestPulse, WithNoCableOrOneSideOfItNothingIsMeasured) {
  const std::string speakers =
      "load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers";
  const std::string mic =
      "load-module module-null-sink sink_name=micfeed rate=48000 sink_properties=device.description=MicFeed";
  const std::string mic_out =
      "load-module module-remap-source master=micfeed.monitor source_name=mic "
      "source_properties=device.description=Microphone";
  const std::string cable_in =
      "load-module module-null-sink sink_name=vbcable rate=48000 "
      "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'";
  // The cable's recording side alone: fed by the speakers, as a driver
  // left half installed.
  const std::string cable_out_alone =
      "load-module module-remap-source master=speakers.monitor source_name=vbcable_out "
      "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"no cable", {speakers, mic, mic_out}, "'CABLE Input' adinda bir cikis aygiti yok"},
      {"only the recording side",
       {speakers, mic, mic_out, cable_out_alone},
       "'CABLE Input' adinda bir cikis aygiti yok"},
      {"only the playback side",
       {speakers, mic, mic_out, cable_in},
       "CABLE Input (VB-Audio Virtual Cable) aygitinin kayit tarafi (kablonun obur ucu) yok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script = c.script;
    script.push_back("set-default-sink speakers");
    script.push_back("set-default-source mic");
    t::PrivatePulse pulse(script);
    ASSERT_TRUE(pulse.start());
    t::TempDir tmp;
    const std::string config = tmp.write("config.yaml", "audio:\n  output_device: \"CABLE Input\"\n").string();
    platform::SpawnOptions o = murvane_options(tmp);
    o.env.emplace_back("PULSE_SERVER", pulse.server());
    std::string error;
    auto child = platform::spawn_piped(
        murvane_argv({"--config", config, "wiretest", "--seconds", "3"}, Program::build), o, &error);
    ASSERT_TRUE(child) << error;
    const auto r = platform::collect(*child, {.limit_s = 60});
    expect_refused(r, tmp, c.why);
  }
}

// A device index the parent hands over that is no int is refused, never
// wrapped onto another device (4294967297 would be device 1).
TEST(WireTestPulse, ADeviceIndexOutsideIntIsRefused) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  for (const char* devices : {R"({"output_device": 4294967297})", R"({"output_device": -2147483649})",
                              R"({"input_device": 18446744073709551615})"}) {
    platform::SpawnOptions o = murvane_options(w.tmp);
    o.env.emplace_back(std::string(WIRE_DEVICES_ENV), devices);
    std::string error;
    const auto argv = murvane_argv({"--config", w.config, "_wire", "record", "1.0"}, Program::build);
    auto child = platform::spawn_piped(argv, o, &error);
    ASSERT_TRUE(child) << error;
    const auto r = platform::collect(*child, {.limit_s = 60});
    EXPECT_EQ(r.code, 1) << devices << r.err;
    EXPECT_NE(r.err.find("device index out of range"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rate="), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(WireTestPulse, TheRecorderAloneAndBadDurations) {
  ASSERT_TRUE(t::pulse_available());
  Wire w;
  const auto rec = murvane(w.tmp, {"--config", w.config, "_wire", "record", "1.0", "ignored"}, Program::build);
  EXPECT_EQ(rec.code, 0) << rec.err;
  // Its one line on standard error; its counters are in its log.
  EXPECT_EQ(rec.err, "rate=48000\n");
  const double rate = 48000.0;
  EXPECT_NE(program_log(w.tmp).find("kaydedici: bloklar="), std::string::npos) << program_log(w.tmp);
  // One second of samples, counted from the first block. An idle cable of
  // the test server hands over its first block with what it rendered ahead
  // (about a tenth of a second), so a little more may come.
  EXPECT_EQ(rec.out.size() % 4, 0u);
  const double frames = static_cast<double>(rec.out.size() / 4);
  EXPECT_GE(frames, 0.95 * rate) << frames;
  EXPECT_LE(frames, 1.25 * rate) << frames;
  // The sender prints nothing; its counters are in its log too.
  ASSERT_TRUE(w.cable.ok() && w.mic.ok());
  const auto send = murvane(w.tmp, {"--config", w.config, "_wire", "send", "0.5"}, Program::build);
  EXPECT_EQ(send.code, 0) << send.err;
  EXPECT_EQ(send.err, "");
  EXPECT_TRUE(send.out.empty()) << send.out;
  EXPECT_NE(program_log(w.tmp).find("verici: bloklar="), std::string::npos) << program_log(w.tmp);
  for (std::vector<std::string> args : {std::vector<std::string>{"_wire", "send"}, {"_wire", "send", "abc"},
                                        {"_wire", "record", "abc"}}) {
    args.insert(args.begin(), {"--config", w.config});
    const auto r = murvane(w.tmp, args, Program::build);
    EXPECT_EQ(r.code, 1) << args.back() << r.err;
    EXPECT_EQ(r.err.find("rate="), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
}  // namespace zorvik::cli
