#pragma once
// A blocking HTTPS download: one GET, its redirects followed, the whole body
// returned. It runs on an event loop of its own, so it may be called from
// any thread that may block, and it never touches the program's loop (on a
// thread that runs a loop, it runs on a thread of its own).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorvik::net {

// Any failure of the fetch; the text names what failed and is meant for the
// user.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpGetOptions {
  // The limit of each network step: name lookup, connect, TLS handshake,
  // sending the request and each read of the response.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Trust only the certificates in this PEM file instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  int max_redirects = 5;
  // A larger body is refused rather than held in memory.
  std::size_t max_body_bytes = 256u * 1024u * 1024u;
};

// Fetches `url` (https only; a redirect to plain http is refused) and
// returns the body of the final 2xx response. Throws HttpError.
std::string http_get(const std::string& url, const HttpGetOptions& options = {});

}  // namespace zorvik::net
