/*
 * Drives the test server from outside through the command-line tools pactl and pacat, and judges
 * recordings by plain arithmetic on their samples. Module loads, default switches and listings go
 * through pactl(), which runs a shell command and keeps its standard output apart from its error
 * text. Players and recorders are child processes from spawn_sound_tool(), and the caller owns the
 * pid and must reap it. Both paths retry only when the error text says the connection was refused
 * although the server's socket is still listened on. The cable and sink classes hold module
 * indexes, with -1 for not loaded.
 */
#include "support/pulse.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "zorvik/platform/pulse_host.h"

extern char** environ;

namespace zorvik::testing {

namespace {
// The status is pclose's wait status, 0 only for a clean exit. When popen fails it is left
// untouched, so callers preset it to a failure.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the quoting, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The local socket of `server` ("unix:/path"), or of the test server.
std::string socket_of(const std::string& server) {
  // The order is the given server, then PULSE_SERVER, then the default socket below the runtime
  // folder. The 5 characters dropped are "unix:".
  if (server.rfind("unix:", 0) == 0) return server.substr(5);
  const char* env = std::getenv("PULSE_SERVER");
  if (env && std::string(env).rfind("unix:", 0) == 0) return std::string(env).substr(5);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime ? std::string(runtime) + "/pulse/native" : std::string();
}

}  // namespace

std::string pactl(const std::string& arguments, int* status, const std::string& server) {
  char name[] = "/tmp/zorvik-pactl-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    if (status) *status = -1;
    return {};
  }
  ::close(fd);
  // `arguments` reaches the shell as written, so callers quote what needs it, as the module loads
  // below do. Error text goes to the file, so that the retry can read it and the returned output
  // stays clear of it.
  const std::string cmd =
      "pactl " + (server.empty() ? std::string() : "-s " + quoted(server) + " ") + arguments + " 2>" + quoted(name);
  // A server whose queue of new connections is full refuses one, and pactl
  // then fails without having asked anything: asked again, with a guard
  // against a hang only.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string out;
  int st = -1;
  // The pause doubles up to its cap: 5, 10, 20, 40, 80, then 100 ms.
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(2 * pause, std::chrono::milliseconds(100))) {
    out = run(cmd, &st);
    if (st == 0 || std::chrono::steady_clock::now() > until) break;
    // The shell truncates the file on each run, so this is the message of the latest attempt
    // alone.
    const std::string said = file_bytes(name);
    const bool refused = said.find("Connection refused") != std::string::npos;
    // Any other failure is the answer itself, and so is a refusal with nobody listening: waiting
    // for a server that is not there would last the full minute.
    if (!refused || !platform::listens_on_local_socket(socket_of(server))) break;
    std::this_thread::sleep_for(pause);
  }
  std::remove(name);
  if (status) *status = st;
  return out;
}

bool pulse_available() {
  int status = -1;
  pactl("info", &status);
  return status == 0;
}

std::vector<float> sine(double freq_hz, double seconds, int rate, double amplitude) {
  // The length is cut to whole samples: 0.5 s at 48000 gives 24000.
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq_hz * i / rate));
  }
  return out;
}

// Ahead of ordinary work and of the lowest real-time class that other work
// on the machine may take, behind the test server's own audio threads
// (PulseAudio gives them 5); scripts/test-env.sh starts the server itself
// at this one.
constexpr int SOUND_TOOL_PRIORITY = 4;

namespace {
pid_t spawn_pacat(const std::vector<std::string>& args, const std::filesystem::path& out,
                  const std::filesystem::path& log) {
  // The pointers lead into the strings of `args`, which outlive the spawn calls; the list must end
  // in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("pacat"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Without an output path the child keeps this process's standard output.
  if (!out.empty()) ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The first try asks for the real-time class. Where the system refuses it the spawn fails as a
  // whole, and the second try goes without attributes.
  for (const bool realtime : {true, false}) {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    if (realtime) {
      sched_param param{};
      param.sched_priority = SOUND_TOOL_PRIORITY;
      ::posix_spawnattr_setschedpolicy(&attr, SCHED_RR);
      ::posix_spawnattr_setschedparam(&attr, &param);
      ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
    }
    const int rc = ::posix_spawnp(&pid, "pacat", &actions, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc == 0) break;
    // A failed spawn may leave anything in pid, so it is reset for the callers, who test its sign.
    pid = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

std::string file_bytes(const std::filesystem::path& file) {
  // Opened at its end, so that the position read next is the size.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  // Keeps what was really read, should the file have become shorter since its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

pid_t spawn_sound_tool(const std::vector<std::string>& args, const std::filesystem::path& out,
                       const std::filesystem::path& log) {
  // The tool tells its connection on its log ("-v"); without a log of the
  // caller's it writes to one of its own, dropped once it has connected.
  std::filesystem::path told = log;
  if (told.empty()) {
    char name[] = "/tmp/zorvik-pacat-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return -1;
    ::close(fd);
    told = name;
  }
  std::vector<std::string> verbose = args;
  // Put first, ahead of a file name that may end the arguments.
  verbose.insert(verbose.begin(), "-v");
  // A server whose queue of new connections is full refuses one, and the
  // tool then ends before it has played or recorded anything: it is started
  // again. The wait for its connection only guards against a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t pid = -1;
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(2 * pause, std::chrono::milliseconds(100))) {
    pid = spawn_pacat(verbose, out, told);
    if (pid <= 0) break;
    bool refused = false;
    // Ends when the tool has connected, when it has exited, or when the time is up; only an exit
    // can set `refused`.
    while (std::chrono::steady_clock::now() < until) {
      const std::string said = file_bytes(told);
      if (said.find("Connection established") != std::string::npos) break;
      // Zeroed because waitid also returns 0 when the child is still running; si_pid then stays 0
      // and the test below fails.
      siginfo_t info{};
      // Whether it ended, leaving it to be reaped by the caller.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        refused = file_bytes(told).find("Connection refused") != std::string::npos &&
                  platform::listens_on_local_socket(socket_of({}));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A tool that ended for another reason is still returned, unreaped, so its pid stays valid for
    // the caller's kill and waitpid. Only a refused one is reaped here before the next start.
    if (!refused || std::chrono::steady_clock::now() > until) break;
    ::waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(pause);
  }
  // Removing the name does not disturb the running tool, which keeps writing to its open
  // descriptor.
  if (log.empty()) std::remove(told.c_str());
  return pid;
}

PulsePlayer::PulsePlayer(const std::string& sink, const std::vector<float>& samples, int rate) {
  char name[] = "/tmp/zorvik-play-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return;
  ::close(fd);
  file_ = name;
  // The temporary stream closes at the end of this statement, so the samples are on file before
  // the player opens it.
  std::ofstream(file_, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  pid_ = spawn_sound_tool({"--playback", "--device=" + sink, "--format=float32le", "--rate=" + std::to_string(rate),
                           "--channels=1", "--latency-msec=100", file_});
}

PulsePlayer::~PulsePlayer() {
  // A player whose signal has already ended is not reaped until here, so its pid cannot have
  // passed to another process and the signal does no harm.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!file_.empty()) std::remove(file_.c_str());
}

std::string source_named(const std::string& description) {
  // "pactl list sources" gives each source's "Name:" before its
  // "Description:".
  const std::string listing = pactl("list sources");
  // Holds the latest name seen until a matching description follows; with two sources described
  // alike, the first listed wins.
  std::string name;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.rfind("Name: ", 0) == 0) name = line.substr(6);
    if (line == "Description: " + description) return name;
  }
  return {};
}

int load_module(const std::string& arguments) {
  int status = -1;
  std::string out = pactl("load-module " + arguments, &status);
  if (status != 0) return -1;
  // pactl prints the new module's index on success.
  return std::atoi(out.c_str());
}

void unload_module(int index) {
  // The index of a failed or already removed load is -1, so unloading it does nothing.
  if (index >= 0) pactl("unload-module " + std::to_string(index));
}

TempCable::TempCable(const std::string& name, const std::string& description)
    : TempCable(name, description, name + "_out", description + " Out") {}

TempCable::TempCable(const std::string& name, const std::string& description, const std::string& source_name,
                     const std::string& source_description)
    : name_(name), description_(description), source_name_(source_name), source_description_(source_description) {
  load();
}

void TempCable::load() {
  // Three layers of quoting: the shell takes the outer double quotes and the backslashes, the
  // module's argument parser the single quotes, and the property list the inner double quotes. A
  // description with spaces thus arrives whole.
  sink_ = load_module("module-null-sink sink_name=" + name_ + " rate=48000 \"sink_properties='device.description=\\\"" +
                      description_ + "\\\"'\"");
  if (sink_ >= 0) {
    // The source records from the sink's monitor, so it is loaded second, and only when the sink
    // exists.
    source_ = load_module("module-remap-source master=" + name_ + ".monitor source_name=" + source_name_ +
                          " \"source_properties='device.description=\\\"" + source_description_ + "\\\"'\"");
  }
}

void TempCable::remove() {
  // The source goes first because it depends on the sink's monitor.
  unload_module(source_);
  unload_module(sink_);
  source_ = sink_ = -1;
}

TempSink::TempSink(const std::string& name, const std::string& description) : name_(name), description_(description) {
  load();
}

void TempSink::load() {
  // A second call while loaded would lose the first module's index.
  if (sink_ >= 0) return;
  sink_ = load_module("module-null-sink sink_name=" + name_ + " rate=48000 \"sink_properties='device.description=\\\"" +
                      description_ + "\\\"'\"");
}

void TempSink::remove() {
  unload_module(sink_);
  sink_ = -1;
}

TempSink::~TempSink() { remove(); }

std::string default_sink() {
  std::string out = pactl("get-default-sink");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void set_default_sink(const std::string& name) { pactl("set-default-sink " + name); }

std::string default_source() {
  std::string out = pactl("get-default-source");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void set_default_source(const std::string& name) {
  pactl("set-default-source " + name);
}

void TempCable::remove_source() {
  unload_module(source_);
  // With the index cleared, ok() turns false and the destructor skips the source, while the sink
  // stays loaded.
  source_ = -1;
}

TempCable::~TempCable() {
  unload_module(source_);
  unload_module(sink_);
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0.0;
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / samples.size());
}

// Correlates the signal with a cosine and a sine, so the tone's phase does not matter. For a sine
// of amplitude A over whole cycles, re² + im² is (nA/2)² and the mean square is A²/2, which makes
// the result 1 at any level.
double tone_share(const std::vector<float>& samples, int rate, double freq_hz) {
  const std::size_t n = samples.size();
  if (n == 0) return 0.0;
  double re = 0, im = 0, ms = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double w = 2.0 * M_PI * freq_hz * i / rate;
    re += samples[i] * std::cos(w);
    im -= samples[i] * std::sin(w);
    ms += static_cast<double>(samples[i]) * samples[i];
  }
  ms /= n;
  // Silence has no power to share, and the division below would be by zero.
  if (ms == 0) return 0.0;
  return 2.0 * (re * re + im * im) / (static_cast<double>(n) * n * ms);
}

int tone_blocks(const std::vector<float>& recording, int rate, double freq_hz) {
  // At 48000 a block is 4800 samples. A remainder shorter than a block is not judged, and a rate
  // below 10 gives a block of 0, which the loop condition stops from running forever.
  const auto block = static_cast<std::size_t>(rate / 10);
  int n = 0;
  for (std::size_t at = 0; block > 0 && at + block <= recording.size(); at += block) {
    std::vector<float> b(recording.begin() + static_cast<std::ptrdiff_t>(at),
                         recording.begin() + static_cast<std::ptrdiff_t>(at + block));
    // The share alone ignores level, so a faint tone would pass; an rms of 0.1 corresponds to a
    // sine of amplitude about 0.14.
    if (rms(b) > 0.1 && tone_share(b, rate, freq_hz) > 0.6) ++n;
  }
  return n;
}

int windows_in(const std::vector<float>& recording, int rate) {
  const auto window = static_cast<std::size_t>(rate / 10);
  // Cuts the recording as windows_at does, so the two counts compare directly: 10000 samples at
  // 48000 are 2 windows.
  return window > 0 ? static_cast<int>(recording.size() / window) : 0;
}

int windows_at(const std::vector<float>& recording, int rate, double freq_hz, double min_share) {
  const auto window = static_cast<std::size_t>(rate / 10);
  int n = 0;
  for (std::size_t at = 0; window > 0 && at + window <= recording.size(); at += window) {
    const std::vector<float> w(recording.begin() + static_cast<std::ptrdiff_t>(at),
                               recording.begin() + static_cast<std::ptrdiff_t>(at + window));
    // Adds 1 for a window over the limit. Loudness is not asked for, but an all-zero window has
    // share 0.
    n += tone_share(w, rate, freq_hz) > min_share;
  }
  return n;
}

}  // namespace zorvik::testing
