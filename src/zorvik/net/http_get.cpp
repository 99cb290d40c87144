#include "zorvik/platform/http_get.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace zorvik::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Url parse_url(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) throw HttpError("not a web address: " + url);
  Url u;
  u.scheme = lower(url.substr(0, colon));
  const std::size_t rest = colon + 3;
  const std::size_t slash = url.find_first_of("/?#", rest);
  std::string authority = url.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  if (const auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  u.target = target;
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw HttpError("not a web address: " + url);
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (const auto c = authority.rfind(':'); c != std::string::npos) {
    u.host = authority.substr(0, c);
    u.port = authority.substr(c + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) throw HttpError("not a web address: " + url);
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return u;
}

std::string origin(const Url& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  std::string s = u.scheme + "://" + (v6 ? "[" + u.host + "]" : u.host);
  const bool default_port = (u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80");
  if (!default_port) s += ":" + u.port;
  return s;
}

// The path with its "." and ".." segments applied; the query is kept.
std::string remove_dot_segments(const std::string& target) {
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q);
  std::vector<std::string> kept;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(start, end - start);
    const bool last = end == path.size();
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (seg == ".") {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& seg : kept) out += "/" + seg;
  if (out.empty()) out = "/";
  return out + query;
}

// A Location value made absolute against the address that gave it.
std::string resolve_location(const Url& base, const std::string& location) {
  if (location.find("://") != std::string::npos) {
    const auto scheme_end = location.find("://");
    const auto first_special = location.find_first_of("/?#");
    if (first_special == std::string::npos || first_special > scheme_end) return location;
  }
  if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
  if (!location.empty() && location[0] == '/') return origin(base) + remove_dot_segments(location);
  std::string path = base.target;
  if (const auto q = path.find('?'); q != std::string::npos) path.erase(q);
  if (location.empty()) return origin(base) + base.target;
  if (location[0] == '?') return origin(base) + path + location;
  path.erase(path.rfind('/') + 1);
  return origin(base) + remove_dot_segments(path + location);
}

bool is_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Response {
  unsigned status = 0;
  std::string reason;
  std::string location;
  std::string body;
};

// One exchange over one connection. Each step starts an asynchronous
// operation and runs the private loop until it completes; the stream's
// expiry (or a timer, for the name lookup) bounds it.
class Exchange {
 public:
  Exchange(const Url& url, const HttpGetOptions& o) : url_(url), o_(o), tls_(ssl::context::tls_client) {}

  Response run() {
    error_code ec;
    if (o_.ca_file) tls_.load_verify_file(o_.ca_file->string(), ec);
    else tls_.set_default_verify_paths(ec);
    if (ec) throw HttpError("cannot load the trusted certificates: " + ec.message());

    const tcp::resolver::results_type endpoints = resolve();
    beast::ssl_stream<beast::tcp_stream> stream(ioc_, tls_);
    auto& layer = beast::get_lowest_layer(stream);

    layer.expires_after(o_.timeout);
    std::optional<error_code> done;
    layer.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { done = e; });
    ec = wait(done);
    if (ec == beast::error::timeout) throw HttpError("timed out connecting to " + where());
    if (ec) throw HttpError("cannot connect to " + where() + ": " + ec.message());

    if (!is_address(url_.host) && !SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str()))
      throw HttpError("cannot set the TLS server name for " + url_.host);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(url_.host));
    layer.expires_after(o_.timeout);
    done.reset();
    stream.async_handshake(ssl::stream_base::client, [&](error_code e) { done = e; });
    ec = wait(done);
    if (ec == beast::error::timeout) throw HttpError("timed out in the TLS handshake with " + where());
    if (ec) throw HttpError("TLS handshake with " + where() + " failed: " + ec.message());

    http::request<http::empty_body> req{http::verb::get, url_.target, 11};
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (url_.port != "443") host += ":" + url_.port;
    req.set(http::field::host, host);
    req.set(http::field::user_agent, "Murvane");
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    layer.expires_after(o_.timeout);
    done.reset();
    http::async_write(stream, req, [&](error_code e, std::size_t) { done = e; });
    ec = wait(done);
    if (ec == beast::error::timeout) throw HttpError("timed out sending the request to " + where());
    if (ec) throw HttpError("cannot send the request to " + where() + ": " + ec.message());

    // The header first, then the body one buffer at a time, each read with
    // its own time limit: a slow but moving download is not cut off.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(o_.max_body_bytes);
    layer.expires_after(o_.timeout);
    done.reset();
    http::async_read_header(stream, buffer, parser, [&](error_code e, std::size_t) { done = e; });
    ec = wait(done);
    if (ec) throw read_error(ec);
    Response r;
    r.status = parser.get().result_int();
    r.reason = std::string(parser.get().reason());
    if (auto it = parser.get().find(http::field::location); it != parser.get().end())
      r.location = std::string(it->value());
    if (is_redirect(r.status) || r.status < 200 || r.status > 299) return r;
    while (!parser.is_done()) {
      layer.expires_after(o_.timeout);
      done.reset();
      http::async_read_some(stream, buffer, parser, [&](error_code e, std::size_t) { done = e; });
      ec = wait(done);
      // A body that runs to the end of the connection ends at the close,
      // also one without the TLS close notice.
      if ((ec == ssl::error::stream_truncated || ec == asio::error::eof) && parser.need_eof()) {
        ec = {};
        parser.put_eof(ec);
      }
      if (ec) throw read_error(ec);
    }
    r.body = parser.release().body();
    return r;
  }

 private:
  tcp::resolver::results_type resolve() {
    tcp::resolver resolver(ioc_);
    asio::steady_timer timer(ioc_, o_.timeout);
    std::optional<error_code> done;
    bool timed_out = false;
    tcp::resolver::results_type results;
    resolver.async_resolve(url_.host, url_.port, [&](error_code e, tcp::resolver::results_type r) {
      done = e;
      results = std::move(r);
      timer.cancel();
    });
    timer.async_wait([&](error_code e) {
      if (!e) {
        timed_out = true;
        resolver.cancel();
      }
    });
    ioc_.restart();
    ioc_.run();
    if (timed_out) throw HttpError("timed out looking up " + url_.host);
    if (*done) throw HttpError("cannot look up " + url_.host + ": " + done->message());
    return results;
  }

  error_code wait(const std::optional<error_code>& done) {
    ioc_.restart();
    while (!done && ioc_.run_one() > 0) {
    }
    return done.value_or(asio::error::operation_aborted);
  }

  HttpError read_error(error_code ec) const {
    if (ec == beast::error::timeout) return HttpError("timed out reading the response from " + where());
    if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated)
      return HttpError("the connection to " + where() + " closed before the whole response arrived");
    if (ec == http::error::body_limit) return HttpError("the response from " + where() + " is too large");
    return HttpError("cannot read the response from " + where() + ": " + ec.message());
  }

  std::string where() const { return origin(url_); }

  Url url_;
  const HttpGetOptions& o_;
  asio::io_context ioc_;
  ssl::context tls_;
};

}  // namespace

std::string http_get(const std::string& url, const HttpGetOptions& options) {
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const Url u = parse_url(current);
    if (u.scheme != "https") {
      if (redirects > 0) throw HttpError("refused a redirect from https to " + u.scheme + ": " + current);
      throw HttpError("only https addresses are fetched: " + current);
    }
    Response r = Exchange(u, options).run();
    if (is_redirect(r.status)) {
      if (r.location.empty()) throw HttpError("HTTP " + std::to_string(r.status) + " without a Location from " + current);
      if (redirects >= options.max_redirects)
        throw HttpError("too many redirects (more than " + std::to_string(options.max_redirects) + ") from " + url);
      current = resolve_location(u, r.location);
      continue;
    }
    if (r.status < 200 || r.status > 299) {
      std::string text = "HTTP " + std::to_string(r.status);
      if (!r.reason.empty()) text += " " + r.reason;
      throw HttpError(text + " for " + current);
    }
    return std::move(r.body);
  }
}

}  // namespace zorvik::platform
