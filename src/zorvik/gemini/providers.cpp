/*
 * Builds live clients in two ways: directly with an API key, or through a relay with an access
 * token in the key's place and the slot in a header. Both provider classes build their client on
 * first request and reuse it. The relay one builds a new client when the token source returns a
 * different token, and unauthorized() drops the pair so that the next request starts afresh.
 * check() reports a missing key or sign-in without building anything.
 */
#include "zorvik/gemini/providers.h"
#include "zorvik/text/text.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zorvik/config/env.h"
#include "zorvik/gemini/live.h"
#include "zorvik/net/url.h"

namespace zorvik::gemini {

namespace {

std::string clean_base(std::string_view api_base) {
  std::string_view s = text::strip(api_base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string quoted(std::string_view s) {
  // The argument as a quoted literal in single quotes.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

LiveClientPtr build_client(const std::string& api_key, const std::optional<std::string>& api_version) {
  if (config::key_missing(api_key)) throw std::runtime_error(std::string(MISSING_KEY));
  ClientOptions options;
  options.api_key = api_key;
  // An empty version counts as none and leaves the default of ClientOptions in place.
  if (api_version && !api_version->empty()) options.api_version = api_version;
  return LiveClient::create(std::move(options));
}

// The scheme is matched in lower case only. The error quotes the address as it was given, before
// stripping.
std::string websocket_base(std::string_view api_base) {
  std::string base = clean_base(api_base);
  if (base.starts_with("https://")) return "wss://" + base.substr(8);
  if (base.starts_with("http://")) return "ws://" + base.substr(7);
  if (base.starts_with("ws://") || base.starts_with("wss://")) return base;
  throw std::invalid_argument("relay base URL must be http(s)://...: " + quoted(api_base));
}

void plain_ws(LiveClient& client, const std::string& ws_base) { client.set_plain_ws_base(ws_base); }

LiveClientPtr build_relay_client(const std::string& access_token, std::string_view api_base, std::string_view slot,
                                 const std::optional<std::string>& api_version) {
  if (access_token.empty()) throw std::runtime_error("no access token for the relay");
  if (std::find(RELAY_SLOTS.begin(), RELAY_SLOTS.end(), slot) == RELAY_SLOTS.end()) {
    std::string known;
    for (auto s : RELAY_SLOTS) known += (known.empty() ? "" : ", ") + std::string(s);
    throw std::invalid_argument("relay slot " + quoted(slot) + ": expected one of " + known);
  }
  std::string base = clean_base(api_base);
  std::string ws_base = websocket_base(base);
  bool plain = ws_base.starts_with("ws://");
  if (plain && !net::is_loopback_host(parse_ws_url(ws_base).host))
    throw std::invalid_argument("relay base URL must be https:// for a host other than this computer: " +
                                quoted(api_base));
  ClientOptions options;
  options.api_key = access_token;
  // The client's own scheme rule would make ws:// a wss:// base; an
  // https base maps to the same wss:// address.
  options.base_url = base.starts_with("ws://") || base.starts_with("wss://")
                         ? (base.starts_with("wss://") ? "https://" + base.substr(6) : "http://" + base.substr(5))
                         : base;
  if (api_version && !api_version->empty()) options.api_version = api_version;
  options.headers.emplace_back(std::string(SLOT_HEADER), std::string(slot));
  auto client = LiveClient::create(std::move(options));
  // This setting is made on the client, not in its options, so code that rebuilds a client from
  // options() has to copy it too, as RelayClients::client does.
  if (plain) plain_ws(*client, ws_base);
  return client;
}

// An absent key is stored as an empty string and not tested here; check() and build_client do
// that.
DirectClients::DirectClients(std::optional<std::string> api_key, std::optional<std::string> api_version)
    : _key(api_key.value_or("")), _version(std::move(api_version)) {}

void DirectClients::check() {
  if (config::key_missing(_key)) throw std::runtime_error(std::string(MISSING_KEY));
}

loop::Task<LiveClientPtr> DirectClients::client() {
  if (!_client) _client = build_client(_key, _version);
  co_return _client;
}

// The discarded websocket_base call is made for its exception: an unsupported scheme fails at
// construction, not at the first client(). The slot and loopback rules are tested later, in
// build_relay_client.
RelayClients::RelayClients(state::TokenSource& tokens, std::string api_base, std::string slot,
                           std::optional<std::string> api_version, double min_valid_s)
    : _tokens(tokens),
      _base(std::move(api_base)),
      _slot(std::move(slot)),
      _version(std::move(api_version)),
      _min_valid(min_valid_s) {
  (void)websocket_base(_base);
}

void RelayClients::check() {
  if (!_tokens.ready()) throw SignedOut();
}

loop::Task<LiveClientPtr> RelayClients::client() {
  std::string token = co_await _tokens.access_token(_min_valid);
  // Compared after the await, because another call or unauthorized() may have changed the pair
  // while this one was suspended.
  if (!_client || token != _token) {
    // The token and its client change together, and only once the client
    // is built: a failed build keeps the previous pair.
    auto built = build_relay_client(token, _base, _slot, _version);
    if (_ca_file) {
      // Starting from the built client's options keeps its token, base address, version and slot
      // header; only the CA file is added.
      ClientOptions options = built->options();
      options.ca_file = _ca_file;
      auto with_ca = LiveClient::create(std::move(options));
      if (built->plain_ws_base()) with_ca->set_plain_ws_base(*built->plain_ws_base());
      built = std::move(with_ca);
    }
    _token = std::move(token);
    _client = std::move(built);
  }
  co_return _client;
}

// The token has to be handed to invalidate() before it is cleared. When none is held, as on a
// second call in a row, the token source is left alone.
void RelayClients::unauthorized() {
  if (!_token.empty()) _tokens.invalidate(_token);
  _client.reset();
  _token.clear();
}

}  // namespace zorvik::gemini
