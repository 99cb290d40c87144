#pragma once
// Reference data about the models and providers: the panel's catalogue,
// the key variables, free-tier limits and audio prices. Constant tables and
// pure functions, callable from any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorvik::llm {

struct ModelInfo {
  std::string_view id;    // stored in the settings and passed to the service
  std::string_view name;  // the panel's label
  std::string_view note;  // a short remark shown beside the label

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct AudioPrice {
  double input_per_min;
  double output_per_min;

  friend bool operator==(const AudioPrice&, const AudioPrice&) = default;
};

extern const std::array<ModelInfo, 2> BACKENDS;
extern const std::array<ModelInfo, 2> DIALOG_MODELS;
extern const std::array<ModelInfo, 3> LLM_MODELS;

// Provider name -> environment variable of its API key, in order.
extern const std::array<std::pair<std::string_view, std::string_view>, 3> KEY_ENV;
// Model-id prefix -> free-tier tokens per minute, in order.
extern const std::array<std::pair<std::string_view, int>, 4> FREE_TPM;
// Model-id prefix -> price per minute of input and of output audio, in order.
extern const std::array<std::pair<std::string_view, AudioPrice>, 4> AUDIO_PRICE;

// Audio tokens in one minute of audio, both directions.
inline constexpr int TOKENS_PER_MIN = 1500;

// The environment variable of a provider's key ("gemini" -> "GEMINI_API_KEY"), or nullopt.
std::optional<std::string_view> key_env(std::string_view provider);

std::optional<AudioPrice> audio_price(std::string_view model);
std::optional<double> token_cost(std::string_view model, long long in_tokens, long long out_tokens);
std::optional<int> free_tpm(std::string_view model);

bool is_gemini3_live(std::string_view model);
bool supports_fast_mode(std::string_view model);
bool supports_effort(std::string_view model);
bool supports_adaptive_thinking(std::string_view model);

// {"backend": [...], "dialog": [...], "llm": [...]}, each row {"id", "name", "note"}; a fresh object.
nlohmann::json catalog();

// "" for none or empty; else four bullets, followed by the last four
// characters when the key is longer than eight characters.
std::string mask_key(std::optional<std::string_view> value);

}  // namespace zorvik::llm
