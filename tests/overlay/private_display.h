#pragma once
// A display of one test alone, with no window manager and no tray.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stream_lines.h"
#include "zorvik/platform/process.h"

namespace zorvik::testing {

// Whether an X server holds display `n`: its lock file, its socket file or
// its abstract socket (which answers even when the file is gone).
inline bool display_taken(int n) {
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
  if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") || std::filesystem::exists(socket)) return true;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, socket.data(), socket.size());
  const bool answered =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + 1 + socket.size()) == 0;
  ::close(fd);
  return answered;
}

// A display of this test alone, with no window manager and no tray: Xvfb
// on a free display number, on its unix sockets only. This process's
// DISPLAY names it while it lives.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    if (const char* d = std::getenv("DISPLAY")) before_ = d;
    // Another server starting at the same moment can take the same number;
    // the one that loses ends at once, and the next free number is tried.
    for (int n = 64; n < 200 && name_.empty(); ++n)
      if (!display_taken(n)) start(n);
    if (!name_.empty()) ::setenv("DISPLAY", name_.c_str(), 1);
  }
  ~PrivateDisplay() {
    if (before_) ::setenv("DISPLAY", before_->c_str(), 1);
    stop();
  }
  // ":N", or empty when no server started.
  const std::string& name() const { return name_; }

 private:
  void start(int n) {
    std::string error;
    auto child = platform::spawn_piped(
        {"Xvfb", ":" + std::to_string(n), "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
        &error);
    ASSERT_TRUE(child) << error;
    server_ = std::make_unique<platform::ChildProcess>(child->pid);
    out_ = std::make_unique<StreamLines>(std::move(child->out), "xvfb out");
    err_ = std::make_unique<StreamLines>(std::move(child->err), "xvfb err");
    // The number comes once the server listens; an end of output first
    // means it did not start.
    if (out_->wait_for("") == std::to_string(n)) {
      name_ = ":" + std::to_string(n);
      return;
    }
    stop();
  }
  void stop() {
    if (server_ && !server_->poll()) {
      server_->terminate();
      if (!server_->wait_for(10)) server_->kill();
      server_->wait_for(10);
    }
    out_.reset();
    err_.reset();
    server_.reset();
  }

  std::optional<std::string> before_;
  std::string name_;
  std::unique_ptr<platform::ChildProcess> server_;
  std::unique_ptr<StreamLines> out_, err_;
};

}  // namespace zorvik::testing
