#pragma once
// The fake account server's inside, shared by its three files: the account
// API (fake_account_server.cpp), the fake Google (fake_google.cpp) and the
// relay front (fake_relay.cpp).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "fake_account/fake_account_server.h"
#include "zorvik/loop/loop.h"
#include "zorvik/loop/peer.h"
#include "zorvik/net/http.h"

namespace zorvik::fake_account {

namespace net = boost::asio;
namespace http = zorvik::net;
using tcp = net::ip::tcp;
using json = nlohmann::json;

// Form decoding: "+" is a space; a malformed escape stays as written.
std::string unform(const std::string& s);

struct Session {
  DeviceRecord record;
  std::string public_key;  // raw 32 bytes
  std::set<std::string> spent_refresh;  // rotated away: presenting one is reuse
  std::string last_refresh_body;        // the last accepted refresh, for replays
  std::string last_refresh_answer;
};

struct Pairing {
  PairingRecord record;
  std::string public_key;
};

// What a connection's thread tells a virtual clock: busy from the moment
// its request arrives until the connection is closed, except while its
// answer is held on purpose (then its socket is muted: what the client
// sends in the meantime, its close, waits unread).
struct Exchange {
  std::optional<loop::PeerBusy> busy;
  loop::PeerSocket socket;
};

struct FakeAccountServer::Impl {
  Options options;
  net::io_context ioc;
  std::shared_ptr<http::TlsContext> tls;
  tcp::acceptor acceptor{ioc};
  // From the moment it listens: a connection in its backlog is a request
  // about to be read, even before the accept thread first waits.
  loop::PeerSocket listening;
  std::filesystem::path cert_path;
  int port = 0;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> not_listening{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  std::map<std::string, std::deque<Reply>> pushed;
  std::map<std::string, Reply> sticky;
  std::map<std::string, std::deque<Reply>> served;
  std::uint64_t release_generation = 0;
  // The busy marks of the held answers: release() fills each, so that a
  // released answer is at work before its thread wakes.
  std::set<std::optional<loop::PeerBusy>*> held;
  std::vector<Request> log;
  std::vector<RefreshCheck> checks;
  std::function<double()> clock;
  std::map<std::string, Session> sessions;  // by device id
  std::vector<Pairing> pairings;
  double date_offset = 0.0;
  double ts_window = 300.0;
  double access_lifetime = 900.0;
  bool send_expiry = true;
  std::vector<std::string> dev_emails;
  bool replay_answers = false;
  std::map<std::string, std::int64_t> balances;
  std::string offer_code = "abcd-efgh";
  std::string offer_qr;
  std::int64_t offer_poll_ms = 1000;
  std::optional<double> offer_lifetime = 300.0;
  int relay_port = 0;
  std::vector<std::string> relayed;
  std::multimap<std::string, int> relay_fds;  // sockets of piped sessions by their token
  int relay_refused = 0;
  int serial = 0;
  std::deque<GoogleRedirect> redirects;
  std::map<std::string, std::string> code_challenges;  // code -> challenge
  std::set<std::string> id_tokens;
  TokenAnswer token_answer = TokenAnswer::IdToken;
  int good_tokens = 0;
  int bad_tokens = 0;

  static Reply unauthorized() { return Reply::json(401, R"({"code":"unauthorized","message":"no live session"})"); }

  // A blocked accept wakes for a connection: make one once the flag is set.
  void wake_acceptor();
  double now();
  std::optional<Reply> scripted(const std::string& route);
  // Under mu.
  json session_json(const Session& s);
  // Under mu.
  json account_json(const std::string& email);
  static std::optional<std::string> public_key_of(const json& body);
  // A new device session; under mu.
  Session& new_session(const std::string& key, const std::string& email, double t);
  Reply make_session(const json& body, const std::string& email);
  Reply refresh(const json& body, const std::string& raw);
  // The live session whose access token the request bears; under mu.
  Session* bearer(const Request& req, double t);
  Session* session_for_token(const std::string& token, double t);
  Reply me(const Request& req);
  Reply delete_device(const Request& req);
  Reply logout(const Request& req);
  Reply pair_start(const json& body);
  Reply pair_poll(const json& body);

  // The fake Google (fake_google.cpp).
  Reply google_auth(const Request& req);
  std::optional<Reply> google_token(const Request& req);

  // The default service behaviour; nullopt: close without an answer.
  std::optional<Reply> serve(const Request& req);
  std::string render(const Reply& r);
  // Waits until release() after `seen`, or the end, not busy and with the
  // socket muted; release() gives the exchange its mark back.
  void wait_release(std::uint64_t seen, Exchange& ex);
  // Reads one request and answers it on a private loop of the connection's
  // thread (the waits of scripted answers block it, which is fine there).
  // An upgrade to a WebSocket on the plain port comes back in `upgrade`,
  // with what the client sent after it in `early`, for the relay.
  loop::Task<void> serve_connection(http::HttpStream& stream, Exchange& ex, std::optional<Request>& upgrade,
                                    std::string& early);
  // The TLS handshake where the port has TLS, the exchange, the close notice.
  loop::Task<void> run_exchange(http::HttpStream& stream, Exchange& ex, std::optional<Request>& upgrade,
                                std::string& early);

  // The relay front (fake_relay.cpp).
  // Copies bytes one way until either side ends, then ends the writing
  // half so the other direction winds down too. Busy from the moment bytes
  // wait in `from` until they are written to `to`.
  static void pipe(tcp::socket& from, tcp::socket& to, const char* what);
  // The relay front: a live access token in the key's header is piped to
  // the live server, the upgrade request first, byte for byte. The
  // exchange's mark is given up once the pipes run.
  void relay(tcp::socket& client, const Request& req, const std::string& early, Exchange& ex);

  void run_connection(tcp::socket socket, std::optional<loop::PeerBusy> busy);
  void accept_loop();
};

}  // namespace zorvik::fake_account
