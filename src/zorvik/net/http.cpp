/*
 * Carries HTTP/1.1 messages over one socket, with or without TLS, and turns the error codes of its
 * I/O steps into `IoResult` values. Reads and writes reach the wire through `on_stream`, which
 * hands a generic callable either the TLS layer or the bare socket; small coroutine templates then
 * start the Asio or Beast operation there. The read buffer and the two parsers live in the
 * stream's `Impl`, so bytes left over by one read are the input of the next. A client resolves,
 * connects, optionally sets TLS and shakes hands, then writes and reads. The response header has
 * to be read first, because the later response reads use the parser which that step creates.
 */
#include "zorvik/net/http.h"

#include <openssl/ssl.h>

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zorvik/loop/asio.h"
#include "zorvik/net/resolve.h"

namespace zorvik::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Packs the error code and the result into one tuple, which lets the steps below unpack `ec`
// instead of catching an exception.
constexpr auto use_nothrow = asio::as_tuple(loop::use_task);

using TlsStream = ssl::stream<tcp::socket&>;
// Beast's parser throws std::length_error out of the read (and so out of
// the loop) for a field longer than its fields can hold (64 KiB), however
// high the header limit: such a field reads as the header over its bound.
template <bool isRequest>
class BoundedParser : public http::parser<isRequest, http::string_body> {
 private:
  // Takes the place of the parser's own field storage, so it has to insert the field itself.
  // Setting `ec` stops the parse, and `outcome` then reports `IoFailure::header_limit`.
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    try {
      this->get().insert(name, name_string, value);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
  }
};
using RequestParser = BoundedParser<true>;
using ResponseParser = BoundedParser<false>;

IoResult outcome(const error_code& ec) {
  if (!ec) return {};
  IoFailure kind = IoFailure::other;
  // The specific parser errors have to be tested before the category test at the end, since they
  // belong to the same Beast HTTP category. That last test catches the remaining syntax errors as
  // `bad_message`; a refused connection has another category and stays `other`.
  if (ec == asio::error::eof) kind = IoFailure::eof;
  else if (ec == http::error::end_of_stream) kind = IoFailure::end_of_stream;
  else if (ec == http::error::partial_message) kind = IoFailure::partial_message;
  else if (ec == ssl::error::stream_truncated) kind = IoFailure::tls_truncated;
  else if (ec == http::error::header_limit) kind = IoFailure::header_limit;
  else if (ec == http::error::body_limit) kind = IoFailure::body_limit;
  else if (ec.category() == error_code(http::error::end_of_stream).category()) kind = IoFailure::bad_message;
  return {kind, ec.message()};
}

template <class Stream, class Parser>
loop::Task<IoResult> read_header_on(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  // The byte count is dropped in all these helpers: the parser itself knows how far the message
  // has come.
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
  (void)n;
  co_return outcome(ec);
}

template <class Stream, class Parser>
loop::Task<IoResult> read_some_on(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  // Ends after one read's worth of progress, so a good result doesn't mean the message is
  // complete; the parser's `is_done` tells that.
  auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_nothrow);
  (void)n;
  co_return outcome(ec);
}

template <class Stream, class Parser>
loop::Task<IoResult> read_on(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  // Continues from wherever the parser stands, so it serves both a fresh parser and one that
  // already holds its header.
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
  (void)n;
  co_return outcome(ec);
}

template <class Stream, class Message>
loop::Task<IoResult> write_on(Stream& stream, Message& message) {
  // `message` is only referenced while the write runs; the calling `write` keeps it in its own
  // coroutine frame until this ends.
  auto [ec, n] = co_await http::async_write(stream, message, use_nothrow);
  (void)n;
  co_return outcome(ec);
}

template <class Stream>
loop::Task<IoResult> write_bytes_on(Stream& stream, const std::string& bytes) {
  // Asio repeats the write until the whole string is sent. The buffer points into `bytes` without
  // copying, so the string has to outlive the operation.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), use_nothrow);
  (void)n;
  co_return outcome(ec);
}

HttpFields fields_of(const http::fields& fields) {
  HttpFields out;
  // Repeated fields stay separate entries, and each name keeps the spelling it was received with.
  for (const auto& field : fields) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

template <class Parser>
void set_limits(Parser& parser, const HttpLimits& limits) {
  // Limits have to be in place before the header is read: Beast compares a declared Content-Length
  // with the body limit as soon as the header is complete.
  if (limits.header_bytes) parser.header_limit(*limits.header_bytes);
  if (limits.body_bytes) parser.body_limit(*limits.body_bytes);
}

}  // namespace

bool IoResult::parse_failure() const noexcept {
  // `eof` and `tls_truncated` count as failures of the connection, not of the parser, and so
  // answer false.
  switch (failure) {
    case IoFailure::end_of_stream:
    case IoFailure::partial_message:
    case IoFailure::header_limit:
    case IoFailure::body_limit:
    case IoFailure::bad_message: return true;
    default: return false;
  }
}

std::string http_status_text(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// --- TLS contexts -------------------------------------------------------------

struct TlsContext::Impl {
  explicit Impl(ssl::context::method method) : context(method) {}
  ssl::context context;
  bool server = false;
};

TlsContext::TlsContext() = default;
TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> TlsContext::client(const std::optional<std::filesystem::path>& ca_file) {
  std::shared_ptr<TlsContext> out(new TlsContext());
  out->impl_ = std::make_unique<Impl>(ssl::context::tls_client);
  error_code ec;
  // A given file replaces the system's certificates rather than adding to them.
  if (ca_file) out->impl_->context.load_verify_file(ca_file->string(), ec);
  else out->impl_->context.set_default_verify_paths(ec);
  if (ec) throw std::runtime_error(ec.message());
  return out;
}

std::shared_ptr<TlsContext> TlsContext::server(std::string_view certificate_chain_pem,
                                               std::string_view private_key_pem) {
  std::shared_ptr<TlsContext> out(new TlsContext());
  out->impl_ = std::make_unique<Impl>(ssl::context::tls_server);
  out->impl_->server = true;
  error_code ec;
  out->impl_->context.use_certificate_chain(asio::buffer(certificate_chain_pem.data(), certificate_chain_pem.size()),
                                            ec);
  // The key comes after the chain so that OpenSSL can compare it with the loaded certificate and
  // refuse one that doesn't belong to it. Skipping this after a failed chain keeps the first error
  // for the message.
  if (!ec)
    out->impl_->context.use_private_key(asio::buffer(private_key_pem.data(), private_key_pem.size()),
                                        ssl::context::pem, ec);
  if (ec) throw std::runtime_error("the TLS certificate or key was refused: " + ec.message());
  return out;
}

// --- streams ------------------------------------------------------------------

struct HttpStream::Impl {
  explicit Impl(loop::Loop& lp) : socket(loop::executor(lp)) {}
  // `v6` has to name the address family the descriptor was really opened with.
  Impl(loop::Loop& lp, int fd, bool v6) : socket(loop::executor(lp), v6 ? tcp::v6() : tcp::v4(), fd) {}

  tcp::socket socket;
  // Declared before `tls`, and so destroyed after it: the context outlives the layer made from it.
  std::shared_ptr<TlsContext> tls_context;
  // Holds a reference to `socket`, which is declared earlier and therefore destroyed later. Empty
  // means plain TCP.
  std::optional<TlsStream> tls;
  bool tls_server = false;
  // Filled by `resolve` and used by `connect`; without a successful lookup it is empty and
  // connecting fails.
  tcp::resolver::results_type endpoints;
  // Shared by all parsed reads of the stream. It may hold bytes beyond the current message, which
  // the next parser or `take_buffered` picks up.
  beast::flat_buffer buffer;
  std::optional<RequestParser> request;
  std::optional<ResponseParser> response;
};

namespace {

// Runs `op` (a generic callable that starts the step on a stream) on the
// TLS layer when there is one, on the socket otherwise.
template <class Op>
loop::Task<IoResult> on_stream(HttpStream::Impl& im, Op op) {
  // Both branches are compiled, so `op` has to accept either stream type. It is held by value here
  // and thus lives until the awaited step ends.
  IoResult r;
  if (im.tls) r = co_await op(*im.tls);
  else r = co_await op(im.socket);
  co_return r;
}

}  // namespace

HttpStream::HttpStream(loop::Loop& loop) : impl_(std::make_unique<Impl>(loop)) {}
HttpStream::HttpStream(loop::Loop& loop, int fd, bool v6) : impl_(std::make_unique<Impl>(loop, fd, v6)) {}
HttpStream::~HttpStream() = default;

loop::Task<IoResult> HttpStream::resolve(std::string host, std::string port) {
  loop::Task<Resolved> looking = resolve_host(std::move(host), std::move(port));
  Resolved found = co_await std::move(looking);
  // A failed lookup leaves the endpoints of an earlier one untouched.
  if (!found.ec) impl_->endpoints = std::move(found.endpoints);
  co_return outcome(found.ec);
}

loop::Task<IoResult> HttpStream::connect() {
  auto [ec, endpoint] = co_await asio::async_connect(impl_->socket, impl_->endpoints, use_nothrow);
  (void)endpoint;
  if (!ec) {
    error_code ignored;
    // Sends small writes at once instead of letting the system gather them. A failure costs only
    // latency, so it doesn't fail the connection.
    impl_->socket.set_option(tcp::no_delay(true), ignored);
  }
  co_return outcome(ec);
}

bool HttpStream::use_tls_client(std::shared_ptr<TlsContext> tls, const std::string& host) {
  Impl& im = *impl_;
  im.tls_context = std::move(tls);
  im.tls.emplace(im.socket, im.tls_context->impl().context);
  im.tls_server = false;
  error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(im.tls->native_handle(), host.c_str())) return false;
  // Both settings are needed: this one demands a certificate from a trusted chain, the callback
  // ties that certificate to `host`. They take effect during the handshake.
  im.tls->set_verify_mode(ssl::verify_peer);
  im.tls->set_verify_callback(ssl::host_name_verification(host));
  return true;
}

void HttpStream::use_tls_server(std::shared_ptr<TlsContext> tls) {
  Impl& im = *impl_;
  im.tls_context = std::move(tls);
  im.tls.emplace(im.socket, im.tls_context->impl().context);
  im.tls_server = true;
}

loop::Task<IoResult> HttpStream::handshake() {
  Impl& im = *impl_;
  // Misuse by the caller, hence an exception and not an `IoResult`.
  if (!im.tls) throw std::logic_error("a handshake on a stream without TLS");
  auto [ec] = co_await im.tls->async_handshake(im.tls_server ? ssl::stream_base::server : ssl::stream_base::client,
                                               use_nothrow);
  co_return outcome(ec);
}

loop::Task<IoResult> HttpStream::tls_shutdown() {
  Impl& im = *impl_;
  // A plain stream has nothing to close at this level and reports success.
  if (!im.tls) co_return IoResult{};
  auto [ec] = co_await im.tls->async_shutdown(use_nothrow);
  co_return outcome(ec);
}

loop::Task<IoResult> HttpStream::write(const HttpRequestMessage& request) {
  Impl& im = *impl_;
  http::request<http::string_body> req;
  // The lookup is case-sensitive: "GET" is known, "get" is not.
  req.method(http::string_to_verb(request.method));
  if (req.method() == http::verb::unknown) throw std::invalid_argument("unknown method");
  req.target(request.target);
  req.version(static_cast<int>(request.version));
  // `insert` keeps fields of the same name side by side instead of replacing them.
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (request.body) {
    req.body() = *request.body;
    // Has to follow the fields and the body, because it computes Content-Length from the body and
    // replaces one given by the caller: "abc" gives 3.
    req.prepare_payload();
  }
  auto op = [&](auto& stream) { return write_on(stream, req); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

loop::Task<IoResult> HttpStream::write(const HttpResponseMessage& response) {
  Impl& im = *impl_;
  http::response<http::string_body> res;
  res.version(static_cast<int>(response.version));
  res.result(static_cast<http::status>(response.status));
  if (!response.reason.empty()) res.reason(response.reason);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  // No length is computed here. Without a Content-Length or chunked field from the caller, the
  // peer takes the body as running up to the close.
  res.body() = response.body;
  auto op = [&](auto& stream) { return write_on(stream, res); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

loop::Task<IoResult> HttpStream::write_bytes(std::string bytes) {
  Impl& im = *impl_;
  // `bytes` was taken by value, so this frame owns the text while the write refers to it.
  auto op = [&](auto& stream) { return write_bytes_on(stream, bytes); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

loop::Task<IoResult> HttpStream::read_request_header(HttpLimits limits) {
  Impl& im = *impl_;
  // Starts a new message but leaves `buffer` alone, so bytes that have already arrived are parsed
  // first.
  im.request.emplace();
  set_limits(*im.request, limits);
  auto op = [&](auto& stream) { return read_header_on(stream, im.buffer, *im.request); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

loop::Task<IoResult> HttpStream::read_request(HttpLimits limits) {
  Impl& im = *impl_;
  // After `read_request_header` the existing parser goes on and the `limits` passed here have no
  // effect.
  if (!im.request) {
    im.request.emplace();
    set_limits(*im.request, limits);
  }
  auto op = [&](auto& stream) { return read_on(stream, im.buffer, *im.request); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

HttpRequestMessage HttpStream::request() const {
  HttpRequestMessage out;
  if (!impl_->request) return out;
  const auto& msg = impl_->request->get();
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  out.version = msg.version();
  out.headers = fields_of(msg.base());
  // Sets the optional even when no body was read: it then holds an empty string.
  out.body = msg.body();
  return out;
}

loop::Task<IoResult> HttpStream::read_response_header(HttpLimits limits) {
  Impl& im = *impl_;
  // A new parser for each call with the same buffer lets a caller step over interim answers, even
  // when the final one came in the same packet.
  im.response.emplace();
  set_limits(*im.response, limits);
  auto op = [&](auto& stream) { return read_header_on(stream, im.buffer, *im.response); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

loop::Task<IoResult> HttpStream::read_response_some() {
  Impl& im = *impl_;
  // Needs an earlier `read_response_header`, which creates the parser used here and sets its
  // limits; the same holds for `read_response_rest`.
  auto op = [&](auto& stream) { return read_some_on(stream, im.buffer, *im.response); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

loop::Task<IoResult> HttpStream::read_response_rest() {
  Impl& im = *impl_;
  auto op = [&](auto& stream) { return read_on(stream, im.buffer, *im.response); };
  const IoResult r = co_await on_stream(im, op);
  co_return r;
}

// Can be true right after the header, for example for a 204 or a Content-Length of 0.
bool HttpStream::response_done() const { return impl_->response && impl_->response->is_done(); }

bool HttpStream::response_ends_at_close() const { return impl_->response && impl_->response->need_eof(); }

IoResult HttpStream::end_response_at_close() {
  error_code ec;
  // Completes a body that runs to the close. With a Content-Length of 10 and only 6 bytes read,
  // the result is `partial_message` instead. The response header must have been read.
  impl_->response->put_eof(ec);
  return outcome(ec);
}

HttpResponseMessage HttpStream::response_head() const {
  HttpResponseMessage out;
  if (!impl_->response) return out;
  const auto& msg = impl_->response->get();
  // The plain number is kept, so a code Beast has no name for survives.
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  out.version = msg.version();
  out.headers = fields_of(msg.base());
  return out;
}

HttpResponseMessage HttpStream::take_response() {
  HttpResponseMessage out = response_head();
  // Moves the body out of the parser, so it can be taken only once; the head is copied and stays
  // readable.
  if (impl_->response) out.body = std::move(impl_->response->get().body());
  return out;
}

std::string HttpStream::take_buffered() {
  const auto data = impl_->buffer.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  // Empties the buffer, so a second call returns an empty string.
  impl_->buffer.consume(impl_->buffer.size());
  return out;
}

int HttpStream::release() {
  // The TLS layer refers to the socket, so it goes first. The caller owns the returned descriptor
  // and has to close it.
  impl_->tls.reset();
  return impl_->socket.release();
}

void HttpStream::shutdown_send() noexcept {
  error_code ignored;
  // Ends only the sending side; the peer's remaining bytes can still be read.
  impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void HttpStream::shutdown_both() noexcept {
  error_code ignored;
  // Acts on the socket beneath any TLS layer, so no close notice is sent, and the descriptor stays
  // open until `close` or destruction.
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void HttpStream::close() noexcept {
  error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace zorvik::net
