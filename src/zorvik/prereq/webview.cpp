// The panel's web view: WebKitGTK, as the dynamic loader finds it for the
// panel module, and installed from the distribution's packages.
#include <string>

#include "zorvik/platform/elevated.h"
#include "zorvik/platform/log.h"
#include "zorvik/prereq/library.h"
#include "zorvik/prereq/prereq.h"

namespace zorvik::prereq {

const std::vector<std::string> WEBVIEW_INSTALL_COMMAND = {"/usr/bin/apt-get", "install", "-y",
                                                          "libwebkit2gtk-4.1-0"};

bool has_webview2(const std::string& soname, const LoaderProbe& probe) {
  auto log = get_logger("zorvik.prereq");
  const LoadCheck check = check_loadable(soname, probe);
  switch (check.answer) {
    case Loadable::NO:
      log->debug("{} not loadable: {}", soname, check.detail);
      return false;
    case Loadable::UNKNOWN:
      // Not knowing is no reason to ask for an installation, and a refused
      // one would stop the start.
      log->warn("could not check {}: {}", soname, check.detail);
      return true;
    case Loadable::YES: break;
  }
  if (!check.version.empty()) {
    log->debug("WebKitGTK {} ({})", check.version, check.detail);
  } else {
    log->debug("{} loads from {}; it reports no version", soname, check.detail);
  }
  return true;
}

bool install_webview2(double timeout_s, const LoaderProbe& probe) {
  std::string error;
  const std::optional<int> code = platform::run_elevated(WEBVIEW_INSTALL_COMMAND, timeout_s, &error);
  // The package manager's exit code is not the answer: the library is.
  if (!code) get_logger("zorvik.prereq")->warn("runtime installer failed: {}", error);
  return has_webview2(std::string(WEBKIT_SONAME), probe);
}

}  // namespace zorvik::prereq
