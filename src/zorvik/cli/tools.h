#pragma once
// The tool commands that reach outside components (the live model, local
// speech recognition, the voice library): the pieces they are built from,
// with the program's own as defaults, so a test program can put a fake
// server or a scripted component in one piece's place.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zorvik/cli/args.h"
#include "zorvik/config/config.h"
#include "zorvik/control/controller_parts.h"
#include "zorvik/loop/loop.h"
#include "zorvik/stt/transcriber.h"

namespace zorvik::gemini {
class LiveClient;
}

namespace zorvik::cli {

// One voice of the account or of the shared library.
struct VoiceInfo {
  std::string voice_id;
  std::string name;
  std::string gender;
  std::string age;
  std::string language;
  std::string category;
  std::string owner_id;
  bool free_allowed = true;
};

// A failure of the voice library; its text is meant for the user.
class VoiceLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The voice-library client: entered before the first call and left after
// the last (with the failure in flight, if any); one call at a time. Any
// operation may throw VoiceLibraryError.
class VoiceLibrary {
 public:
  virtual ~VoiceLibrary() = default;
  virtual loop::Task<void> enter() = 0;
  virtual loop::Task<void> leave(std::exception_ptr failure) = 0;
  virtual loop::Task<control::Plan> plan() = 0;
  virtual loop::Task<std::vector<VoiceInfo>> list() = 0;
  virtual loop::Task<std::vector<VoiceInfo>> search(std::string query) = 0;
  // The id to select for the added voice.
  virtual loop::Task<std::string> add(std::string owner_id, std::string voice_id, std::string name) = 0;
  // The id of the new voice.
  virtual loop::Task<std::string> clone(std::string name, std::vector<std::filesystem::path> recordings) = 0;
};

struct ToolHooks {
  // The speech-detection model file; empty: the configuration's.
  std::filesystem::path vad_model;
  // Fetches a missing speech-detection model; 0 on success.
  std::function<int(const config::Config&)> setup;
  // The local speech-to-text module.
  stt::SttModule local_stt;
  // The live client for the user's own key; throws for an empty key.
  std::function<std::shared_ptr<gemini::LiveClient>(const std::string& api_key)> live_client;
  // The voice library for an API key; empty: not part of this build.
  std::function<std::unique_ptr<VoiceLibrary>(const std::string& api_key)> voice_library;
  static ToolHooks program();
};

// Each prints through the console and returns the process's exit code.
int cmd_check(const config::Config& cfg, const ToolHooks& hooks = ToolHooks::program());
int cmd_selftest(const config::Config& cfg, double seconds, const ToolHooks& hooks = ToolHooks::program());
// The third step of the self-test on the live backend.
int selftest_live(const config::Config& cfg, double seconds, const ToolHooks& hooks = ToolHooks::program());
// The third step of the self-test on the other backends: the microphone
// through speech detection and local speech recognition.
int selftest_local(const config::Config& cfg, double seconds, const ToolHooks& hooks = ToolHooks::program());
int cmd_voices(const config::Config& cfg, const Args& args, const ToolHooks& hooks = ToolHooks::program());

// What keeps the key variable `name` (`key` its value in the settings)
// from being one to try, in the user's words, or "" for a key to try: not
// set, hidden by the environment's empty variable of the same name, or
// still a placeholder (config::key_form).
std::string key_trouble(const config::Config& cfg, const std::string& name, const std::optional<std::string>& key);

// One capture block as the live service takes it: each sample times 32767,
// clamped to 16 bits, truncated, little-endian. `out` is resized to fit.
void to_pcm16le(std::span<const float> samples, std::string& out);

// The local transcriber's options from the `stt` settings.
stt::SttOptions stt_options(const config::Config& cfg);

}  // namespace zorvik::cli
