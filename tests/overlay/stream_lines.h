#pragma once
// One output stream of a child, read into lines on a thread of its own;
// each line is copied to this test's standard error as it comes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "director.h"
#include "zorvik/platform/process.h"

namespace zorvik::testing {

class StreamLines {
 public:
  StreamLines(platform::UniqueFd fd, std::string tag) : fd_(std::move(fd)), tag_(std::move(tag)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    reader_ = std::thread([this] { run(); });
  }
  ~StreamLines() {
    finish();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  StreamLines(const StreamLines&) = delete;
  StreamLines& operator=(const StreamLines&) = delete;

  // The first line that contains `text`, waiting for it (hang guard only);
  // empty when none came.
  std::string wait_for(const std::string& text) {
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, GUARD, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      return ended_;
    });
    return found;
  }

  // Stops reading once the writer has ended, taking in what the pipe still
  // holds, and returns every line.
  std::vector<std::string> finish() {
    if (reader_.joinable()) {
      const char stop = 1;
      if (::write(wake_[1], &stop, 1) != 1) {}
      reader_.join();
      ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
      char buf[4096];
      for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) take(buf, static_cast<std::size_t>(n));
      take_rest();
    }
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n > 0) {
          take(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // the end of the stream
      }
      if (fds[1].revents) return;
    }
    take_rest();
  }

  void take(const char* data, std::size_t n) {
    std::lock_guard lk(mu_);
    partial_.append(data, n);
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      add(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  void take_rest() {
    std::lock_guard lk(mu_);
    if (!partial_.empty()) add(std::exchange(partial_, std::string()));
    ended_ = true;
    cv_.notify_all();
  }
  void add(std::string line) {
    std::fprintf(stderr, "[%s] %s\n", tag_.c_str(), line.c_str());
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  platform::UniqueFd fd_;
  std::string tag_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool ended_ = false;
};

// The lines in which GLib's log (GTK, GDK, WebKit) reports a fault.
inline std::vector<std::string> glib_complaints(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find("-CRITICAL **") != std::string::npos || l.find("-WARNING **") != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace zorvik::testing
