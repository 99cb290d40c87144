/*
 * Runs whisper.cpp on the CPU behind the Transcriber interface. whisper_module returns two
 * closures over one models folder: `import` only looks for the model file, `build` loads it into a
 * whisper_context and hands that to a transcriber, which owns it from then on. Warm-up and real
 * utterances both go through run(), which decodes the samples and notes the language.
 * whisper.cpp's log lines arrive through one process-wide callback, which during a load also
 * gathers them for the error message.
 */
#include "zorvik/stt/whisper.h"

#include <whisper.h>

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "zorvik/app/paths.h"
#include "zorvik/app/registry.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"

namespace zorvik::stt {
namespace {

const LoggerPtr& whisper_log() {
  static const LoggerPtr log = get_logger("zorvik.stt.whisper");
  return log;
}

// whisper.cpp's own lines go to our log; while a model loads on a thread, the
// lines of that thread are also kept, so a refusal can say why.
thread_local std::string* t_collect = nullptr;

// Keeps a thread's whisper.cpp lines in `into` for one scope, however the
// scope is left: a loader that throws leaves no pointer to a dead text.
class CollectLines {
 public:
  // `into` must outlive this object. Scopes do not nest: leaving one sets the pointer to null, not
  // back to an outer text.
  explicit CollectLines(std::string& into) { t_collect = &into; }
  ~CollectLines() { t_collect = nullptr; }
  CollectLines(const CollectLines&) = delete;
  CollectLines& operator=(const CollectLines&) = delete;
};

void on_whisper_log(enum ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string line(text::strip(text));
  if (line.empty()) return;
  // Lines are joined with "; ", so "a" and "b" are kept as "a; b".
  if (t_collect) {
    if (!t_collect->empty()) *t_collect += "; ";
    *t_collect += line;
  }
  if (level == GGML_LOG_LEVEL_ERROR) {
    whisper_log()->warn("{}", line);
  } else {
    whisper_log()->debug("{}", line);
  }
}

// whisper_log_set replaces a callback global to the process, so it is set once, however many
// models are built and on whichever threads.
void route_logs_once() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

int worker_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the count is unknown. Otherwise half the hardware threads
  // are used, held between 1 and 4: 1 gives 1, 6 gives 3, 16 gives 4.
  if (n == 0) return 2;
  return static_cast<int>(std::min(4u, std::max(1u, n / 2)));
}

class WhisperTranscriber final : public Transcriber {
 public:
  // Takes ownership of `ctx`, which the destructor frees; a copy would free it a second time,
  // hence the deleted copy operations.
  WhisperTranscriber(whisper_context* ctx, SttOptions options) : ctx_(ctx), options_(std::move(options)) {}
  ~WhisperTranscriber() override { whisper_free(ctx_); }
  WhisperTranscriber(const WhisperTranscriber&) = delete;
  WhisperTranscriber& operator=(const WhisperTranscriber&) = delete;

  // Fails by the same exception as a real utterance, and leaves in language_ whatever was detected
  // for the silence.
  void warmup() override {
    // One second of silence runs every stage once (buffers, kernels).
    const std::vector<float> silence(WHISPER_SAMPLE_RATE, 0.0f);
    (void)run(silence);
  }

  std::string language() const override { return language_; }

  std::optional<std::string> transcribe(std::span<const float> samples) override {
    // Returns before whisper.cpp is called, so language() still tells of the run before.
    if (samples.empty()) return std::nullopt;
    return run(samples);
  }

 private:
  std::optional<std::string> run(std::span<const float> samples) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.beam_search.beam_size = options_.beam_size;
    p.n_threads = worker_threads();
    p.print_progress = false;
    p.print_realtime = false;
    p.print_special = false;
    p.print_timestamps = false;
    p.no_timestamps = true;
    // Both pointers lead into options_, which lives as long as this object, so they stay valid
    // throughout whisper_full. "auto" has whisper.cpp detect the language.
    p.language = options_.source_language ? options_.source_language->c_str() : "auto";
    p.initial_prompt = options_.hotwords ? options_.hotwords->c_str() : nullptr;
    const int rc = whisper_full(ctx_, p, samples.data(), static_cast<int>(samples.size()));
    // Thrown before language_ is touched, so a failed run keeps the earlier language.
    if (rc != 0) throw std::runtime_error("whisper.cpp yaziya cevirmedi (kod " + std::to_string(rc) + ")");
    const char* lang = whisper_lang_str(whisper_full_lang_id(ctx_));
    language_ = lang ? lang : "";
    const int n = whisper_full_n_segments(ctx_);
    if (n <= 0) return std::nullopt;
    std::string out;
    for (int i = 0; i < n; ++i) {
      const char* seg = whisper_full_get_segment_text(ctx_, i);
      if (seg) out += seg;
    }
    // Segments are joined without a separator because whisper.cpp's text carries its own spaces;
    // only the outer ones go. The copy is made before `out` is overwritten, as strip returns a
    // view into it.
    out = std::string(text::strip(out));
    if (out.empty()) return std::nullopt;
    return out;
  }

  whisper_context* ctx_;
  SttOptions options_;
  std::string language_;
};

}  // namespace

// A "/" left in place would name a subfolder: "Org/Base" becomes "ggml-org--base.bin".
std::filesystem::path whisper_model_path(const std::filesystem::path& models_dir, const std::string& model) {
  std::string name = text::lower(model);
  std::string mapped;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '/') {
      mapped += "--";
    } else {
      mapped += name[i];
    }
  }
  return models_dir / ("ggml-" + mapped + ".bin");
}

SttModule whisper_module(std::filesystem::path models_dir) {
  auto dir = std::make_shared<std::filesystem::path>(std::move(models_dir));
  // An empty folder stands for the default, which is looked up at each call rather than when the
  // module is made.
  auto resolve = [dir] { return dir->empty() ? app::data_dir() / "models" : *dir; };
  SttModule m;
  m.import = [resolve](const SttOptions& o) {
    const auto path = whisper_model_path(resolve(), o.model);
    // With an error code, a path that cannot be examined counts as a missing file instead of
    // throwing a filesystem_error.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw app::ModuleUnavailable(WHISPER_MODULE, "no model file " + path.string());
    }
  };
  m.build = [resolve](const SttOptions& o) -> std::unique_ptr<Transcriber> {
    route_logs_once();
    const auto path = whisper_model_path(resolve(), o.model);
    whisper_context_params cp = whisper_context_default_params();
    // Only the CPU back end is built in; any other device setting still runs
    // on the CPU.
    cp.use_gpu = false;
    // Declared outside the collecting scope, so the text is still there for the message after the
    // collector has let go of it.
    std::string reasons;
    whisper_context* ctx = nullptr;
    {
      CollectLines collect(reasons);
      ctx = whisper_init_from_file_with_params(path.c_str(), cp);
    }
    if (!ctx) {
      throw app::ModuleUnavailable(
          WHISPER_MODULE, "cannot load model " + path.string() + (reasons.empty() ? "" : " (" + reasons + ")"));
    }
    return std::make_unique<WhisperTranscriber>(ctx, o);
  };
  return m;
}

}  // namespace zorvik::stt
