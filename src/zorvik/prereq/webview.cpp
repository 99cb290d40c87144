// The panel's web view: WebKitGTK, looked for the way the dynamic loader
// would find it for the panel module, and installed from the
// distribution's packages.
#include <string>

#include "zorvik/platform/elevated.h"
#include "zorvik/platform/log.h"
#include "zorvik/prereq/library.h"
#include "zorvik/prereq/prereq.h"

namespace zorvik::prereq {

const std::vector<std::string> WEBVIEW_INSTALL_COMMAND = {"/usr/bin/apt-get", "install", "-y",
                                                          "libwebkit2gtk-4.1-0"};

bool has_webview2(const std::string& soname) {
  auto log = get_logger("zorvik.prereq");
  // Loading the library to ask would bring WebKitGTK and its 170 libraries
  // into the engine for good (GLib keeps pointers into what it registers,
  // so it can never be unloaded): a tenth of a second or more on every
  // start and tens of megabytes that the panel, a process of its own, never
  // uses here. Resolving it and all it needs as the loader would answers
  // the same question and leaves nothing behind.
  const LibraryCheck check = check_library(soname);
  if (!check.loadable) {
    log->debug("{} not loadable: {}", soname, check.problem);
    return false;
  }
  const auto major = returned_constant(check.path, "webkit_get_major_version");
  const auto minor = returned_constant(check.path, "webkit_get_minor_version");
  const auto micro = returned_constant(check.path, "webkit_get_micro_version");
  if (major && minor && micro) {
    log->debug("WebKitGTK {}.{}.{} ({}, {} libraries)", *major, *minor, *micro, check.path.string(), check.objects);
  } else {
    log->debug("{} found at {} with the {} libraries it needs; it reports no version", soname, check.path.string(),
               check.objects);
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
