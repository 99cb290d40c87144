#pragma once
// A fake live model server for tests: listens on 127.0.0.1 (random port),
// plain ws or wss with a self-signed certificate made at start, and plays a
// script per connection. It records each connection's request (path, query,
// headers), the setup message, every client message and every audio chunk
// (decoded). Runs on a thread of its own; every method is thread-safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::fake_live {

struct Step {
  enum Kind {
    Send,        // send `payload` as a text frame
    SendBinary,  // send `payload` as a binary frame
    Close,       // close with `code` and `reason` (code 0: no status)
    Drop,        // drop the TCP connection without a close frame
    Wait,        // wait `seconds`
    AwaitAudio,  // wait until `count` audio chunks have arrived
    AwaitClose,  // wait until the client closes
    Silent,      // stop reading and writing, keep the connection open
    AwaitUnread,  // wait until bytes arrive that the held reader leaves unread
    Release,      // the held reader reads on
    Flood,        // send `payload` over and over for `seconds`, or until a write fails
  };
  Kind kind = Send;
  std::string payload;
  int code = 1000;
  std::string reason;
  double seconds = 0.0;
  std::size_t count = 0;

  static Step of(Kind kind) {
    Step s;
    s.kind = kind;
    return s;
  }
  static Step send(std::string payload) {
    Step s;
    s.payload = std::move(payload);
    return s;
  }
  static Step close(int code, std::string reason = {}) {
    Step s = of(Close);
    s.code = code;
    s.reason = std::move(reason);
    return s;
  }
  static Step await_audio(std::size_t chunks) {
    Step s = of(AwaitAudio);
    s.count = chunks;
    return s;
  }
};

struct Script {
  int refuse_status = 0;  // answer the upgrade with this HTTP status
  enum Setup { Complete, CloseFirst, Hang } setup = Complete;
  int setup_close_code = 4401;
  std::string setup_close_reason;
  double setup_delay_s = 0.0;  // wait this long before answering setupComplete
  std::vector<Step> steps;  // after setupComplete; then the client's close is awaited
  // > 0: the reader stops after this many client messages past the setup,
  // until a Release step (what the client sends next, its close frame
  // among it, stays unread meanwhile). Bytes that came with the last message
  // read are taken in with it, not left unread: a client sends what is to
  // stay unread once that message has been recorded.
  std::size_t hold_reads_after = 0;
};

struct Connection {
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string setup;                           // the raw setup message
  std::vector<std::string> messages;           // every client message after the setup
  std::vector<std::string> audio;              // decoded realtimeInput audio chunks
  std::vector<std::string> audio_mime;
  bool client_closed = false;
  int client_close_code = 0;
  bool silenced = false;  // a Silent step ran: nothing read or written since
  bool flood_cut = false;  // a Flood step ended on a failed write: the client went first
  bool ended = false;
};

class FakeLiveServer {
 public:
  struct Options {
    bool tls = false;
  };
  FakeLiveServer();
  explicit FakeLiveServer(Options options);
  ~FakeLiveServer();
  FakeLiveServer(const FakeLiveServer&) = delete;
  FakeLiveServer& operator=(const FakeLiveServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  // The PEM file of the self-signed certificate (wss only).
  const std::filesystem::path& cert_file() const;

  // Scripts are taken by connections in order; the default serves the rest.
  void push_script(Script script);
  void set_default_script(Script script);

  std::vector<Connection> connections() const;
  std::size_t connection_count() const;
  // Waits (real time, bounded) until `pred` holds on the recorded connections.
  // The default bound only guards against a hang.
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Server messages.
  static std::string setup_complete();
  static std::string audio(const std::string& pcm, int rate = 24000);
  static std::string input_transcription(const std::string& text, bool finished = false);
  static std::string output_transcription(const std::string& text);
  static std::string interrupted(bool turn_complete = false);
  static std::string turn_complete();
  static std::string usage(std::int64_t prompt, std::int64_t response, std::int64_t total,
                           std::int64_t prompt_audio = 0, std::int64_t response_audio = 0);
  static std::string go_away(const std::string& time_left);
  static std::string resumption(const std::string& handle, bool resumable = true);
  static std::string voice_activity(const std::string& type);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvik::fake_live
