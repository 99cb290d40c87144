#pragma once
// The local transcriber: turns one utterance of 16 kHz mono float audio into
// text on this machine. The gated listen runner asks it whether an utterance
// calls the assistant before anything is sent to the live model.
//
// An STT module builds transcribers in two steps. `import` runs on the loop,
// before anything is printed, and fails when the module cannot serve at all
// (for whisper.cpp: no model file); `build` runs on a worker thread, may take
// long (model load, warm-up), and fails when the model cannot be loaded. A
// transcriber is built on one worker thread and used from others, one call
// at a time.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zorvik::stt {

// What the listen mode asks of a transcriber, from its settings.
struct SttOptions {
  std::string model;         // listener.stt_model
  std::string device;        // listener.stt_device ("cpu" runs without a GPU)
  std::string compute_type;  // "int8" on the CPU, else "int8_float16"
  std::optional<std::string> source_language;  // none: detected per utterance
  int beam_size = 5;
  std::optional<std::string> hotwords;  // the wake words, ", "-joined
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Readies the transcriber for a first utterance; throws on failure.
  virtual void warmup() = 0;
  // The recognised text of one utterance, or none when nothing usable was
  // recognised.
  virtual std::optional<std::string> transcribe(std::span<const float> samples) = 0;
  // The language recognised in the last transcribe (a code such as "tr"),
  // empty when the transcriber does not tell.
  virtual std::string language() const { return {}; }
};

struct SttModule {
  // Checks that the module can serve these options; throws
  // app::ModuleUnavailable when it cannot. Fast, no model load.
  std::function<void(const SttOptions&)> import;
  // Builds a transcriber (not yet warmed up). Blocking.
  std::function<std::unique_ptr<Transcriber>(const SttOptions&)> build;
};

}  // namespace zorvik::stt
