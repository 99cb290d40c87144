/*
 * Formats a parsed address for messages and the Host field: https, host ::1 and port 8443 give
 * [::1]:8443.
 */
#include "zorvik/net/url.h"

#include <string>

namespace zorvik::net {

std::string host_and_port(const Url& url) {
  std::string out = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != default_port(url.scheme)) out += ":" + url.port;
  return out;
}

std::string origin(const Url& url) { return url.scheme + "://" + host_and_port(url); }

}  // namespace zorvik::net
