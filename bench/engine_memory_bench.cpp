// The engine as users run it, measured from outside: `murvane run --speak
// translate --no-overlay` (the program of this build tree) with the speak
// slot live through the relay of the fake account service to the fake live
// server, spoken words flowing from a cable on a sound server of the
// benchmark's own. Ten seconds after the start the benchmark reads the
// process's resident memory, its heap and its anonymous memory, and how
// much of that is ONNX Runtime and sound libraries. Target: 60 MB resident.
//
// The largest mappings go to stderr, one line each, for finding what grew.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "zorvik/loop/loop.h"

namespace {

using namespace zorvik;
using namespace std::chrono_literals;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

constexpr auto SETTLE = 10s;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Resident kB per mapping name ("[heap]", "[anon]" for unnamed ones, or
// the file), summed over the mappings of the same name.
std::map<std::string, long> resident_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const bool header = std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ');
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anon]";
      if (std::getenv("ZORVIK_BENCH_SEGMENTS")) name += " " + perms + " " + offset;
    } else if (line.rfind("Rss:", 0) == 0) {
      out[name] += std::strtol(line.c_str() + 4, nullptr, 10);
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

loop::Task<void> sign_in(account::AccountService& service) {
  loop::Task<void> starting = service.start();
  co_await std::move(starting);
  loop::AnyTask flow = service.begin_dev();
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

pid_t start_engine(const testing::TempDir& tmp, const std::string& pulse, const std::string& api_base) {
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
    for (const char* a : {exe.c_str(), "run", "--speak", "translate", "--no-overlay"}) args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void BM_EngineMemoryOneSlotLive(benchmark::State& state) {
  testing::PrivatePulse daemon({
      "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
      "load-module module-null-sink sink_name=bench_mic sink_properties=device.description=BenchMic",
      "load-module module-remap-source master=bench_mic.monitor source_name=bench_mic_out "
      "source_properties=device.description=BenchMicOut",
      "load-module module-null-sink sink_name=bench_game sink_properties=device.description=BenchGame",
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
  // Words, a pause, words again: twenty seconds of talking.
  std::vector<float> talk;
  while (talk.size() < 20 * 16000) {
    talk.insert(talk.end(), words.begin(), words.end());
    talk.insert(talk.end(), 8000, 0.0f);
  }

  FakeLiveServer server;
  Script script;
  for (int turn = 0; turn < 40; ++turn) {
    script.steps.push_back(Step::await_audio(25));
    script.steps.push_back(Step::send(FakeLiveServer::input_transcription("good morning")));
    script.steps.push_back(Step::send(FakeLiveServer::output_transcription("hello")));
    script.steps.push_back(Step::send(FakeLiveServer::audio(std::string(9600, '\x10'))));
    script.steps.push_back(Step::send(FakeLiveServer::turn_complete()));
  }
  server.set_default_script(script);
  fake_account::FakeAccountServer accounts;
  accounts.set_relay_target(server.port());
  accounts.set_dev_emails({"player@example.com"});
  tmp.write("data/config.local.yaml",
            "audio:\n"
            "  input_device: \"BenchMicOut\"\n"
            "  output_device: \"BenchGame\"\n"
            "  monitor_enabled: false\n"
            "vrchat:\n"
            "  osc_enabled: false\n");
  if (!signed_in(tmp, accounts.base_url())) {
    state.SkipWithError("the sign-in beforehand failed");
    return;
  }

  for (auto _ : state) {
    testing::PulsePlayer voice("bench_mic", talk, 16000);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start_engine(tmp, daemon.server(), accounts.base_url());
    std::this_thread::sleep_until(started + SETTLE);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      state.SkipWithError(("the engine ended early:\n" + tmp.read("out.txt")).c_str());
      return;
    }
    const long rss = rollup(pid, "Rss");
    const long anon = rollup(pid, "Anonymous");
    const auto mappings = resident_by_mapping(pid);
    ::kill(pid, SIGINT);
    ::waitpid(pid, &status, 0);

    long heap = 0, onnx = 0, sound = 0;
    std::vector<std::pair<long, std::string>> largest;
    for (const auto& [name, kb] : mappings) {
      if (name == "[heap]") heap += kb;
      if (name.find("onnxruntime") != std::string::npos) onnx += kb;
      if (name.find("libasound") != std::string::npos || name.find("alsa-lib") != std::string::npos ||
          name.find("libjack") != std::string::npos || name.find("libportaudio") != std::string::npos)
        sound += kb;
      largest.emplace_back(kb, name);
    }
    std::sort(largest.rbegin(), largest.rend());
    // ZORVIK_BENCH_ALL_MAPPINGS=1 lists every mapping, not only the largest.
    const std::size_t shown = std::getenv("ZORVIK_BENCH_ALL_MAPPINGS") ? largest.size() : 15;
    for (std::size_t i = 0; i < largest.size() && i < shown; ++i) {
      std::fprintf(stderr, "%8ld kB  %s\n", largest[i].first, largest[i].second.c_str());
    }
    std::fprintf(stderr, "%zu mappings by name\n", mappings.size());
    const std::string out = tmp.read("out.txt");
    if (out.find("hello") == std::string::npos) {
      state.SkipWithError(("no translation came back:\n" + out).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(SETTLE).count());
    state.counters["rss_kb"] = static_cast<double>(rss);
    state.counters["heap_kb"] = static_cast<double>(heap);
    state.counters["anon_kb"] = static_cast<double>(anon);
    state.counters["onnx_kb"] = static_cast<double>(onnx);
    state.counters["sound_libs_kb"] = static_cast<double>(sound);
    state.counters["files_mapped"] = static_cast<double>(mappings.size());
  }
}
BENCHMARK(BM_EngineMemoryOneSlotLive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
