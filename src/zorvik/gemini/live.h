#pragma once
// What every live session and its users share: the live model constants,
// the relay's close codes, the two session errors, the classification of a
// failure, and the callbacks through which a session hands model speech,
// transcripts and usage to the mode that owns it.
//
// Everything here is plain and stateless; it may be used from any thread.
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zorvik/gemini/meter.h"
#include "zorvik/state/signed_out.h"

namespace zorvik::gemini {

inline constexpr std::string_view MODEL = "gemini-3.5-live-translate-preview";
inline constexpr std::string_view DIALOG_MODEL = "gemini-3.1-flash-live-preview";
inline constexpr int INPUT_RATE = 16000;
inline constexpr int OUTPUT_RATE = 24000;
inline constexpr int CHUNK_MS = 100;
inline constexpr int CHUNK_SAMPLES = INPUT_RATE * CHUNK_MS / 1000;
inline constexpr double GOODBYE_MARGIN_S = 1.5;
inline constexpr double GOODBYE_FALLBACK_S = 5.0;

inline constexpr int RELAY_UNAUTHORIZED = 4401;
inline constexpr int RELAY_OUT_OF_MINUTES = 4402;
inline constexpr int RELAY_FORBIDDEN = 4403;
inline constexpr int RELAY_SETUP_TIMEOUT = 4408;
inline constexpr int RELAY_SESSION_END = 4410;
inline constexpr int RELAY_BUSY = 4429;
inline constexpr int RELAY_UPSTREAM = 4500;
inline constexpr std::array<int, 7> RELAY_CODES = {RELAY_UNAUTHORIZED, RELAY_OUT_OF_MINUTES, RELAY_FORBIDDEN,
                                                   RELAY_SETUP_TIMEOUT, RELAY_SESSION_END, RELAY_BUSY,
                                                   RELAY_UPSTREAM};
bool is_relay_code(int code);
// The relay code for which the HTTP status of a refused upgrade stands.
std::optional<int> relay_code_for_http(int status);

inline constexpr std::string_view SLOT_HEADER = "x-murvane-slot";
inline constexpr std::array<std::string_view, 2> RELAY_SLOTS = {"translate", "understand"};
inline constexpr std::string_view MISSING_KEY =
    "GEMINI_API_KEY is not set. Add it to .env (get one at aistudio.google.com/apikey) or turn the relay on.";

// A quota or rate-limit failure of the live service; the message is the
// text of the failure it replaces.
class QuotaExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A session that the relay closed or refused with one of its close codes.
class RelayClosed : public std::runtime_error {
 public:
  explicit RelayClosed(int code, std::string reason = {});
  int code() const { return _code; }
  const std::string& reason() const { return _reason; }

 private:
  int _code;
  std::string _reason;
};

struct CloseFrame {
  int code = 0;
  std::string reason;
};

// A failure of the live client or its WebSocket: the message is safe to log
// (it never holds a key or token) and the facts are what the failure
// classification reads.
class LiveError : public std::runtime_error {
 public:
  struct Facts {
    std::optional<int> code;            // a code of the live service's own
    std::optional<std::string> details;  // its detail text
    std::optional<CloseFrame> rcvd;      // the close frame received, if any
    bool refused_upgrade = false;        // the upgrade got an HTTP answer
    std::optional<int> status_code;      // that answer's status
  };
  LiveError(const std::string& message, Facts facts) : std::runtime_error(message), _facts(std::move(facts)) {}
  const Facts& facts() const { return _facts; }

 private:
  Facts _facts;
};

// The signed-out error raised here (a relay provider whose token source is
// not ready).
class SignedOut : public std::runtime_error, public state::SignedOutMark {
 public:
  SignedOut() : std::runtime_error("signed_out") {}
  const std::string& code() const override { return _code; }

 private:
  std::string _code = "signed_out";
};

// Classification of a session's failure (none gives none / false).
std::optional<int> relay_close_code(const std::exception_ptr& err);
// The RelayClosed for an error that carries a relay code: the same error
// when it already is one, a new one otherwise; null for any other error.
std::exception_ptr as_relay_closed(const std::exception_ptr& err);
bool is_quota_error(const std::exception_ptr& err);
bool is_signed_out(const std::exception_ptr& err);
// The error's message, or "" for none.
std::string error_text(const std::exception_ptr& err);

// A duration as seconds: a number as it is, a text like "12.5s" parsed;
// none for a text that does not parse and for anything not finite.
std::optional<double> duration_seconds(std::optional<std::string_view> text);
inline std::optional<double> duration_seconds(double seconds) {
  return std::isfinite(seconds) ? std::optional<double>(seconds) : std::nullopt;
}

// Receivers of a session's server messages, called one at a time on the
// loop's thread, in message order, from the session's receive task. The
// first four are required; the rest do nothing unless set.
struct LiveCallbacks {
  std::function<void(std::string_view pcm16)> on_audio;
  std::function<void(std::string_view text)> on_heard;
  std::function<void(std::string_view text)> on_translated;
  std::function<void()> on_turn_end;
  std::function<void()> on_interrupted = [] {};
  std::function<void(bool start)> on_activity = [](bool) {};
  std::function<void(std::int64_t total)> on_usage = [](std::int64_t) {};
  std::function<void(const TokenCount&)> on_billed = [](const TokenCount&) {};
};

}  // namespace zorvik::gemini
