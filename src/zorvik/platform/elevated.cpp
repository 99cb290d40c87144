#include "zorvik/platform/elevated.h"

#include <signal.h>

#include <fmt/format.h>

#include "zorvik/platform/process.h"

namespace zorvik::platform {

namespace {

void set(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

std::optional<int> run_elevated(const std::vector<std::string>& argv, std::optional<double> timeout_s,
                                std::string* error) {
  const std::filesystem::path pkexec = find_program("pkexec");
  if (pkexec.empty()) {
    set(error, "pkexec is not installed");
    return std::nullopt;
  }
  std::vector<std::string> command{pkexec.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  std::string spawn_error;
  const std::optional<pid_t> pid = spawn_process(command, {}, &spawn_error);
  if (!pid) {
    set(error, "cannot start pkexec: " + spawn_error);
    return std::nullopt;
  }
  int code = 0;
  if (!timeout_s) {
    code = wait_process(*pid);
  } else {
    ChildProcess child(*pid);
    if (!child.wait_for(*timeout_s)) {
      // pkexec runs set-uid root: our signal reaches it only while it has
      // not yet switched to the administrator, so a refused signal leaves
      // the installer to finish by itself rather than blocking us.
      if (::kill(*pid, SIGTERM) == 0) {
        if (!child.wait_for(5.0)) {
          ::kill(*pid, SIGKILL);
          child.wait_for(5.0);
        }
      }
      set(error, fmt::format("timed out after {:g} s", *timeout_s));
      return std::nullopt;
    }
    code = *child.poll();
  }
  if (code == PKEXEC_DISMISSED) {
    set(error, "the administrator permission was not given");
    return std::nullopt;
  }
  if (code == PKEXEC_NOT_AUTHORISED) {
    set(error, "not authorised, or pkexec failed");
    return std::nullopt;
  }
  return code;
}

}  // namespace zorvik::platform
