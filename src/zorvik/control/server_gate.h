#pragma once
// The request gate of the control server: the Host, Origin and token checks
// that every request passes before anything is served. Pure functions on
// texts, so the rules can be read and tested apart from the sockets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::control {

// One HTTP request as the gate and the page server see it: the target
// (path and query) and the header lines as received.
struct HttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of the header `name` (compared without regard to case), in
  // the order received.
  std::vector<std::string> values(std::string_view name) const;
};

// Whether a Host header value (or an Origin's authority) names this server:
// the bound port must follow a loopback name, or, when the server's own host
// is not a loopback name, a literal IP address. Nothing else passes.
bool _host_ok(const std::optional<std::string>& value, int bound_port, std::string_view own_host);

// Whether an upgrade may come from this Origin: none, "null", "file://", or
// an http origin whose authority passes the Host check.
bool _origin_ok(const std::optional<std::string>& origin, int bound_port, std::string_view own_host);

// Whether the target's query carries `token` as its first non-empty `token`
// parameter; compared in constant time for equal lengths.
bool _token_ok(std::string_view target, std::string_view token);

// The gate's verdict on one request.
struct GateVerdict {
  enum Kind { refuse_host, refuse_origin, refuse_token, upgrade, page } kind;
  // For the refusals that are logged: the log line (values in quoted form).
  std::string log_line;
};

GateVerdict gate(const HttpRequest& request, int bound_port, std::string_view own_host, std::string_view token);

}  // namespace zorvik::control
