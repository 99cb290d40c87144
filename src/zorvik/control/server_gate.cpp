/*
 * Decides from a request's headers and target whether it gets a page, becomes a WebSocket or is
 * refused. The Host check comes first and applies to both kinds of request; an upgrade must then
 * pass the Origin check and last the token check. Host and Origin share one authority parser, so
 * both follow the same rules for names and ports. Nothing is kept between calls: the port, own
 * host and token are passed in each time.
 */
#include "zorvik/control/server_gate.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "zorvik/config/quote.h"
#include "zorvik/net/url.h"
#include "zorvik/text/ascii.h"
#include "zorvik/text/values.h"

namespace zorvik::control {
namespace {

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

struct Authority {
  std::string host;               // lower-cased
  std::optional<unsigned> port;   // none: no port or an empty one
};

// Reads `value` as the authority of a URL; none when it cannot be read.
std::optional<Authority> parse_authority(std::string_view value) {
  // The path is cut off before the search for '@', since an '@' in the path would otherwise be
  // taken for the end of the user info: "localhost:9701/a@b" must leave "localhost:9701".
  auto end = value.find_first_of("/?#");
  if (end != std::string_view::npos) value = value.substr(0, end);
  auto at = value.rfind('@');
  if (at != std::string_view::npos) value = value.substr(at + 1);

  Authority out;
  std::string_view port;
  const bool opens = value.find('[') != std::string_view::npos;
  const bool closes = value.find(']') != std::string_view::npos;
  if (opens || closes) {
    // A bracket is accepted only as part of a pair that opens the value. For "[::1]:9701" the
    // closing one is at index 4, so the inner text is "::1" and the rest is ":9701".
    if (!opens || !closes || value.front() != '[') return std::nullopt;
    auto close = value.find(']');
    std::string inner(value.substr(1, close - 1));
    if (!is_ipv6(inner)) return std::nullopt;
    out.host = text::ascii_lower(inner);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // The first colon splits host from port, so an unbracketed "::1:9701" gives an empty host and
    // the port ":1:9701", which the digit check below refuses.
    auto colon = value.find(':');
    out.host = text::ascii_lower(value.substr(0, colon));
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    auto first = port.find_first_not_of('0');
    std::string_view digits = first == std::string_view::npos ? std::string_view("0") : port.substr(first);
    // With leading zeros dropped, five digits make at most 99999, so the sum below cannot overflow
    // before it is compared with 65535. "009701" reads as 9701.
    if (digits.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 65535) return std::nullopt;
    out.port = n;
  }
  return out;
}

std::string quoted_or_none(const std::vector<std::string>& values) {
  if (values.empty()) return "None";
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + config::quoted(v);
  return out;
}

}  // namespace

std::vector<std::string> HttpRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) out.push_back(value);
  }
  return out;
}

bool _host_ok(const std::optional<std::string>& value, int bound_port, std::string_view own_host) {
  if (!value || value->empty()) return false;
  auto authority = parse_authority(*value);
  if (!authority) return false;
  // No default is filled in for a missing port: "localhost" alone fails whatever port is bound.
  if (!authority->port || static_cast<int>(*authority->port) != bound_port) return false;
  if (authority->host.empty()) return false;
  // The names this computer's services accept always pass; a server bound
  // to one of them takes no other name (a rebinding page's).
  if (net::is_loopback_name(authority->host)) return true;
  if (net::is_loopback_name(own_host)) return false;
  // Reached only when the server's own host is not a loopback name. Literal addresses pass
  // because, unlike a DNS name, they cannot be made to resolve elsewhere.
  return is_ipv4(authority->host) || is_ipv6(authority->host);
}

bool _origin_ok(const std::optional<std::string>& origin, int bound_port, std::string_view own_host) {
  // Browsers send an Origin with WebSocket handshakes, so a missing one points to another kind of
  // client, which still has to present the token.
  if (!origin) return true;
  if (*origin == "null" || *origin == "file://") return true;
  auto sep = origin->find("://");
  if (sep == std::string::npos) return false;
  // Only the scheme is compared here, without regard to case; "https" is refused even with a
  // matching host and port.
  if (text::ascii_lower(std::string_view(*origin).substr(0, sep)) != "http") return false;
  return _host_ok(origin->substr(sep + 3), bound_port, own_host);
}

bool _token_ok(std::string_view target, std::string_view token) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);

  std::optional<std::string> given;
  // Takes the first `token` parameter with a value and looks no further. "token=&token=abc" yields
  // "abc", but a wrong value followed by the right one is still refused. Pieces without '=' are
  // skipped.
  while (!given) {
    auto amp = query.find('&');
    // Without another '&', amp is npos and substr takes the whole remainder, so the last piece is
    // read before the loop ends.
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string name = text::form_decode(piece.substr(0, eq));
      std::string value = text::form_decode(piece.substr(eq + 1));
      if (!value.empty() && name == "token") given = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (!given || given->empty()) return false;
  // A token with characters outside ASCII never equals ours.
  if (std::any_of(given->begin(), given->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  // sodium_memcmp reads token.size() bytes from both sides, so the lengths must be equal before it
  // is called.
  if (given->size() != token.size()) return false;
  return sodium_memcmp(given->data(), token.data(), token.size()) == 0;
}

GateVerdict gate(const HttpRequest& request, int bound_port, std::string_view own_host, std::string_view token) {
  // A repeated Host or Origin is refused whole: picking one of them would
  // let a proxy and this server read different hosts from one request.
  auto hosts = request.values("Host");
  // The count is tested first, so front() is not called on an empty list when the header is
  // missing.
  if (hosts.size() != 1 || !_host_ok(hosts.front(), bound_port, own_host)) {
    return {GateVerdict::refuse_host, "refused a request for host " + quoted_or_none(hosts)};
  }
  auto upgrade = request.values("Upgrade");
  const bool is_upgrade = !upgrade.empty() && text::ascii_iequals(upgrade.front(), "websocket");
  // A page request needs no token, because the served page is what hands the token to the client.
  if (!is_upgrade) return {GateVerdict::page, {}};
  auto origins = request.values("Origin");
  std::optional<std::string> origin;
  if (!origins.empty()) origin = origins.front();
  // `origin` holds just the first value, so the count has to be tested as well to refuse a
  // repeated header.
  if (origins.size() > 1 || !_origin_ok(origin, bound_port, own_host)) {
    return {GateVerdict::refuse_origin, "refused a WebSocket from origin " + quoted_or_none(origins)};
  }
  // This refusal has no log line, unlike the two above, because the target may contain a token.
  if (!_token_ok(request.target, token)) return {GateVerdict::refuse_token, {}};
  return {GateVerdict::upgrade, {}};
}

}  // namespace zorvik::control
