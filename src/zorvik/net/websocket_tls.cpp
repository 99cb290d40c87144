// WebSocket connections over TLS, and the TLS identities they use.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "zorvik/net/websocket_stream_of.h"

namespace zorvik::net {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using stream_detail::nothrow;
using TlsWs = boost::beast::websocket::stream<stream_detail::Gate<ssl::stream<boost::beast::tcp_stream>>>;

// Adds the server's half of the TLS handshake; a client runs its own through
// `tls_client_handshake`.
class TlsStream final : public stream_detail::StreamOf<TlsWs> {
 public:
  using StreamOf::StreamOf;

  loop::Task<ErrorCode> start_tls() override {
    auto [ec] = co_await ws().next_layer().next_layer().async_handshake(ssl::stream_base::server, nothrow);
    co_return ec;
  }
};

// The certificates a client trusts: the file as it is now, or the system's.
std::string trust_key(const WebSocket::ClientOptions& o) {
  // The empty key stands for the system's certificates. A file's key holds its path, size and
  // write time, so a file replaced on disk gets a context of its own while older connections keep
  // theirs.
  if (!o.ca_file) return {};
  std::error_code ec;
  std::string key = "file|" + *o.ca_file;
  const auto size = std::filesystem::file_size(*o.ca_file, ec);
  key += "|" + std::to_string(ec ? 0 : size);
  const auto written = std::filesystem::last_write_time(*o.ca_file, ec);
  key += "|" + std::to_string(ec ? 0 : written.time_since_epoch().count());
  return key;
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct TlsServerContext::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

TlsServerContext::TlsServerContext(const std::string& certificate_chain_pem, const std::string& private_key_pem)
    : impl_(std::make_unique<Impl>()) {
  // Both calls throw when the PEM text cannot be used, so a built object holds a certificate chain
  // and a key.
  impl_->ctx.use_certificate_chain(asio::buffer(certificate_chain_pem));
  impl_->ctx.use_private_key(asio::buffer(private_key_pem), ssl::context::pem);
}

TlsServerContext::~TlsServerContext() = default;

struct ClientTrust {
  ssl::context ctx{ssl::context::tls_client};
};

std::shared_ptr<ClientTrust> client_trust(const WebSocket::ClientOptions& o) {
  // A context that has loaded the system's certificates holds near a
  // megabyte of them; connections that trust the same certificates share
  // one for as long as any of them is open.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<ClientTrust>> in_use;
  const std::string key = trust_key(o);
  // Held through the loading too, so two callers with one key do not load the certificates twice.
  std::lock_guard lock(mutex);
  std::erase_if(in_use, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = in_use.find(key); it != in_use.end()) {
    // The last owner may let go between the sweep and this line; `lock` then gives null and a new
    // context is built.
    if (auto trust = it->second.lock()) return trust;
  }
  auto trust = std::make_shared<ClientTrust>();
  boost::system::error_code ec;
  if (o.ca_file) trust->ctx.load_verify_file(*o.ca_file, ec);
  else trust->ctx.set_default_verify_paths(ec);
  if (ec)
    throw ConnectError(ConnectError::Stage::trust, ec, 0, "cannot load the trusted certificates: " + ec.message());
  // Reached only after a successful load, so a failure is not remembered and the next call tries
  // again.
  in_use[key] = trust;
  return trust;
}

std::unique_ptr<WebSocket::Impl> tls_client(Socket socket, std::shared_ptr<ClientTrust> trust) {
  // Taken before `trust` is moved away. The context itself stays where it is, and the stream's
  // `keep_` then holds it for as long as the stream refers to it.
  ssl::context& ctx = trust->ctx;
  return std::make_unique<TlsStream>(std::move(trust), std::move(socket), ctx);
}

loop::Task<void> tls_client_handshake(WebSocket::Impl& connection, const std::string& host) {
  using Stage = ConnectError::Stage;
  // The cast is unchecked: the connection must be a TlsStream, as `tls_client` makes it.
  auto& stream = static_cast<TlsStream&>(connection).ws().next_layer().next_layer();
  // TLS server names are host names, so for an IP address none is sent.
  if (!is_address(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    throw ConnectError(Stage::tls, {}, 0, "cannot set the TLS server name for " + host);
  // Both settings must precede the handshake, which then also fails for a trusted certificate that
  // names another host.
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, nothrow);
  if (ec) throw ConnectError(Stage::tls, ec, 0, "TLS handshake with " + host + " failed: " + ec.message());
}

std::unique_ptr<WebSocket::Impl> tls_server(Socket socket, std::shared_ptr<TlsServerContext> tls) {
  ssl::context& ctx = tls->impl().ctx;
  return std::make_unique<TlsStream>(std::move(tls), std::move(socket), ctx);
}

}  // namespace zorvik::net
