#pragma once
// Whether a shared library loads, as the dynamic loader itself answers it:
// a short-lived child (this program in a hidden mode) opens the library and
// reports, so nothing of the library (WebKitGTK pulls in about 170 others,
// which GLib never lets go) stays in the asking process. A child that hangs
// in a library's constructor or crashes there gives no answer, not a "no".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::prereq {

// The hidden mode's command word (the program's first argument).
inline constexpr std::string_view LOADER_PROBE_COMMAND = "_loadable";
// How long the child may take before the check gives up on it.
inline constexpr double LOADER_PROBE_LIMIT_S = 5.0;

enum class Loadable { YES, NO, UNKNOWN };

struct LoadCheck {
  Loadable answer = Loadable::UNKNOWN;
  // YES: where the loader found the library. NO: the loader's reason.
  // UNKNOWN: why the child gave no answer.
  std::string detail;
  // The version the library reports (WebKitGTK's version functions), when
  // it has one.
  std::string version;
};

// The program that answers, and what its child sees.
struct LoaderProbe {
  // The words that start this program; the hidden mode's follow them.
  std::vector<std::string> command;
  // Variables set for the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  double limit_s = LOADER_PROBE_LIMIT_S;

  // This program itself.
  static LoaderProbe program();
};

// `name` is looked up like dlopen's (a file name without a slash is searched
// in the run paths, LD_LIBRARY_PATH, the loader cache and the system
// folders), or a path.
LoadCheck check_loadable(const std::string& name, const LoaderProbe& probe = LoaderProbe::program());

// The hidden mode, on the arguments after its command word (the library's
// name): opens the library lazily, writes the answer to standard output and
// ends at once, without unloading it. 0: loaded; 1: not loaded; 2: usage.
int loader_probe_main(const std::vector<std::string>& args);

}  // namespace zorvik::prereq
