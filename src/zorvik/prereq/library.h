#pragma once
// Whether a shared library would load, answered without loading it: the
// library and every object it needs are looked up the way the dynamic
// loader looks them up (run paths, LD_LIBRARY_PATH, /etc/ld.so.cache, the
// system folders), each must be an ELF object of this process's kind, and
// every symbol version one object asks of another must be defined there.
// Loading WebKitGTK to ask that question pulls about 170 libraries into the
// engine for the rest of its life; reading their headers costs a few
// milliseconds and leaves nothing behind.
//
// What it cannot see is what only running the loader shows: a missing
// symbol without a version, or a library constructor that fails.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvik::prereq {

struct LibraryCheck {
  bool loadable = false;
  // Where the library itself was found (empty when it was not).
  std::filesystem::path path;
  // The library and every object it needs, each counted once.
  std::size_t objects = 0;
  // Why it would not load, in the loader's own manner of speaking.
  std::string problem;
};

// `name` is a file name looked up like dlopen's (no slash), or a path.
LibraryCheck check_library(const std::string& name);

// The value a function of the library returns when its body does nothing
// but return a constant (as a library's version functions do); no value for
// any other body, a symbol it does not export, or a file it cannot read.
std::optional<unsigned> returned_constant(const std::filesystem::path& library, const std::string& symbol);

}  // namespace zorvik::prereq
