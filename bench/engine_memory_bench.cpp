// The engine as users run it, measured from outside: `murvane run` (the
// program of this build tree) with its slots live through the relay of the
// fake account service to the fake live server, spoken words flowing from
// cables on a sound server of the benchmark's own and the server's replies
// played. At the end of its window each case reads the process's resident
// memory, its heap (the main heap and malloc's other arenas), its anonymous
// memory, the jitter rings' resident share, and how much of that is ONNX
// Runtime (its library, and the speech model's image that its sessions
// read) and sound libraries.
//
// - OneSlotLive: the speak slot, ten seconds, short replies. Target 60 MB.
// - SpeakSlotMinute: the speak slot, a minute of speech and replies of a
//   few seconds each. Target 50 MB.
// - BothSlotsMinute: the speak slot and the listen slot (understand, the
//   room's speech through a loopback of its own), a minute. Target 60 MB.
//
// The largest mappings go to stderr, one line each, for finding what grew;
// ZORVIK_BENCH_OUT=1 adds the engine's own output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_account/fake_account_server.h"
#include "fake_live/fake_live_server.h"
#include "support/private_pulse.h"
#include "support/pulse.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "zorvik/account/service.h"
#include "zorvik/audio/jitter.h"
#include "zorvik/audio/playback.h"
#include "zorvik/loop/loop.h"

namespace {

using namespace zorvik;
using namespace std::chrono_literals;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One mapping of /proc/PID/smaps.
struct Vma {
  std::uintptr_t start = 0, end = 0;
  std::string perms, offset, name;  // name: "[anon]" for unnamed ones
  long rss_kb = 0;
  std::uintptr_t bytes() const { return end - start; }
};

std::vector<Vma> mappings_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Vma> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const bool header = std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ');
    if (header) {
      std::istringstream fields(line);
      std::string range, dev, inode;
      Vma v;
      fields >> range >> v.perms >> v.offset >> dev >> inode;
      std::getline(fields, v.name);
      v.name.erase(0, v.name.find_first_not_of(' '));
      if (v.name.empty()) v.name = "[anon]";
      const auto dash = range.find('-');
      v.start = std::stoull(range.substr(0, dash), nullptr, 16);
      v.end = std::stoull(range.substr(dash + 1), nullptr, 16);
      out.push_back(std::move(v));
    } else if (line.rfind("Rss:", 0) == 0 && !out.empty()) {
      out.back().rss_kb = std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return out;
}

long rollup(pid_t pid, const std::string& key) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// The whole pages of a speaker sink's ring at `rate`: each ring is a
// mapping of its own of exactly this size.
std::uintptr_t ring_bytes(int rate) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto floats = static_cast<std::uintptr_t>(audio::JitterBuffer::frames_for(rate, audio::BUFFER_MS) + 1);
  return (floats * sizeof(float) + page - 1) / page * page;
}

// What the figures of one process add up to.
struct Reading {
  long rss = 0, anon = 0, heap = 0, arenas = 0, arena_count = 0, onnx = 0, vad_model = 0, sound = 0, rings = 0,
       ring_count = 0;
  std::size_t names = 0;
};

Reading read_process(pid_t pid) {
  Reading r;
  r.rss = rollup(pid, "Rss");
  r.anon = rollup(pid, "Anonymous");
  const std::vector<Vma> vmas = mappings_of(pid);
  const std::uintptr_t rings[] = {ring_bytes(44100), ring_bytes(48000)};
  constexpr std::uintptr_t ARENA = 64u << 20;  // malloc's arenas: 64 MB reserved, aligned
  std::map<std::string, long> by_name;
  for (std::size_t i = 0; i < vmas.size(); ++i) {
    const Vma& v = vmas[i];
    std::string key = v.name;
    if (std::getenv("ZORVIK_BENCH_SEGMENTS")) key += " " + v.perms + " " + v.offset;
    by_name[key] += v.rss_kb;
    if (v.name == "[heap]") r.heap += v.rss_kb;
    if (v.name.find("onnxruntime") != std::string::npos) r.onnx += v.rss_kb;
    if (v.name.find("zorvik-vad-model") != std::string::npos) r.vad_model += v.rss_kb;
    if (v.name.find("libasound") != std::string::npos || v.name.find("alsa-lib") != std::string::npos ||
        v.name.find("libjack") != std::string::npos || v.name.find("libportaudio") != std::string::npos)
      r.sound += v.rss_kb;
    if (v.name != "[anon]" || v.perms != "rw-p") continue;
    if (std::find(std::begin(rings), std::end(rings), v.bytes()) != std::end(rings)) {
      r.rings += v.rss_kb;
      ++r.ring_count;
    } else if (v.start % ARENA == 0 && i + 1 < vmas.size() && vmas[i + 1].start == v.end &&
               vmas[i + 1].perms == "---p" && vmas[i + 1].end - v.start == ARENA) {
      r.arenas += v.rss_kb;
      ++r.arena_count;
    }
  }
  r.names = by_name.size();
  std::vector<std::pair<long, std::string>> largest;
  for (const auto& [name, kb] : by_name) largest.emplace_back(kb, name);
  std::sort(largest.rbegin(), largest.rend());
  // ZORVIK_BENCH_ALL_MAPPINGS=1 lists every mapping, not only the largest.
  const std::size_t shown = std::getenv("ZORVIK_BENCH_ALL_MAPPINGS") ? largest.size() : 15;
  for (std::size_t i = 0; i < largest.size() && i < shown; ++i) {
    std::fprintf(stderr, "%8ld kB  %s\n", largest[i].first, largest[i].second.c_str());
  }
  std::fprintf(stderr, "%zu mappings by name\n", by_name.size());
  return r;
}

loop::Task<void> sign_in(account::AccountService& service) {
  loop::Task<void> starting = service.start();
  co_await std::move(starting);
  loop::AnyTask flow = service.sign_in_dev();
  co_await flow;
  loop::Task<void> closing = service.close();
  co_await std::move(closing);
}

bool signed_in(const testing::TempDir& tmp, const std::string& api_base) {
  loop::Loop lp;
  account::StoreOptions store;
  store.directory = tmp / "data" / "account";
  store.protect = account::default_protect(tmp / "data" / "protect.key");
  store.unprotect = account::default_unprotect(tmp / "data" / "protect.key");
  account::ServiceOptions o;
  o.dev_email = "player@example.com";
  o.api = std::make_shared<account::AccountApi>(api_base);
  o.store = std::make_shared<account::AccountStore>(std::move(store));
  account::AccountService service(api_base, std::move(o));
  lp.run(sign_in(service));
  return service.state()->status == "signed_in";
}

pid_t start_engine(const testing::TempDir& tmp, const std::string& pulse, const std::string& api_base,
                   const std::vector<std::string>& run_args) {
  const std::string exe = std::string(ZORVIK_BINARY_DIR) + "/bin/murvane";
  const std::string out = (tmp / "out.txt").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PULSE_SERVER", pulse.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    ::setenv("ZORVIK_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("ZORVIK_RELAY", "1", 1);
    ::setenv("ZORVIK_API_BASE", api_base.c_str(), 1);
    ::unsetenv("ZORVIK_ACCOUNT_DIR");
    ::unsetenv("GEMINI_API_KEY");
    ::unsetenv("GOOGLE_API_KEY");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // ZORVIK_BENCH_WRAPPER runs the engine under a tool ("heaptrack -o
    // FILE"), for finding who holds the memory.
    std::vector<std::string> args;
    if (const char* wrapper = std::getenv("ZORVIK_BENCH_WRAPPER")) {
      std::istringstream words(wrapper);
      for (std::string w; words >> w;) args.push_back(w);
    }
    args.push_back(exe);
    args.insert(args.end(), run_args.begin(), run_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// What a case runs.
struct Case {
  std::chrono::seconds window;
  bool listen = false;        // the listen slot too, on the room's speech
  double reply_s = 0.2;       // seconds of reply audio per turn
  bool monitor = false;       // the speak slot's monitor on the headphones
};

// Words, a pause, words again, for `seconds`.
std::vector<float> talk_for(const std::vector<float>& words, double seconds) {
  std::vector<float> talk;
  while (talk.size() < static_cast<std::size_t>(seconds * 16000)) {
    talk.insert(talk.end(), words.begin(), words.end());
    talk.insert(talk.end(), 8000, 0.0f);
  }
  return talk;
}

// A turn's reply as the live model sends it: after every 25 chunks of the
// player's speech, half-second chunks of a voice (a tone here) at 24 kHz,
// faster than they play.
Script replies(double reply_s) {
  Script script;
  const std::string voice = testing::pcm16(testing::sine(220.0, reply_s, 24000, 0.3));
  for (std::size_t turn = 1; turn <= 200; ++turn) {
    script.steps.push_back(Step::await_audio(25 * turn));
    script.steps.push_back(Step::send(FakeLiveServer::input_transcription("good morning")));
    script.steps.push_back(Step::send(FakeLiveServer::output_transcription("hello")));
    for (std::size_t at = 0; at < voice.size(); at += 24000) {
      script.steps.push_back(Step::send(FakeLiveServer::audio(voice.substr(at, 24000))));
    }
    script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
  }
  return script;
}

void run_case(benchmark::State& state, const Case& c) {
  testing::PrivatePulse daemon({
      "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
      "load-module module-null-sink sink_name=bench_mic sink_properties=device.description=BenchMic",
      "load-module module-remap-source master=bench_mic.monitor source_name=bench_mic_out "
      "source_properties=device.description=BenchMicOut",
      "load-module module-null-sink sink_name=bench_game sink_properties=device.description=BenchGame",
      "load-module module-null-sink sink_name=bench_room sink_properties=device.description=BenchRoom",
      "load-module module-null-sink sink_name=murvane_cable rate=48000 "
      "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'",
      "load-module module-remap-source master=murvane_cable.monitor source_name=murvane_cable_out "
      "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'",
      "set-default-sink speakers", "set-default-source speakers.monitor"});
  if (!daemon.start()) {
    state.SkipWithError("the PulseAudio daemon did not start");
    return;
  }
  ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  testing::TempDir tmp;
  std::string error;
  const std::vector<float> words = testing::spoken(tmp.path(), "good morning, how are you today", 16000, error);
  if (words.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double window_s = std::chrono::duration<double>(c.window).count();
  const std::vector<float> talk = talk_for(words, window_s + 10.0);

  FakeLiveServer server;
  server.set_default_script(replies(c.reply_s));
  fake_account::FakeAccountServer accounts;
  accounts.set_relay_target(server.port());
  accounts.set_dev_emails({"player@example.com"});
  tmp.write("data/config.local.yaml",
            std::string("audio:\n"
                        "  input_device: \"BenchMicOut\"\n"
                        "  output_device: \"BenchGame\"\n"
                        "  headphones: \"Speakers\"\n") +
                "  monitor_enabled: " + (c.monitor ? "true" : "false") +
                "\n"
                "listener:\n"
                "  loopback_device: \"BenchRoom\"\n"
                "vrchat:\n"
                "  osc_enabled: false\n");
  if (!signed_in(tmp, accounts.base_url())) {
    state.SkipWithError("the sign-in beforehand failed");
    return;
  }
  std::vector<std::string> args{"run", "--speak", "translate", "--no-overlay"};
  if (c.listen) args.insert(args.end(), {"--listen", "understand"});

  for (auto _ : state) {
    testing::PulsePlayer voice("bench_mic", talk, 16000);
    std::optional<testing::PulsePlayer> room;
    if (c.listen) room.emplace("bench_room", talk, 16000);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start_engine(tmp, daemon.server(), accounts.base_url(), args);
    std::this_thread::sleep_until(started + c.window);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      state.SkipWithError(("the engine ended early:\n" + tmp.read("out.txt")).c_str());
      return;
    }
    const Reading r = read_process(pid);
    ::kill(pid, SIGINT);
    ::waitpid(pid, &status, 0);

    const std::string out = tmp.read("out.txt");
    if (std::getenv("ZORVIK_BENCH_OUT")) std::fprintf(stderr, "%s\n", out.c_str());
    if (out.find("hello") == std::string::npos) {
      state.SkipWithError(("no translation came back:\n" + out).c_str());
      return;
    }
    const std::size_t sessions = server.connection_count();
    if (c.listen && sessions < 2) {
      state.SkipWithError(("the listen slot never reached the server:\n" + out).c_str());
      return;
    }
    state.SetIterationTime(window_s);
    state.counters["rss_kb"] = static_cast<double>(r.rss);
    state.counters["heap_kb"] = static_cast<double>(r.heap);
    state.counters["arenas_kb"] = static_cast<double>(r.arenas);
    state.counters["arenas"] = static_cast<double>(r.arena_count);
    state.counters["anon_kb"] = static_cast<double>(r.anon);
    state.counters["rings_kb"] = static_cast<double>(r.rings);
    state.counters["rings"] = static_cast<double>(r.ring_count);
    state.counters["onnx_kb"] = static_cast<double>(r.onnx);
    state.counters["vad_model_kb"] = static_cast<double>(r.vad_model);
    state.counters["sound_libs_kb"] = static_cast<double>(r.sound);
    state.counters["files_mapped"] = static_cast<double>(r.names);
    state.counters["live_sessions"] = static_cast<double>(sessions);
  }
}

void BM_EngineMemoryOneSlotLive(benchmark::State& state) { run_case(state, Case{10s, false, 0.2, false}); }
BENCHMARK(BM_EngineMemoryOneSlotLive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_EngineMemorySpeakSlotMinute(benchmark::State& state) { run_case(state, Case{60s, false, 2.0, true}); }
BENCHMARK(BM_EngineMemorySpeakSlotMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_EngineMemoryBothSlotsMinute(benchmark::State& state) { run_case(state, Case{60s, true, 2.0, true}); }
BENCHMARK(BM_EngineMemoryBothSlotsMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
