#pragma once
// Web addresses as the program reads them, and the one rule for an address
// a client opens: Boost.URL reads them (RFC 3986); what the program adds is
// here: the ports of the schemes it speaks, no user part in an address, and
// plain (unencrypted) traffic only to this computer. The settings check
// their address settings by the same rule as the clients that open them, so
// a value the loading accepts is one the client accepts.
#include <string>
#include <string_view>

namespace zorvik::text {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written, without the brackets of an IPv6 address
  std::string port;    // the scheme's own when none is given (see below)
  std::string target;  // path and query, "/" at least; the fragment dropped
};

// Reads an absolute address with a host. The port is http's and ws's 80 or
// https's and wss's 443 when none (or an empty one) is given, and empty
// for another scheme without one. Throws std::invalid_argument, with a
// short reason, for a text that is no such address, one with a user part
// ("user@host": never sent anywhere, and a way to show a reader another
// host than the one connected to), or a port that is not one.
Url parse_url(std::string_view url);

// The scheme's port when none is given: "80", "443", or "".
std::string default_port(std::string_view scheme);

// The names this computer's own services listen on and accept, compared
// exactly (no other spelling of the loopback addresses).
inline constexpr std::string_view LOOPBACK_NAMES[] = {"127.0.0.1", "localhost", "::1"};
bool is_loopback_name(std::string_view host);
// Any name of this computer a client may use: "localhost" or a loopback
// address (127.0.0.0/8, ::1), in brackets or not.
bool is_loopback_host(std::string_view host);

// Refuses (std::invalid_argument, with a short reason) an address that is
// not written "https://" or "http://" (in lower case: the live clients map
// exactly these onto their WebSocket schemes), that parse_url refuses, or
// that is plain http to another computer.
void check_url_allowed(std::string_view url);

}  // namespace zorvik::text
