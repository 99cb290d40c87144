#pragma once
// Where live sessions get their client: directly with the user's own API
// key, or through the relay with the signed-in account's access token (in
// the key's place) and the slot named in a request header.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/gemini/client.h"
#include "zorvik/loop/loop.h"
#include "zorvik/state/account.h"

namespace zorvik::gemini {

using LiveClientPtr = std::shared_ptr<LiveClient>;

class LiveClients {
 public:
  virtual ~LiveClients() = default;
  virtual bool relay() const { return false; }
  virtual void check() {}
  virtual loop::Task<LiveClientPtr> client() = 0;
  virtual void unauthorized() {}
  virtual std::optional<std::string> slot() const { return std::nullopt; }
};

// A client for the user's API key; throws std::runtime_error(MISSING_KEY)
// for an empty key.
LiveClientPtr build_client(const std::string& api_key, const std::optional<std::string>& api_version = std::nullopt);

// The relay's WebSocket base for its http(s)/ws(s) base URL; throws
// std::invalid_argument for any other scheme.
std::string websocket_base(std::string_view api_base);

// A client aimed at the relay: the token in the key's place and the slot
// header on every request. A plain (http:// or ws://) base is accepted only
// for a loopback host.
LiveClientPtr build_relay_client(const std::string& access_token, std::string_view api_base, std::string_view slot,
                                 const std::optional<std::string>& api_version = std::nullopt);

// Points `client`'s live connections at exactly `ws_base`, without TLS.
void plain_ws(LiveClient& client, const std::string& ws_base);

class DirectClients : public LiveClients {
 public:
  explicit DirectClients(std::optional<std::string> api_key, std::optional<std::string> api_version = std::nullopt);
  void check() override;
  loop::Task<LiveClientPtr> client() override;

 private:
  std::string _key;
  std::optional<std::string> _version;
  LiveClientPtr _client;
};

class RelayClients : public LiveClients {
 public:
  // `tokens` is not owned and outlives the provider. Throws
  // std::invalid_argument for an unsupported base URL.
  RelayClients(state::TokenSource& tokens, std::string api_base, std::string slot,
               std::optional<std::string> api_version = std::nullopt, double min_valid_s = 120.0);
  bool relay() const override { return true; }
  void check() override;
  loop::Task<LiveClientPtr> client() override;
  void unauthorized() override;
  std::optional<std::string> slot() const override { return _slot; }

  // Trusted certificates for the relay's TLS (tests); none: the system's.
  void set_ca_file(std::optional<std::string> ca_file) { _ca_file = std::move(ca_file); }

 private:
  state::TokenSource& _tokens;
  std::string _base;
  std::string _slot;
  std::optional<std::string> _version;
  double _min_valid;
  std::string _token;
  LiveClientPtr _client;
  std::optional<std::string> _ca_file;
};

}  // namespace zorvik::gemini
