/*
 * Downloads the body behind an https address and blocks the caller until it has arrived. http_get
 * decides which thread drives a private loop, and fetch then walks the redirect chain on that
 * loop, with a new Exchange and so a new connection for each hop. An Exchange takes its stream
 * through lookup, connect, TLS, request and response in that order, and passes these network steps
 * through within for their time limit. A step that fails or runs out of time becomes an HttpError,
 * which reaches the caller even from the helper thread.
 */
#include "zorvik/net/http_get.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "zorvik/loop/loop.h"
#include "zorvik/net/http.h"
#include "zorvik/net/url.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/ascii.h"

namespace zorvik::net {
namespace {

// An address read for the download; the reasons of net::parse_url all read
// as one.
Url read_url(const std::string& url) {
  try {
    return parse_url(url);
  } catch (const std::invalid_argument&) {
    throw HttpError("not a web address: " + url);
  }
}

// A Location value made absolute against the address that gave it.
std::string resolve_location(const std::string& base, const std::string& location) {
  // A relative Location keeps the scheme and host of the base: with the base path /dir/a, the
  // value b gives /dir/b. An absolute one replaces the base entirely, which is why fetch checks
  // the scheme again on the next hop.
  auto from = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) throw HttpError("not a web address: " + location);
  boost::urls::url out;
  if (!from || !boost::urls::resolve(*from, *ref, out)) throw HttpError("not a web address: " + location);
  return std::string(out.buffer());
}

// Other 3xx codes, such as 304, are not followed and end as an error in fetch.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body stays empty unless the status is 2xx, and location is empty when the header was absent.
struct Response {
  unsigned status = 0;
  std::string reason;
  std::string location;
  std::string body;
};

// One network step within the time limit; nothing when it ran out (the
// step's operation is then cancelled).
loop::Task<std::optional<IoResult>> within(std::chrono::milliseconds limit, loop::Task<IoResult> step) {
  bool timed_out = false;
  std::optional<IoResult> out;
  try {
    // The loop counts in seconds, so 1500 ms becomes 1.5. Only the loop's TimeoutError is turned
    // into an empty result; other exceptions, cancellation among them, pass through to the caller.
    loop::Task<IoResult> limited = loop::timeout(static_cast<double>(limit.count()) / 1000.0, std::move(step));
    out = co_await std::move(limited);
  } catch (const loop::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) out.reset();
  co_return out;
}

// One exchange over one connection, each step bounded by the timeout.
class Exchange {
 public:
  // Needs a loop running on this thread, since the stream is bound to it. The options are kept by
  // reference and must outlive the exchange; the address is copied.
  Exchange(const Url& url, const HttpGetOptions& o) : url_(url), o_(o), stream_(*loop::Loop::current()) {}

  loop::Task<Response> run() {
    std::shared_ptr<TlsContext> tls;
    try {
      // Done before any network step, so an unusable certificate file fails without a connection
      // being opened.
      tls = TlsContext::client(o_.ca_file);
    } catch (const std::runtime_error& e) {
      throw HttpError(std::string("cannot load the trusted certificates: ") + e.what());
    }

    std::optional<IoResult> r = co_await within(o_.timeout, stream_.resolve(url_.host, url_.port));
    if (!r) throw HttpError("timed out looking up " + url_.host);
    if (!r->ok()) throw HttpError("cannot look up " + url_.host + ": " + r->message);

    r = co_await within(o_.timeout, stream_.connect());
    if (!r) throw HttpError("timed out connecting to " + where());
    if (!r->ok()) throw HttpError("cannot connect to " + where() + ": " + r->message);

    // The name has to be set before the handshake, because the client sends it in its first TLS
    // message.
    if (!stream_.use_tls_client(tls, url_.host)) throw HttpError("cannot set the TLS server name for " + url_.host);
    r = co_await within(o_.timeout, stream_.handshake());
    if (!r) throw HttpError("timed out in the TLS handshake with " + where());
    if (!r->ok()) throw HttpError("TLS handshake with " + where() + " failed: " + r->message);

    HttpRequestMessage req;
    req.method = "GET";
    req.target = url_.target;
    // Each connection carries a single request, so the server is told to close it after the
    // answer.
    req.headers = {{"Host", host_and_port(url_)}, {"User-Agent", "Murvane"}, {"Accept", "*/*"}, {"Connection", "close"}};
    r = co_await within(o_.timeout, stream_.write(req));
    if (!r) throw HttpError("timed out sending the request to " + where());
    if (!r->ok()) throw HttpError("cannot send the request to " + where() + ": " + r->message);

    // The header first, then the body one buffer at a time, each read with
    // its own time limit: a slow but moving download is not cut off.
    HttpLimits limits;
    // The body limit is handed over with the header read; exceeding it comes back as body_limit,
    // which check_read turns into its own message.
    limits.body_bytes = o_.max_body_bytes;
    r = co_await within(o_.timeout, stream_.read_response_header(limits));
    check_read(r);
    const HttpResponseMessage head = stream_.response_head();
    Response out;
    out.status = static_cast<unsigned>(head.status);
    out.reason = head.reason;
    for (const auto& [name, value] : head.headers) {
      if (text::ascii_iequals(name, "location")) {
        out.location = value;
        break;
      }
    }
    // fetch needs only the status, reason and location of such answers, so their bodies are left
    // unread and the connection is given up with the exchange.
    if (is_redirect(out.status) || out.status < 200 || out.status > 299) co_return out;
    while (!stream_.response_done()) {
      r = co_await within(o_.timeout, stream_.read_response_some());
      // A body that runs to the end of the connection ends at the close,
      // also one without the TLS close notice.
      if (r && (r->failure == IoFailure::tls_truncated || r->failure == IoFailure::eof) &&
          stream_.response_ends_at_close())
        r = stream_.end_response_at_close();
      check_read(r);
    }
    out.body = stream_.take_response().body;
    co_return out;
  }

 private:
  // Returns only when the read succeeded. An empty result means that the time limit ran out, so it
  // must be tested before the result is looked into.
  void check_read(const std::optional<IoResult>& r) const {
    if (!r) throw HttpError("timed out reading the response from " + where());
    if (r->ok()) return;
    if (r->failure == IoFailure::partial_message || r->failure == IoFailure::end_of_stream ||
        r->failure == IoFailure::tls_truncated)
      throw HttpError("the connection to " + where() + " closed before the whole response arrived");
    if (r->failure == IoFailure::body_limit) throw HttpError("the response from " + where() + " is too large");
    throw HttpError("cannot read the response from " + where() + ": " + r->message);
  }

  std::string where() const { return origin(url_); }

  Url url_;
  const HttpGetOptions& o_;
  HttpStream stream_;
};

// Both parameters are taken by value, so the coroutine frame owns them across suspensions and each
// Exchange can refer to the options.
loop::Task<std::string> fetch(std::string url, HttpGetOptions options) {
  std::string current = url;
  // The counter holds the redirects already followed. With max_redirects 5, up to six requests are
  // sent, and a redirect in the sixth answer throws; with 0 the first redirect does.
  for (int redirects = 0;; ++redirects) {
    const Url u = read_url(current);
    // Checked on every hop before a connection is made, so a redirect cannot lead the download off
    // https.
    if (u.scheme != "https") {
      if (redirects > 0) throw HttpError("refused a redirect from https to " + u.scheme + ": " + current);
      throw HttpError("only https addresses are fetched: " + current);
    }
    std::optional<Exchange> exchange;
    exchange.emplace(u, options);
    Response r = co_await exchange->run();
    // Ends the old stream before the next hop, so no two connections of one download are held
    // together.
    exchange.reset();
    if (is_redirect(r.status)) {
      if (r.location.empty()) throw HttpError("HTTP " + std::to_string(r.status) + " without a Location from " + current);
      if (redirects >= options.max_redirects)
        throw HttpError("too many redirects (more than " + std::to_string(options.max_redirects) + ") from " + url);
      current = resolve_location(current, r.location);
      continue;
    }
    if (r.status < 200 || r.status > 299) {
      std::string text = "HTTP " + std::to_string(r.status);
      if (!r.reason.empty()) text += " " + r.reason;
      throw HttpError(text + " for " + current);
    }
    co_return std::move(r.body);
  }
}

std::string fetch_on_own_loop(const std::string& url, const HttpGetOptions& options) {
  loop::Loop own;
  return own.run(fetch(url, options));
}

}  // namespace

std::string http_get(const std::string& url, const HttpGetOptions& options) {
  if (loop::Loop::current() == nullptr) return fetch_on_own_loop(url, options);
  // A thread can run one loop at a time.
  std::string body;
  // An exception leaving a thread's function would end the program, so it is stored here and
  // rethrown on the calling thread.
  std::exception_ptr failure;
  std::thread worker = start_named_thread("zorvik-http-get", [&] {
    try {
      body = fetch_on_own_loop(url, options);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The worker writes to this function's locals by reference, so they may be read, or go out of
  // scope, only after the join. The caller's own loop stands still meanwhile.
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return body;
}

}  // namespace zorvik::net
