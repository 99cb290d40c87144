/*
 * Plays scripted WebSocket sessions to clients on a loopback port and records what they send. The
 * constructor binds the socket and starts one thread, whose loop accepts connections and spawns a
 * serve coroutine for each. Serve reads the request, takes a script and the setup message, then
 * plays the steps while a reader coroutine beside it takes in client messages. Both write to the
 * connection list under a mutex and signal a condition variable, so callers on other threads can
 * copy the list or wait on it. The destructor posts a stop event to the loop and joins the thread.
 */
#include "fake_live/fake_live_server.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_tls/test_tls.h"
#include "zorvik/loop/loop.h"
#include "zorvik/loop/peer.h"
#include "zorvik/net/listener.h"
#include "zorvik/net/websocket.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/ascii.h"

namespace zorvik::fake_live {

using json = nlohmann::json;

namespace {

std::string base64(const std::string& in) {
  // The encoded length counts a terminating NUL: 3 input bytes give 4 characters plus 1, so 5, and
  // the resize below cuts it back to 4.
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// What the client sent as base64; text that is not base64 gives "" (the
// test then sees an empty chunk).
std::string unbase64(const std::string& in) {
  // Four characters decode to at most 3 bytes, and the extra 3 cover a remainder: 8 characters
  // reserve 9 bytes for at most 6. The real length comes back in n.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  // With no end pointer passed, libsodium also fails on trailing characters it could not decode,
  // so partly valid text gives "" as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr, &n,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(n);
  return out;
}

// A listening socket on 127.0.0.1 with a free port.
int listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake live server: no socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("fake live server: cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

struct FakeLiveServer::Impl {
  Options options;
  std::shared_ptr<net::TlsServerContext> tls;
  std::filesystem::path cert_path;
  // Owned here until accept_one hands it to the listener and leaves -1 behind.
  int listen_fd = -1;
  int port = 0;
  std::thread thread;
  loop::LoopHandle loop;  // set by the server's thread before the constructor returns
  std::shared_ptr<loop::Event> stop;

  // Guards scripts, default_script and conns, which the server's thread and the callers' threads
  // share.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Script> scripts;
  Script default_script;
  // Entries are only appended, so an index stays valid for the server's life, while a reference
  // could dangle when the vector grows. That is why the coroutines carry an index.
  std::vector<Connection> conns;

  // Runs f on one connection under the lock, then wakes waiters after releasing it. f must not
  // call next_script or audio_count, which take the same non-recursive mutex.
  template <typename F>
  void record(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mu);
      f(conns[index]);
    }
    cv.notify_all();
  }

  // A queued script is moved out and serves one connection; the default is copied, so it can serve
  // any number.
  Script next_script() {
    std::lock_guard lock(mu);
    if (scripts.empty()) return default_script;
    Script s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  std::size_t audio_count(std::size_t index) {
    std::lock_guard lock(mu);
    return conns[index].audio.size();
  }

  // Reads client messages until a read fails or silence is asked for. The flags are shared with
  // serve: done is set here, while silent and released are set there.
  loop::Task<void> reader(std::shared_ptr<net::WebSocket> ws, std::size_t index, std::shared_ptr<bool> done,
                          std::shared_ptr<bool> silent, std::size_t hold_after, std::shared_ptr<bool> released) {
    // A read that had already completed when the silent step cancelled the
    // socket is not cancelled, so the flag is checked before every read as
    // well: a further read would answer the client's pings.
    std::size_t taken = 0;
    // While reads are held, what the client sends waits unread on purpose.
    loop::PeerSocket held;
    while (!*silent) {
      // With hold_after 2, two messages are read and the third pass waits here, looking again
      // every 5 ms until the Release step. With 0 this branch is not entered.
      if (hold_after > 0 && taken >= hold_after && !*released) {
        // The held socket is registered once per hold, not on each 5 ms pass, and is reset before
        // the next read.
        if (!held.registered()) {
          held = loop::PeerSocket(ws->native_handle(), "the fake live service's held reads");
          held.mute();
        }
        co_await loop::sleep(0.005);
        continue;
      }
      held.reset();
      ++taken;
      std::string_view message;
      const net::ErrorCode ec = co_await ws->read(message);
      if (*silent) co_return;  // stopped on purpose: the client is not gone
      if (ec) {
        // Code 0 stands for an end that was not a WebSocket close. Any read error sets
        // client_closed, whichever side ended the connection.
        int code = net::WebSocket::is_closed(ec) ? ws->reason().code : 0;
        record(index, [&](Connection& c) {
          c.client_closed = true;
          c.client_close_code = code;
        });
        *done = true;
        co_return;
      }
      std::string text(message);
      // Parsing without exceptions turns malformed text into a discarded value, which is not an
      // object, so such a message is kept in messages only.
      json j = json::parse(text, nullptr, false);
      record(index, [&](Connection& c) {
        c.messages.push_back(text);
        if (j.is_object() && j.contains("realtimeInput") && j["realtimeInput"].contains("audio")) {
          const auto& a = j["realtimeInput"]["audio"];
          // A chunk and its MIME type are pushed together, with "" for a missing key, so audio and
          // audio_mime keep matching indexes. The same lock covers messages, so a waiter sees all
          // three change at once.
          c.audio.push_back(unbase64(a.value("data", "")));
          c.audio_mime.push_back(a.value("mimeType", ""));
        }
      });
    }
  }

  // Takes one connection from handshake to end. An error before the setup message is recorded
  // returns early: the entry stays in conns with what was recorded so far, and ended stays false.
  loop::Task<void> serve(int fd, std::size_t index) {
    auto ws = std::shared_ptr<net::WebSocket>(net::WebSocket::server(fd, false, options.tls ? tls : nullptr));
    const net::ErrorCode tec = co_await ws->start_tls();
    if (tec) co_return;
    net::Request req;
    const net::ErrorCode rec = co_await ws->read_request(req);
    if (rec) co_return;
    // A target of "/live?a=1" gives path "/live" and query "a=1". Without a '?', substr up to npos
    // keeps the whole target as the path.
    auto q = req.target.find('?');
    record(index, [&](Connection& c) {
      c.path = req.target.substr(0, q);
      c.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      // Names that differ only in case fall on one key, and the last value wins.
      for (const auto& [name, value] : req.headers) c.headers[text::ascii_lower(name)] = value;
    });
    // Taken only once the request has been read, so a connection that fails earlier uses up no
    // script, and scripts go out in the order requests finish reading.
    Script script = next_script();
    if (script.refuse_status) {
      [[maybe_unused]] const net::ErrorCode ignored = co_await ws->refuse(script.refuse_status, "refused");
      record(index, [](Connection& c) { c.ended = true; });
      co_return;
    }
    const net::ErrorCode aec = co_await ws->accept();
    if (aec) co_return;
    std::string_view first;
    const net::ErrorCode sec = co_await ws->read(first);
    if (sec) co_return;
    // The setup message is read before the reader starts, so it is neither in messages nor counted
    // towards hold_reads_after.
    record(index, [&](Connection& c) { c.setup = std::string(first); });

    // This path returns before a reader exists, so client_closed stays false for it.
    if (script.setup == Script::CloseFirst) {
      [[maybe_unused]] const net::ErrorCode ignored =
          co_await ws->close(script.setup_close_code, script.setup_close_reason);
      record(index, [](Connection& c) { c.ended = true; });
      co_return;
    }
    // Plain bools are enough, since serve and reader both run on the loop's thread. Shared
    // ownership keeps them valid for whichever coroutine ends last.
    auto done = std::make_shared<bool>(false);
    auto silent = std::make_shared<bool>(false);
    auto released = std::make_shared<bool>(false);
    loop::Task<void> reading = loop::spawn("zorvik-fake-live-read",
                                           reader(ws, index, done, silent, script.hold_reads_after, released));
    // With Hang this block is skipped: no answer is sent, but the reader still records messages
    // until the client goes.
    if (script.setup == Script::Complete) {
      if (script.setup_delay_s > 0) co_await loop::sleep(script.setup_delay_s);
      const net::ErrorCode wec = co_await ws->write(setup_complete());
      (void)wec;  // a client gone already shows in the reader
      for (const Step& step : script.steps) {
        // Looked at between steps only, so a Wait or Flood already under way runs to its own end.
        if (*done) break;
        switch (step.kind) {
          case Step::Send:
          case Step::SendBinary: {
            [[maybe_unused]] const net::ErrorCode ignored =
                co_await ws->write(step.payload, step.kind == Step::SendBinary);
            break;
          }
          case Step::Close: {
            [[maybe_unused]] const net::ErrorCode ignored = co_await ws->close(step.code, step.reason);
            break;
          }
          case Step::Drop: ws->drop(); break;
          case Step::Wait: co_await loop::sleep(step.seconds); break;
          case Step::AwaitAudio:
            // At most 1000 sleeps of 5 ms, about 5 seconds; after that the script goes on even if
            // the chunks have not come. The count covers the whole connection, not just chunks
            // since this step began.
            for (int i = 0; i < 1000 && audio_count(index) < step.count && !*done; ++i) co_await loop::sleep(0.005);
            break;
          case Step::AwaitClose:
            // Bounded in the same way, at 2000 sleeps or about 10 seconds.
            for (int i = 0; i < 2000 && !*done; ++i) co_await loop::sleep(0.005);
            break;
          case Step::AwaitUnread:
            // Useful together with hold_reads_after, since a running reader would take the bytes
            // in. A held reader cannot set done, so only the byte count ends this wait early.
            for (int i = 0; i < 2000 && ws->unread_bytes() == 0; ++i) co_await loop::sleep(0.005);
            break;
          // Lasts for the rest of the connection: released before the hold begins, the reader does
          // not hold at all.
          case Step::Release: *released = true; break;
          case Step::Flood: {
            const double until = loop::monotonic() + step.seconds;
            while (loop::monotonic() < until) {
              const net::ErrorCode fec = co_await ws->write(step.payload);
              if (fec) {
                record(index, [](Connection& c) { c.flood_cut = true; });
                // Leaves only the while loop; the step then ends as it does when its time is up.
                break;
              }
            }
            break;
          }
          case Step::Silent: {
            // The reader stops (so pings go unanswered) and nothing is sent;
            // the socket stays open until the server goes.
            *silent = true;
            // The flag is set before the cancel, so the reader woken by it returns without
            // recording client_closed.
            ws->cancel();
            loop::PeerSocket quiet(ws->native_handle(), "the fake live service, silent");
            quiet.mute();
            record(index, [](Connection& c) { c.silenced = true; });
            // Nothing sets this event, so the coroutine stays suspended with the socket open until
            // the loop closes. Later steps do not run and ended stays false.
            loop::Event forever;
            co_await forever.wait();
            co_return;
          }
        }
      }
    }
    // Keep the connection (and the reader's stream) until the client goes.
    while (!*done) co_await loop::sleep(0.005);
    record(index, [](Connection& c) { c.ended = true; });
  }

  loop::Task<void> accept_loop() {
    for (;;) {
      const int fd = co_await accept_one();
      if (fd < 0) co_return;
      std::size_t index;
      {
        // The entry is added before serve runs, so indexes follow accept order and
        // connection_count includes connections whose handshake fails.
        std::lock_guard lock(mu);
        conns.emplace_back();
        index = conns.size() - 1;
      }
      cv.notify_all();
      loop::Task<void> conn = loop::spawn("zorvik-fake-live-conn", serve(fd, index));
      (void)conn;  // runs on its own; the loop's close ends it
    }
  }

  std::unique_ptr<net::Listener> listener;

  // The next connection, or -1 once the listener is gone.
  loop::Task<int> accept_one() {
    // Adopted on the first call, on the server's thread. The exchange leaves -1, so the destructor
    // does not close the descriptor a second time.
    if (!listener) listener = net::Listener::adopt(std::exchange(listen_fd, -1), false);
    const int fd = co_await listener->accept();
    co_return fd;
  }

  // Runs on the server's thread until the destructor says stop.
  void run(std::promise<void>& ready) {
    // At work whenever it has something to run: a client's virtual clock
    // waits for the answers it is about to send.
    loop::Loop lp({.test_peer = "the fake live service"});
    // loop and stop must be set before ready is signalled, because the constructor returns after
    // that and the destructor uses both without a lock. ready is a local of the constructor and
    // must not be touched afterwards.
    loop = lp.handle();
    stop = std::make_shared<loop::Event>();
    ready.set_value();
    lp.run(main());
    lp.close();
    // Sockets go before the loop that serves them.
    listener.reset();
  }

  loop::Task<void> main() {
    loop::Task<void> accepting = loop::spawn("zorvik-fake-live-accept", accept_loop());
    auto stopping = stop;
    co_await stopping->wait();
    // Closing the loop cancels every connection.
  }
};

FakeLiveServer::FakeLiveServer() : FakeLiveServer(Options{}) {}

FakeLiveServer::FakeLiveServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    auto [cert, key] = test_tls::make_certificate("fake-live");
    impl_->tls = std::make_shared<net::TlsServerContext>(cert, key);
    // The process id and the address of Impl keep the names apart between processes and between
    // servers alive at once.
    impl_->cert_path = std::filesystem::temp_directory_path() /
                       ("fake-live-" + std::to_string(::getpid()) + "-" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(impl_.get())) + ".pem");
    // The temporary stream closes at the end of this statement, so the file is written out before
    // a caller can ask for its path. The private key is not written to it.
    std::ofstream(impl_->cert_path) << cert;
  }
  // A return of 1 means already initialised, so several servers can be made in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // Listening starts before the thread does, so the port is final and early clients queue in the
  // kernel until the loop accepts them.
  impl_->listen_fd = listen_on_loopback(impl_->port);
  std::promise<void> ready;
  auto started = ready.get_future();
  impl_->thread = start_named_thread("zorvik-fake-live", [impl = impl_, &ready] { impl->run(ready); });
  started.wait();
}

FakeLiveServer::~FakeLiveServer() {
  // The event is set from the loop's own thread through post. The join must come before the
  // cleanup below, since until then the thread may still use listen_fd.
  auto stop = impl_->stop;
  impl_->loop.post([stop] { stop->set(); });
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (!impl_->cert_path.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(impl_->cert_path, ec);
  }
}

int FakeLiveServer::port() const { return impl_->port; }
std::string FakeLiveServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
const std::filesystem::path& FakeLiveServer::cert_file() const { return impl_->cert_path; }

void FakeLiveServer::push_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}
void FakeLiveServer::set_default_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->default_script = std::move(script);
}

std::vector<Connection> FakeLiveServer::connections() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller's snapshot does not change while the server
  // goes on recording.
  return impl_->conns;
}
std::size_t FakeLiveServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

// Checks pred at once and after each wake-up, and returns its last result when the limit passes.
// pred runs with the mutex held, so it must not call connections() or other methods that lock it.
bool FakeLiveServer::wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->conns); });
}

std::string FakeLiveServer::setup_complete() { return R"({"setupComplete":{}})"; }
std::string FakeLiveServer::audio(const std::string& pcm, int rate) {
  // nlohmann reads a brace list of string-first pairs as an object; json::array makes the parts
  // list an array whatever it holds. 4800 bytes of pcm become 6400 base64 characters.
  json part = {{"inlineData", {{"mimeType", "audio/pcm;rate=" + std::to_string(rate)}, {"data", base64(pcm)}}}};
  return json{{"serverContent", {{"modelTurn", {{"parts", json::array({part})}}}}}}.dump();
}
std::string FakeLiveServer::input_transcription(const std::string& text, bool finished) {
  return json{{"serverContent", {{"inputTranscription", {{"text", text}, {"finished", finished}}}}}}.dump();
}
std::string FakeLiveServer::output_transcription(const std::string& text) {
  return json{{"serverContent", {{"outputTranscription", {{"text", text}}}}}}.dump();
}
std::string FakeLiveServer::interrupted(bool turn_complete) {
  json c = {{"interrupted", true}};
  // The key is left out when not wanted, rather than sent as false.
  if (turn_complete) c["turnComplete"] = true;
  return json{{"serverContent", c}}.dump();
}
std::string FakeLiveServer::turn_complete() { return R"({"serverContent":{"turnComplete":true}})"; }
// Both detail lists carry one AUDIO entry even when its count is 0.
std::string FakeLiveServer::usage(std::int64_t prompt, std::int64_t response, std::int64_t total,
                                  std::int64_t prompt_audio, std::int64_t response_audio) {
  return json{{"usageMetadata",
               {{"promptTokenCount", prompt},
                {"responseTokenCount", response},
                {"totalTokenCount", total},
                {"promptTokensDetails", json::array({{{"modality", "AUDIO"}, {"tokenCount", prompt_audio}}})},
                {"responseTokensDetails", json::array({{{"modality", "AUDIO"}, {"tokenCount", response_audio}}})}}}}
      .dump();
}
std::string FakeLiveServer::go_away(const std::string& time_left) {
  return json{{"goAway", {{"timeLeft", time_left}}}}.dump();
}
std::string FakeLiveServer::resumption(const std::string& handle, bool resumable) {
  return json{{"sessionResumptionUpdate", {{"newHandle", handle}, {"resumable", resumable}}}}.dump();
}
std::string FakeLiveServer::voice_activity(const std::string& type) {
  return json{{"voiceActivity", {{"voiceActivityType", type}}}}.dump();
}

}  // namespace zorvik::fake_live
