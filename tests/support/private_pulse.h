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

  // Starts the daemon and waits until it answers (false when it exits
  // first: its log is printed).
  bool start();
  // Ends the daemon the hard way (SIGKILL), as a crashed server ends.
  void kill();
  // Ends the daemon with SIGTERM and waits for it (a paused one included).
  void stop();
  // Stops the daemon where it is (SIGSTOP), as a server that hangs; its
  // socket stays, and nothing it is asked is answered until `resume`.
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }

  // Daemon options added to the next starts ("--disallow-module-loading").
  void set_daemon_options(std::vector<std::string> options) { options_ = std::move(options); }
  // From the next start on the daemon runs as one started at log-in: with
  // `home` as its home folder and the user's own start-up script found
  // there in place of the test's script. That script has to serve the
  // daemon's socket itself (protocol_line()).
  void use_user_script(std::string home) { home_ = std::move(home); }
  // The script line that serves this daemon's socket.
  std::string protocol_line() const;

  // The server address for libpulse ("unix:<folder>/native").
  std::string server() const;
  // Runs pactl against this daemon; its output, the exit status in `status`.
  std::string pactl(const std::string& arguments, int* status = nullptr) const;

 private:
  bool answers() const;

  std::string folder_;
  std::string script_file_;
  pid_t pid_ = -1;
  std::vector<std::string> options_;
  std::string home_;  // empty: the test's script, the folder as home
};

}  // namespace zorvik::testing
