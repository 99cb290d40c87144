#pragma once
// Speech detection: the frame constants of the audio input layer and the
// voice-activity detector.
//
// Every analysis and capture frame is mono float32 at SAMPLE_RATE, exactly
// FRAME_SAMPLES long (32 ms). A detector carries the model's recurrent state
// and the tail of the previous frame between calls, so it must see one
// stream's frames in order, from one thread; it holds the speech threshold for
// its users but never applies it.
#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvik::audio {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int FRAME_SAMPLES = 512;
inline constexpr int CONTEXT_SAMPLES = 64;
inline constexpr std::string_view VAD_MODEL_URL =
    "https://raw.githubusercontent.com/snakers4/silero-vad/master/src/silero_vad/data/silero_vad.onnx";

// Nothing at the model path.
class VadModelMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the segmenter and the gate need of a detector.
class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  // The speech probability of one frame of FRAME_SAMPLES samples; throws
  // std::invalid_argument for another length, leaving the state unchanged.
  virtual double probability(std::span<const float> frame) = 0;
  // Forgets the stream: the next frame is judged as by a new detector.
  virtual void reset() = 0;
  // At or above it a frame counts as speech.
  double threshold = 0.5;
};

// The Silero VAD model (v5, ONNX) on ONNX Runtime, on the CPU with one
// intra-op and one inter-op thread. The detectors of a process that read
// the same model file run one session of it (ONNX Runtime runs a session
// on several threads at once); each keeps its own state and buffers, so
// they answer exactly as detectors with sessions of their own.
class SileroVad final : public VoiceDetector {
 public:
  // Throws VadModelMissing when nothing is at `model_path`, and
  // onnx::OnnxError when ONNX Runtime cannot load it or it is not a model
  // with the inputs input, state, sr and two outputs.
  explicit SileroVad(const std::filesystem::path& model_path, double threshold = 0.5);
  ~SileroVad() override;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  double probability(std::span<const float> frame) override;
  void reset() override;

 private:
  friend class SileroVadPeer;
  // One run of the model over the bound buffers, nothing around it.
  void run_model();
  // The ONNX Runtime session this detector runs.
  const void* session_handle() const;

  struct Model;
  struct Session;
  // The session of the model at `model_path`, made when no detector runs
  // one of that file yet.
  static std::shared_ptr<Model> load_model(const std::filesystem::path& model_path);
  Session* session_;
  // Buffers the tensors are built over, owned here so that they outlive
  // them: the inputs, and the outputs that every run writes in place.
  std::array<float, CONTEXT_SAMPLES + FRAME_SAMPLES> window_{};
  std::array<float, 2 * 1 * 128> state_{};
  std::array<float, CONTEXT_SAMPLES> context_{};
  long long sr_ = SAMPLE_RATE;
  std::array<float, 1> speech_{};
  std::array<float, 2 * 1 * 128> next_state_{};
};

// The error text for a frame of the wrong length: "<who> 512 ornek bekliyor,
// <n> geldi".
std::string frame_length_message(std::string_view who, std::size_t got);

}  // namespace zorvik::audio
