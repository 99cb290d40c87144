#pragma once
// A PulseAudio daemon of one test's own, apart from the shared test server:
// its own runtime folder and socket, started and stopped (or killed) by its
// pid, so a test can take the sound server away and bring it back.
#include <sys/types.h>

#include <string>
#include <vector>

namespace zorvik::testing {

class PrivatePulse {
 public:
  // `script` holds the daemon's script lines after the native protocol
  // module (module loads, defaults); they are run again on every start.
  explicit PrivatePulse(std::vector<std::string> script);
  ~PrivatePulse();  // stops a running daemon and removes the folder
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Starts the daemon and waits until it answers (false when it does not
  // within a few seconds).
  bool start();
  // Ends the daemon the hard way (SIGKILL), as a crashed server ends.
  void kill();
  // Ends the daemon with SIGTERM and waits for it.
  void stop();
  bool running() const { return pid_ > 0; }

  // The server address for libpulse ("unix:<folder>/native").
  std::string server() const;
  // Runs pactl against this daemon; its output, the exit status in `status`.
  std::string pactl(const std::string& arguments, int* status = nullptr) const;

 private:
  bool answers() const;

  std::string folder_;
  std::string script_file_;
  pid_t pid_ = -1;
};

}  // namespace zorvik::testing
