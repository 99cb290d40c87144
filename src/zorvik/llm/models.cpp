/*
 * Answers questions about model ids from constant tables and fixed name tests. The table lookups
 * walk from the top and return the first match, or nullopt when no row fits; token_cost builds on
 * audio_price, so a model without a price has no cost either. The catalog turns the three display
 * tables into JSON, and mask_key hides all but the tail of a key.
 */
#include "zorvik/llm/models.h"

#include <nlohmann/json.hpp>

#include "zorvik/text/text.h"

namespace zorvik::llm {

// The header's extern declarations give these tables external linkage; constexpr alone would keep
// them local to this file and break the link for other users.
constexpr std::array<ModelInfo, 2> BACKENDS = {{
    {"gemini_live", "Gemini canlı çeviri", "tek atlama, eşzamanlı, ~1 sn"},
    {"claude_pipeline", "Whisper → Claude → ElevenLabs", "ses klonlama, üslup; ~1.5 sn"},
}};

constexpr std::array<ModelInfo, 2> DIALOG_MODELS = {{
    {"gemini-3.1-flash-live-preview", "Gemini 3.1 Flash Live", "en hızlı: konuşma bitince ~1 sn"},
    {"gemini-2.5-flash-native-audio-latest", "Gemini 2.5 Native Audio", "proaktif ses (ilgisizse susar); 3-5 sn"},
}};

constexpr std::array<ModelInfo, 3> LLM_MODELS = {{
    {"claude-opus-5", "Claude Opus 5", "en iyi çeviri; fast mode"},
    {"claude-sonnet-5", "Claude Sonnet 5", "hızlı, ucuz, kaliteli"},
    {"claude-haiku-4-5", "Claude Haiku 4.5", "en ucuz, en hızlı"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> KEY_ENV = {{
    {"gemini", "GEMINI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"elevenlabs", "ELEVENLABS_API_KEY"},
}};

constexpr std::array<std::pair<std::string_view, int>, 4> FREE_TPM = {{
    {"gemini-3.1-flash-live-preview", 65000},
    {"gemini-3.5-live-translate-preview", 20000},
    {"gemini-3.5-transcribe-live", 20000},
    {"gemini-2.5-flash-native-audio-latest", 1000000},
}};

// The first prefix that fits wins, so a longer prefix must stand above a shorter one that it
// begins with. "gemini-3.1-flash-live" also covers "gemini-3.1-flash-live-preview".
constexpr std::array<std::pair<std::string_view, AudioPrice>, 4> AUDIO_PRICE = {{
    {"gemini-3.5-live-translate", {0.0053, 0.0315}},
    {"gemini-3.1-flash-live", {0.005, 0.018}},
    {"gemini-2.5-flash-native-audio", {0.005, 0.018}},
    {"gemini-3.5-transcribe-live", {0.005, 0.004}},
}};

std::optional<std::string_view> key_env(std::string_view provider) {
  for (const auto& [name, var] : KEY_ENV)
    if (name == provider) return var;
  return std::nullopt;
}

std::optional<AudioPrice> audio_price(std::string_view model) {
  for (const auto& [prefix, price] : AUDIO_PRICE)
    if (model.starts_with(prefix)) return price;
  return std::nullopt;
}

std::optional<double> token_cost(std::string_view model, long long in_tokens, long long out_tokens) {
  const auto price = audio_price(model);
  if (!price) return std::nullopt;
  // Prices are per minute, hence the division by tokens per minute below: 1500 in and 3000 out on
  // gemini-3.1-flash-live give (7.5 + 54) / 1500 = 0.041.
  const double sum = static_cast<double>(in_tokens) * price->input_per_min +
                     static_cast<double>(out_tokens) * price->output_per_min;
  return sum / TOKENS_PER_MIN;
}

std::optional<int> free_tpm(std::string_view model) {
  for (const auto& [prefix, tpm] : FREE_TPM)
    if (model.starts_with(prefix)) return tpm;
  return std::nullopt;
}

// Decides by lower-cased substrings alone; the version number in the id is not looked at.
bool is_gemini3_live(std::string_view model) {
  const std::string id = text::lower(model);
  if (id.find("live") == std::string::npos) return false;
  if (id.find("native-audio") != std::string::npos) return false;
  return id.find("translate") == std::string::npos;
}

bool supports_fast_mode(std::string_view model) { return model == "claude-opus-5" || model == "claude-opus-4-8"; }

// Excludes by prefix, so an id that is unknown here counts as supporting it.
bool supports_effort(std::string_view model) { return !model.starts_with("claude-haiku"); }

bool supports_adaptive_thinking(std::string_view model) { return !model.starts_with("claude-haiku"); }

nlohmann::json catalog() {
  auto rows = [](const auto& table) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : table) {
      list.push_back({{"id", std::string(m.id)}, {"name", std::string(m.name)}, {"note", std::string(m.note)}});
    }
    return list;
  };
  nlohmann::json out = nlohmann::json::object();
  out["backend"] = rows(BACKENDS);
  out["dialog"] = rows(DIALOG_MODELS);
  out["llm"] = rows(LLM_MODELS);
  return out;
}

std::string mask_key(std::optional<std::string_view> value) {
  if (!value || value->empty()) return "";
  const std::string_view v = *value;
  // Counted in code points; a stray byte that is no UTF-8 counts as one.
  const std::size_t count = text::length(v);
  std::string out = "\u2022\u2022\u2022\u2022";
  // The size of the cut prefix is a byte offset, so the tail starts on a character boundary. A
  // 12-character ASCII key skips 8 bytes and shows its last 4; an 8-character key shows bullets
  // only.
  if (count > 8) out.append(v.substr(text::cut(v, count - 4).size()));
  return out;
}

}  // namespace zorvik::llm
