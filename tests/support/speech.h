#pragma once
// What the end-to-end audio tests share: speech made by espeak-ng (and sox)
// and a recorder of a cable's recording side.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/audio/capture.h"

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
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Records a cable's recording side (through the tree's own capture, 16 kHz)
// on a thread of its own until destruction.
class CableRecorder {
 public:
  explicit CableRecorder(const std::string& source) : mic_(audio::DeviceSpec(source)) {
    mic_.start();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto frame = mic_.next_frame();
        if (!frame) break;
        std::lock_guard l(m_);
        samples_.insert(samples_.end(), frame->begin(), frame->end());
      }
    });
  }
  ~CableRecorder() {
    stop_ = true;
    mic_.stop();
    thread_.join();
  }
  CableRecorder(const CableRecorder&) = delete;
  CableRecorder& operator=(const CableRecorder&) = delete;
  std::vector<float> samples() const {
    std::lock_guard l(m_);
    return samples_;
  }
  // The overflows the recording stream reported: sound the server discarded
  // because this side did not read it in time.
  long long overflows() const { return mic_.overflows(); }

 private:
  audio::MicCapture mic_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<float> samples_;
};

}  // namespace zorvik::testing
