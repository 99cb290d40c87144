#pragma once
// The live model service's wire format, in one place: the setup message a
// connection opens with, the realtime audio message, and the decoding of the
// server's messages. Field names and their placement follow what the
// service's own client libraries put on the wire; a placement that turns out
// wrong is corrected here and nowhere else.
//
// Nothing here does input or output. The encoders return compact JSON text
// (one text frame each); the decoder takes one frame's payload.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::gemini {

// ---- connection configuration (what the setup message carries) ----------

struct AudioTranscriptionConfig {
  std::vector<std::string> language_codes;  // empty: no language hint
};

struct TranslationConfig {
  std::string target_language_code;
  bool echo_target_language = true;
};

struct AutomaticActivityDetection {
  std::optional<std::string> start_of_speech_sensitivity;  // START_SENSITIVITY_*
  std::optional<std::string> end_of_speech_sensitivity;    // END_SENSITIVITY_*
  std::optional<int> silence_duration_ms;
};

struct RealtimeInputConfig {
  std::optional<AutomaticActivityDetection> automatic_activity_detection;
  std::optional<std::string> activity_handling;  // START_OF_ACTIVITY_INTERRUPTS | NO_INTERRUPTION
  std::optional<std::string> turn_coverage;      // TURN_INCLUDES_ALL_INPUT ...
};

struct ThinkingConfig {
  std::optional<std::string> thinking_level;  // MINIMAL ...
  std::optional<int> thinking_budget;         // 0 = off
};

struct SlidingWindow {
  std::int64_t target_tokens = 0;
};

struct ContextWindowCompressionConfig {
  std::int64_t trigger_tokens = 0;
  std::optional<SlidingWindow> sliding_window;
};

struct SessionResumptionConfig {
  std::optional<std::string> handle;  // none: a fresh session
};

// The connection configuration; unset fields are left out of the setup.
struct LiveConnectConfig {
  std::vector<std::string> response_modalities;
  std::optional<std::string> system_instruction;
  std::optional<AudioTranscriptionConfig> input_audio_transcription;
  std::optional<AudioTranscriptionConfig> output_audio_transcription;
  std::optional<TranslationConfig> translation_config;
  std::optional<std::string> voice_name;  // speechConfig.voiceConfig.prebuiltVoiceConfig
  std::optional<RealtimeInputConfig> realtime_input_config;
  std::optional<ThinkingConfig> thinking_config;
  std::optional<bool> proactive_audio;  // proactivity.proactiveAudio
  std::optional<ContextWindowCompressionConfig> context_window_compression;
  std::optional<SessionResumptionConfig> session_resumption;
};

// The model name as the service wants it: "models/" in front unless it
// already starts with "models/" or "tunedModels/".
std::string wire_model_name(std::string_view model);

// {"setup":{...}} as compact JSON; bytes of its texts that are not UTF-8
// are written as U+FFFD.
std::string encode_setup(std::string_view model, const LiveConnectConfig& config);

// {"realtimeInput":{"audio":{"data":<base64>,"mimeType":mime}}}.
std::string encode_audio(std::span<const std::uint8_t> pcm, std::string_view mime_type);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Appends the decoded bytes to `out`; false when `text` is not base64.
bool base64_decode(std::string_view text, std::string& out);

// ---- server messages -----------------------------------------------------

struct ModalityTokenCount {
  std::optional<std::string> modality;  // "AUDIO", "TEXT", ...
  std::optional<std::int64_t> token_count;
};

struct UsageMetadata {
  std::optional<std::int64_t> prompt_token_count;
  std::optional<std::int64_t> response_token_count;
  std::optional<std::int64_t> total_token_count;
  std::optional<std::vector<ModalityTokenCount>> prompt_tokens_details;
  std::optional<std::vector<ModalityTokenCount>> response_tokens_details;
};

struct Transcription {
  std::string text;
};

struct ServerContent {
  bool interrupted = false;
  bool turn_complete = false;
  std::optional<Transcription> input_transcription;
  std::optional<Transcription> output_transcription;
};

struct SessionResumptionUpdate {
  std::string new_handle;  // empty when the server sent none
  bool resumable = false;
};

struct VoiceActivity {
  std::optional<std::string> voice_activity_type;  // ACTIVITY_START | ACTIVITY_END
};

struct GoAway {
  // The raw time left as the server wrote it ("50s"); a number is kept in
  // its decimal text form. None when absent or of another type.
  std::optional<std::string> time_left;
};

struct ServerMessage {
  bool setup_complete = false;
  // Decoded bytes of every modelTurn part's inline data, concatenated.
  std::string data;
  std::optional<SessionResumptionUpdate> session_resumption_update;
  std::optional<VoiceActivity> voice_activity;
  std::optional<UsageMetadata> usage_metadata;
  std::optional<GoAway> go_away;
  std::optional<ServerContent> server_content;
};

// A server frame that is not a JSON object or carries undecodable audio.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes one server frame (text or binary, UTF-8 JSON). Parts of the wrong
// type count as absent; throws ProtocolError for a frame that is not a JSON
// object or whose audio is not base64.
ServerMessage decode_server_message(std::string_view payload);

}  // namespace zorvik::gemini
