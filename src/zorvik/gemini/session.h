#pragma once
// Live sessions: one object per connection to the live model. The owner
// builds it with a client (or a provider) and callbacks, enters it (this
// connects), sends 100 ms chunks of 16 kHz PCM while another task awaits
// `wait_closed`, exits it, and then reads `error`, `end_reason` and
// `next_handle`. A session never reconnects by itself.
//
// Everything runs on the event loop that entered the session, as loop tasks;
// callbacks are called synchronously from the session's receive task, in
// message order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorvik/gemini/client.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/protocol.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/loop/loop.h"

namespace zorvik::gemini {

// A ready client, or a provider whose client is fetched when the session is
// entered. A provider is not owned: its mode outlives the session.
class ClientRef {
 public:
  ClientRef(LiveClientPtr client) : client_(std::move(client)) {}  // NOLINT: implicit on purpose
  ClientRef(LiveClients& provider) : provider_(&provider) {}       // NOLINT
  const LiveClientPtr& client() const { return client_; }
  LiveClients* provider() const { return provider_; }

 private:
  LiveClientPtr client_;
  LiveClients* provider_ = nullptr;
};

class LiveSession {
 public:
  // Waits `seconds` on the loop's clock; cancellable. Tests may hand in one
  // of their own.
  using Sleep = std::function<loop::Task<void>(double seconds)>;

  virtual ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string& model() const { return model_; }
  // The connection configuration of this session's kind.
  virtual LiveConnectConfig config() const = 0;

  // Connects. Relay close codes come out as RelayClosed, quota failures as
  // QuotaExceeded, anything else as it came; no task is left behind.
  loop::Task<void> enter();
  // Stops the farewell timer and the receive task, waits for both, and
  // closes the connection. Never throws but for cancellation (and then only
  // after the tasks have ended).
  loop::Task<void> exit();

  // One chunk to the model. Sends from several tasks go out one after the
  // other, whole. The span's bytes must stay put until the send is done;
  // the string overload keeps its own.
  loop::Task<void> send_audio(std::span<const std::uint8_t> pcm16);
  loop::Task<void> send_audio(std::string pcm16);
  loop::Task<void> send_silence(double seconds);

  bool closed() const;
  // The audio messages the connection's socket still holds (see
  // LiveConnection::audio_in_socket); 0 while none is open.
  std::size_t audio_in_socket() const;
  // Until the receive loop has ended (at once for a session that is not
  // open). Any number of tasks may wait at the same time.
  loop::Task<void> wait_closed();

  const std::optional<std::string>& next_handle() const;
  const std::exception_ptr& error() const;
  bool going_away() const;
  const std::optional<double>& go_away_left() const;
  const std::optional<std::string>& end_reason() const;

  void set_sleep(Sleep sleep);

  struct State;  // shared with the session's tasks (session.cpp)

 protected:
  LiveSession(ClientRef client, std::string model, LiveCallbacks callbacks,
              std::optional<std::string> resume_handle, std::int64_t context_tokens);
  // Context window compression and session resumption, which every kind adds.
  void add_long_running(LiveConnectConfig& config) const;

 private:
  ClientRef client_;
  std::string model_;
  std::optional<std::string> resume_handle_;
  std::int64_t context_tokens_;
  std::shared_ptr<State> state_;
};

struct TranslateOptions {
  bool echo_target_language = true;
  std::optional<std::string> source_language;
  std::optional<std::string> system_instruction;
  std::optional<std::string> voice_name;
  std::optional<std::string> resume_handle;
  std::string model = std::string(MODEL);
  std::int64_t context_tokens = 4000;
};

class LiveTranslateSession : public LiveSession {
 public:
  LiveTranslateSession(ClientRef client, std::string target_language, LiveCallbacks callbacks,
                       TranslateOptions options = {});
  const std::string& target_language() const { return target_; }
  LiveConnectConfig config() const override;

 private:
  std::string target_;
  bool echo_;
  std::optional<std::string> source_;
  std::optional<std::string> system_;
  std::optional<std::string> voice_;
};

struct DialogOptions {
  std::optional<std::string> voice_name;
  std::optional<int> turn_silence_ms;
  bool allow_interruption = false;
  bool proactive_audio = false;
  std::optional<std::string> resume_handle;
  std::string model = std::string(DIALOG_MODEL);
  std::int64_t context_tokens = 16000;
};

class LiveDialogSession : public LiveSession {
 public:
  LiveDialogSession(ClientRef client, std::string system_instruction, LiveCallbacks callbacks,
                    DialogOptions options = {});
  bool live3() const;
  bool proactive() const { return proactive_ && !live3(); }
  // The API version a client for this model and choice must use; none is
  // the client's default.
  static std::optional<std::string> api_version(std::string_view model, bool proactive_audio);
  LiveConnectConfig config() const override;

 private:
  std::string system_;
  std::optional<std::string> voice_;
  std::optional<int> turn_silence_ms_;
  bool allow_interruption_;
  bool proactive_;
};

}  // namespace zorvik::gemini
