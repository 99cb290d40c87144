#include "zorvik/audio/vad.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zorvik/app/identity.h"
#include "zorvik/audio/onnx.h"

namespace zorvik::audio {

using namespace onnx;

std::string frame_length_message(std::string_view who, std::size_t got) {
  return std::string(who) + " " + std::to_string(FRAME_SAMPLES) + " ornek bekliyor, " +
         std::to_string(got) + " geldi";
}

// One session of one model file, run by every detector that reads it.
struct SileroVad::Model {
  const Api* a = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  // The model in ONNX Runtime's own format, which the session reads in
  // place (its weights too) for as long as it lives.
  void* image = MAP_FAILED;
  std::size_t image_size = 0;
  std::vector<std::string> output_names;
  std::vector<const char*> output_ptrs;

  ~Model() {
    if (!a) return;
    if (session) a->ReleaseSession(session);
    if (options) a->ReleaseSessionOptions(options);
    if (image != MAP_FAILED) ::munmap(image, image_size);
    // The last detector of a slot is gone: what the session held goes back
    // to the system rather than waiting in malloc's bins.
    ::malloc_trim(0);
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

// A detector's own tensors over its own buffers, and the model it runs.
struct SileroVad::Session {
  std::shared_ptr<Model> model;
  const Api* a = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtValue* input = nullptr;
  OrtValue* state = nullptr;
  OrtValue* sr = nullptr;
  OrtValue* speech = nullptr;
  OrtValue* next_state = nullptr;

  ~Session() {
    if (!a) return;
    if (input) a->ReleaseValue(input);
    if (state) a->ReleaseValue(state);
    if (sr) a->ReleaseValue(sr);
    if (speech) a->ReleaseValue(speech);
    if (next_state) a->ReleaseValue(next_state);
    if (memory) a->ReleaseMemoryInfo(memory);
  }
};

namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// The file a model is loaded from: a replaced file is a new model.
std::string model_key(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path, ec);
  std::string key = (ec ? path : canonical).string();
  const auto size = std::filesystem::file_size(path, ec);
  key.push_back('|');
  key.append(std::to_string(ec ? 0 : size));
  const auto written = std::filesystem::last_write_time(path, ec);
  key.push_back('|');
  key.append(std::to_string(ec ? 0 : written.time_since_epoch().count()));
  return key;
}

using OptionsPtr = std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)>;

OptionsPtr detector_options(const Api& a) {
  OrtSessionOptions* raw = nullptr;
  check(a.CreateSessionOptions(&raw));
  OptionsPtr o(raw, a.ReleaseSessionOptions);
  check(a.SetIntraOpNumThreads(o.get(), 1));
  check(a.SetInterOpNumThreads(o.get(), 1));
  check(a.SetSessionGraphOptimizationLevel(o.get(), OPTIMIZE_ALL));
  // A model this small gains nothing from an arena that keeps the largest
  // run's memory, nor from planning a memory pattern for it, nor from
  // weights packed again beside the originals: each costs heap, none speeds
  // up a frame.
  check(a.DisableCpuMemArena(o.get()));
  check(a.DisableMemPattern(o.get()));
  check(a.AddSessionConfigEntry(o.get(), "session.disable_prepacking", "1"));
  return o;
}

// The ONNX file at `path` as ONNX Runtime's own format, optimised as a
// detector's session runs it, in anonymous memory; nullptr when it cannot be
// had, and the session is then made from the file itself (which reports
// what is wrong with a bad one). A session made from an ONNX file keeps the
// parsed file's copy of every weight beside its own, and the heap the parse
// scattered; one made from this image reads the weights where they lie.
void* compiled_image(const Api& a, const std::filesystem::path& path, std::size_t& size) {
  const int fd = ::memfd_create("zorvik-vad-model", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  OptionsPtr o = detector_options(a);
  const std::string out = "/proc/self/fd/" + std::to_string(fd);
  check(a.SetOptimizedModelFilePath(o.get(), out.c_str()));
  check(a.AddSessionConfigEntry(o.get(), "session.save_model_format", "ORT"));
  OrtSession* writer = nullptr;
  if (OrtStatus* failed = a.CreateSession(env(), path.c_str(), o.get(), &writer)) {
    a.ReleaseStatus(failed);
    return nullptr;
  }
  a.ReleaseSession(writer);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  void* image = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (image == MAP_FAILED) return nullptr;
  size = static_cast<std::size_t>(st.st_size);
  // What the writing session built and freed goes back before the
  // detector's session is made in its place.
  ::malloc_trim(0);
  return image;
}

}  // namespace

std::shared_ptr<SileroVad::Model> SileroVad::load_model(const std::filesystem::path& model_path) {
  // Making a session takes some 100 ms; detectors made at once wait for the
  // first and share it.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Model>> loaded;
  const std::string key = model_key(model_path);
  std::lock_guard lock(mutex);
  std::erase_if(loaded, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = loaded.find(key); it != loaded.end()) {
    if (auto model = it->second.lock()) return model;
  }

  auto m = std::make_shared<Model>();
  m->a = &api();
  const Api& a = *m->a;
  m->options = detector_options(a).release();
  if (void* image = compiled_image(a, model_path, m->image_size)) {
    m->image = image;
    check(a.AddSessionConfigEntry(m->options, "session.use_ort_model_bytes_directly", "1"));
    check(a.AddSessionConfigEntry(m->options, "session.use_ort_model_bytes_for_initializers", "1"));
    check(a.CreateSessionFromArray(env(), image, m->image_size, m->options, &m->session));
  } else {
    check(a.CreateSession(env(), model_path.c_str(), m->options, &m->session));
  }
  settle_after_session();

  auto inputs = m->names(true);
  auto outputs = m->names(false);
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
  m->output_names = outputs;
  for (auto& n : m->output_names) m->output_ptrs.push_back(n.c_str());
  loaded[key] = m;
  return m;
}

SileroVad::SileroVad(const std::filesystem::path& model_path, double threshold_value)
    : session_(nullptr) {
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    throw VadModelMissing("VAD modeli yok: " + model_path.string() + "\nIndirmek icin:  " +
                          std::string(app::SLUG) + " setup");
  }
  auto s = std::make_unique<Session>();
  s->model = load_model(model_path);
  s->a = s->model->a;
  const Api& a = *s->a;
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

const void* SileroVad::session_handle() const { return session_->model->session; }

void SileroVad::run_model() {
  static const char* const input_names[] = {"input", "state", "sr"};
  const OrtValue* inputs[] = {session_->input, session_->state, session_->sr};
  OrtValue* outputs[] = {session_->speech, session_->next_state};
  const Model& m = *session_->model;
  check(m.a->Run(m.session, nullptr, input_names, inputs, 3, m.output_ptrs.data(), 2, outputs));
}

}  // namespace zorvik::audio
