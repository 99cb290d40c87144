// The panel's web view: WebKitGTK, looked for by loading its library the way
// the panel module does, and installed from the distribution's packages.
#include <dlfcn.h>

#include <string>

#include "zorvik/platform/elevated.h"
#include "zorvik/platform/log.h"
#include "zorvik/prereq/prereq.h"

namespace zorvik::prereq {

const std::vector<std::string> WEBVIEW_INSTALL_COMMAND = {"/usr/bin/apt-get", "install", "-y",
                                                          "libwebkit2gtk-4.1-0"};

bool has_webview2(const std::string& soname) {
  auto log = get_logger("zorvik.prereq");
  // Lazy and local: nothing of the library is bound into this process
  // beyond the look-up below. It is never closed again: loading it
  // registers types with GLib, which keeps pointers into the library for
  // the life of the process, so unloading it would leave those dangling
  // (and leak what they hold on every probe). A second probe finds it
  // loaded already and costs nothing.
  void* lib = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    log->debug("{} not loadable: {}", soname, why ? why : "unknown error");
    return false;
  }
  using VersionPart = unsigned (*)();
  auto part = [lib](const char* name) -> VersionPart {
    return reinterpret_cast<VersionPart>(::dlsym(lib, name));
  };
  const VersionPart major = part("webkit_get_major_version");
  const VersionPart minor = part("webkit_get_minor_version");
  const VersionPart micro = part("webkit_get_micro_version");
  if (major && minor && micro) {
    log->debug("WebKitGTK {}.{}.{} ({})", major(), minor(), micro(), soname);
  } else {
    log->debug("{} loaded; it reports no version", soname);
  }
  return true;
}

bool install_webview2(double timeout_s) {
  std::string error;
  const std::optional<int> code = platform::run_elevated(WEBVIEW_INSTALL_COMMAND, timeout_s, &error);
  // The package manager's exit code is not the answer: the library is.
  if (!code) get_logger("zorvik.prereq")->warn("runtime installer failed: {}", error);
  return has_webview2();
}

}  // namespace zorvik::prereq
