#include "zorvik/audio/vad.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zorvik/app/identity.h"
#include "zorvik/audio/onnx.h"

namespace zorvik::audio {

using namespace onnx;

std::string frame_length_message(std::string_view who, std::size_t got) {
  return std::string(who) + " " + std::to_string(FRAME_SAMPLES) + " ornek bekliyor, " +
         std::to_string(got) + " geldi";
}

struct SileroVad::Session {
  const Api* a = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtValue* input = nullptr;
  OrtValue* state = nullptr;
  OrtValue* sr = nullptr;
  OrtValue* speech = nullptr;
  OrtValue* next_state = nullptr;
  std::vector<std::string> output_names;
  std::vector<const char*> output_ptrs;

  ~Session() {
    if (!a) return;
    if (input) a->ReleaseValue(input);
    if (state) a->ReleaseValue(state);
    if (sr) a->ReleaseValue(sr);
    if (speech) a->ReleaseValue(speech);
    if (next_state) a->ReleaseValue(next_state);
    if (memory) a->ReleaseMemoryInfo(memory);
    if (session) a->ReleaseSession(session);
    if (options) a->ReleaseSessionOptions(options);
  }

  std::vector<std::string> names(bool inputs) {
    std::size_t n = 0;
    check(inputs ? a->SessionGetInputCount(session, &n) : a->SessionGetOutputCount(session, &n));
    OrtAllocator* alloc = nullptr;
    check(a->GetAllocatorWithDefaultOptions(&alloc));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      check(inputs ? a->SessionGetInputName(session, i, alloc, &name)
                   : a->SessionGetOutputName(session, i, alloc, &name));
      out.emplace_back(name ? name : "");
      a->AllocatorFree(alloc, name);
    }
    return out;
  }
};

namespace {
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}
}  // namespace

SileroVad::SileroVad(const std::filesystem::path& model_path, double threshold_value)
    : session_(nullptr) {
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    throw VadModelMissing("VAD modeli yok: " + model_path.string() + "\nIndirmek icin:  " +
                          std::string(app::SLUG) + " setup");
  }
  auto s = std::make_unique<Session>();
  s->a = &api();
  const Api& a = *s->a;
  check(a.CreateSessionOptions(&s->options));
  check(a.SetIntraOpNumThreads(s->options, 1));
  check(a.SetInterOpNumThreads(s->options, 1));
  check(a.SetSessionGraphOptimizationLevel(s->options, OPTIMIZE_ALL));
  // A model this small gains nothing from an arena that keeps the largest
  // run's memory, nor from planning a memory pattern for it.
  check(a.DisableCpuMemArena(s->options));
  check(a.DisableMemPattern(s->options));
  check(a.CreateSession(env(), model_path.c_str(), s->options, &s->session));
  settle_after_session();

  auto inputs = s->names(true);
  auto outputs = s->names(false);
  std::vector<std::string> wanted{"input", "state", "sr"};
  auto sorted = inputs;
  std::sort(sorted.begin(), sorted.end());
  auto sorted_wanted = wanted;
  std::sort(sorted_wanted.begin(), sorted_wanted.end());
  if (sorted != sorted_wanted || outputs.size() != 2) {
    throw OnnxError(2, "desteklenmeyen VAD modeli: " + model_path.string() +
                           " (beklenen girisler input, state, sr ve iki cikis; bulunan girisler " +
                           joined(inputs) + ", cikislar " + joined(outputs) + ")");
  }
  s->output_names = outputs;
  for (auto& n : s->output_names) s->output_ptrs.push_back(n.c_str());

  check(a.CreateCpuMemoryInfo(1, 0, &s->memory));
  const std::int64_t input_shape[] = {1, CONTEXT_SAMPLES + FRAME_SAMPLES};
  const std::int64_t state_shape[] = {2, 1, 128};
  check(a.CreateTensorWithDataAsOrtValue(s->memory, window_.data(), sizeof(window_), input_shape, 2,
                                         ELEMENT_FLOAT, &s->input));
  check(a.CreateTensorWithDataAsOrtValue(s->memory, state_.data(), sizeof(state_), state_shape, 3,
                                         ELEMENT_FLOAT, &s->state));
  check(a.CreateTensorWithDataAsOrtValue(s->memory, &sr_, sizeof(sr_), nullptr, 0, ELEMENT_INT64,
                                         &s->sr));
  // Both outputs are bound to buffers of ours, so a run allocates neither;
  // a model whose outputs have other shapes fails its first run.
  const std::int64_t speech_shape[] = {1, 1};
  check(a.CreateTensorWithDataAsOrtValue(s->memory, speech_.data(), sizeof(speech_), speech_shape, 2,
                                         ELEMENT_FLOAT, &s->speech));
  check(a.CreateTensorWithDataAsOrtValue(s->memory, next_state_.data(), sizeof(next_state_),
                                         state_shape, 3, ELEMENT_FLOAT, &s->next_state));
  threshold = threshold_value;
  session_ = s.release();
  reset();
}

SileroVad::~SileroVad() { delete session_; }

void SileroVad::reset() {
  state_.fill(0.0f);
  context_.fill(0.0f);
}

double SileroVad::probability(std::span<const float> frame) {
  if (frame.size() != static_cast<std::size_t>(FRAME_SAMPLES)) {
    throw std::invalid_argument(frame_length_message("VAD", frame.size()));
  }
  std::copy(context_.begin(), context_.end(), window_.begin());
  std::copy(frame.begin(), frame.end(), window_.begin() + CONTEXT_SAMPLES);

  run_model();
  const double p = speech_[0];
  state_ = next_state_;
  std::copy(frame.end() - CONTEXT_SAMPLES, frame.end(), context_.begin());
  return p;
}

void SileroVad::run_model() {
  static const char* const input_names[] = {"input", "state", "sr"};
  const OrtValue* inputs[] = {session_->input, session_->state, session_->sr};
  OrtValue* outputs[] = {session_->speech, session_->next_state};
  check(session_->a->Run(session_->session, nullptr, input_names, inputs, 3,
                         session_->output_ptrs.data(), 2, outputs));
}

}  // namespace zorvik::audio
