/*
 * Splits an absolute URL into scheme, host, port and target strings, and decides whether a client
 * may open it. check_url_allowed tests the raw prefix, runs parse_url, then asks is_loopback_host
 * about plain http. Every refusal is a thrown std::invalid_argument, so a Url that comes back has
 * a host and a target starting with "/". The functions share no state and can run in any order.
 */
#include "zorvik/text/url.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "zorvik/text/ascii.h"

namespace zorvik::text {

Url parse_url(std::string_view url) {
  if (url.find("://") == std::string_view::npos) throw std::invalid_argument("not an absolute URL");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("not a URL");
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) throw std::invalid_argument("not an absolute URL");
  if (u.has_userinfo()) throw std::invalid_argument("user information in a URL");
  // Boost.URL 1.81 ends the authority where its grammar stops and reads the
  // rest as the path ("h:8x/" as port 8 and path "x/"); after an authority a
  // path starts with "/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') throw std::invalid_argument("bad host or port");
  if (u.host_type() == boost::urls::host_type::ipvfuture) throw std::invalid_argument("bad host");
  Url out;
  out.scheme = ascii_lower(u.scheme());
  out.host = std::string(u.encoded_host_address());
  if (out.host.empty()) throw std::invalid_argument("no host");
  out.port = std::string(u.port());
  // The grammar lets only digits through, but any number of them.
  if (out.port.size() > 5 || (!out.port.empty() && std::stoul(out.port) > 65535)) throw std::invalid_argument("bad port");
  if (out.port.empty()) out.port = default_port(out.scheme);
  out.target = std::string(u.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  return out;
}

std::string default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

bool is_loopback_name(std::string_view host) {
  return std::find(std::begin(LOOPBACK_NAMES), std::end(LOOPBACK_NAMES), host) != std::end(LOOPBACK_NAMES);
}

bool is_loopback_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (is_loopback_name(host)) return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) return v6->is_loopback();
  return false;
}

void check_url_allowed(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) throw std::invalid_argument("expected an http(s):// URL");
  const Url u = parse_url(url);
  if (u.scheme == "http" && !is_loopback_host(u.host)) {
    throw std::invalid_argument("plain http is allowed only to this computer (127.0.0.1, ::1, localhost); " + u.host +
                                " needs https://");
  }
}

}  // namespace zorvik::text
