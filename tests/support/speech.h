#pragma once
// What the end-to-end audio tests share: speech made by espeak-ng (and sox)
// and a recorder of a cable's recording side.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse.h"

namespace zorvik::testing {

// The speech-detection model, which the build copies beside the program.
inline const std::filesystem::path VAD_MODEL =
    std::filesystem::path(ZORVIK_BINARY_DIR) / "bin/models/silero_vad.onnx";

// Runs `cmd` through the shell; its output (stderr included) and, in
// `status`, its exit status.
inline std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  *status = ::pclose(p);
  return out;
}

// Little-endian 16-bit PCM of samples in [-1, 1], as the live service
// carries audio.
inline std::string pcm16(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(s * 32767.0f)));
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

inline bool have_program(const std::string& name) {
  int status = -1;
  run_command("command -v " + name + " >/dev/null", &status);
  return status == 0;
}

// `words` spoken by espeak-ng and converted by sox to mono float32 at
// `rate`. Empty (with `error` set) when either tool fails.
inline std::vector<float> spoken(const std::filesystem::path& dir, const std::string& words, int rate,
                                 std::string& error) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.f32";
  int status = -1;
  std::string out = run_command("espeak-ng -v en -w '" + wav.string() + "' '" + words + "'", &status);
  if (status != 0) {
    error = "espeak-ng failed: " + out;
    return {};
  }
  out = run_command("sox '" + wav.string() + "' -r " + std::to_string(rate) + " -c 1 -e float -b 32 -t raw '" +
                        raw.string() + "'",
                    &status);
  if (status != 0) {
    error = "sox failed: " + out;
    return {};
  }
  const std::string bytes = file_bytes(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Records a source (by its description: a cable's recording side, a sink's
// "Monitor of ...") at 16 kHz, or at `rate` in `channels`, until
// destruction, through a sound tool of the test's own (spawn_sound_tool):
// outside the program under test, so that nothing the program does in its
// own process (a lock held, a thread kept from its turn) costs the
// recording sound, and what the recording misses is the program's.
class CableRecorder {
 public:
  static constexpr int RATE = 16000;
  explicit CableRecorder(const std::string& source, int rate = RATE, int channels = 1) : rate_(rate) {
    char name[] = "/tmp/zorvik-recorder-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    folder_ = name;
    const std::string device = source_named(source);
    if (device.empty()) return;
    pid_ = spawn_sound_tool({"--record", "--device=" + device, "--format=float32le", "--rate=" + std::to_string(rate),
                             "--channels=" + std::to_string(channels), "--latency-msec=20", "-v"},
                            folder_ / "recorded.f32", folder_ / "recorder.log");
    // Recording once the stream is connected, as the tree's capture is once
    // started.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until &&
           file_bytes(folder_ / "recorder.log").find("Stream successfully created") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~CableRecorder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }
  CableRecorder(const CableRecorder&) = delete;
  CableRecorder& operator=(const CableRecorder&) = delete;
  bool ok() const { return pid_ > 0; }
  int rate() const { return rate_; }
  // What was recorded so far (interleaved).
  std::vector<float> samples() const {
    const std::string bytes = file_bytes(folder_ / "recorded.f32");
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }
  // The overflows the recording stream reported: sound the server discarded
  // because this side did not read it in time.
  long long overflows() const {
    const std::string log = file_bytes(folder_ / "recorder.log");
    long long n = 0;
    for (auto at = log.find("Stream overrun"); at != std::string::npos; at = log.find("Stream overrun", at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int rate_ = RATE;
};

}  // namespace zorvik::testing
