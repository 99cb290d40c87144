// Holds the control server's address until the real server is built: it
// binds and listens on the configured address, so a taken port is found at
// start, and accepts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "zorvik/cli/run.h"

namespace zorvik::cli {
namespace {

// Draws 24 bytes from the system's random device and writes each as two lowercase hex digits, 48
// characters in all; the byte 0x0a becomes "0a".
std::string random_token() {
  unsigned char bytes[24] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, bytes, sizeof bytes);
    ::close(fd);
  }
  std::string out;
  // Two digits and the terminating NUL that snprintf adds.
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

class StubServer final : public EngineServer {
 public:
  StubServer(std::string host, int port) : host_(std::move(host)), port_(port), token_(random_token()) {}
  ~StubServer() override { close_socket(); }

  loop::Task<void> start() override {
    bind_now();
    co_return;
  }
  loop::Task<void> stop() override {
    close_socket();
    co_return;
  }
  std::string url() const override { return "http://" + host_ + ":" + std::to_string(port_) + "/"; }
  std::string token() const override { return token_; }
  loop::Event& panel_seen() override { return seen_; }

 private:
  void bind_now() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1) {
      throw std::system_error(EINVAL, std::generic_category(), "bad address " + host_);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      // Saved before close, which may overwrite errno, so that the exception carries the reason
      // bind or listen failed.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), host_ + ":" + std::to_string(port_));
    }
    // Stored only once the socket listens: after a throw fd_ is still -1 and the destructor has
    // nothing to close.
    fd_ = fd;
  }
  // Resetting fd_ to -1 makes a repeated call harmless, as when stop() is followed by the
  // destructor.
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string host_;
  int port_;
  std::string token_;
  int fd_ = -1;
  loop::Event seen_;
};

}  // namespace

// Opens no socket; the address is first tried in start().
std::unique_ptr<EngineServer> make_stub_server(const std::string& host, int port) {
  return std::make_unique<StubServer>(host, port);
}

}  // namespace zorvik::cli
