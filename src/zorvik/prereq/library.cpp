#include "zorvik/prereq/library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "zorvik/app/paths.h"
#include "zorvik/platform/process.h"

namespace zorvik::prereq {

namespace {

// The answer is a few short lines; a child that writes more is not this
// program's hidden mode.
constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024;

constexpr std::string_view LOADED = "loaded";
constexpr std::string_view NOT_LOADED = "not loaded\t";
constexpr std::string_view PATH_FIELD = "path\t";
constexpr std::string_view VERSION_FIELD = "version\t";

// One line of the answer: the loader's texts hold no line break, but a
// library's path may.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// WebKitGTK's version functions, when the library has them.
std::string reported_version(void* handle) {
  using VersionPart = unsigned (*)();
  std::string out;
  for (const char* symbol : {"webkit_get_major_version", "webkit_get_minor_version", "webkit_get_micro_version"}) {
    void* fn = ::dlsym(handle, symbol);
    if (!fn) return {};
    if (!out.empty()) out += '.';
    out += std::to_string(reinterpret_cast<VersionPart>(fn)());
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The last line a child wrote to its error stream, cut to a log line's size.
std::string last_error_line(const std::string& err) {
  std::vector<std::string_view> lines = lines_of(err);
  while (!lines.empty() && lines.back().find_first_not_of(" \t\r") == std::string_view::npos) lines.pop_back();
  if (lines.empty()) return {};
  constexpr std::size_t MAX_LINE = 300;
  std::string_view line = lines.back();
  if (line.size() > MAX_LINE) line = line.substr(0, MAX_LINE);
  return one_line(line);
}

}  // namespace

LoaderProbe LoaderProbe::program() { return {app::self_command(), {}, LOADER_PROBE_LIMIT_S}; }

LoadCheck check_loadable(const std::string& name, const LoaderProbe& probe) {
  LoadCheck out;
  if (probe.command.empty()) {
    out.detail = "no program to ask";
    return out;
  }
  std::vector<std::string> argv = probe.command;
  argv.emplace_back(LOADER_PROBE_COMMAND);
  argv.push_back(name);
  platform::SpawnOptions options;
  options.env = probe.env;
  std::string error;
  std::optional<platform::PipedChild> child = platform::spawn_piped(argv, options, &error);
  if (!child) {
    out.detail = "cannot start " + argv.front() + ": " + error;
    return out;
  }
  const platform::Collected got =
      platform::collect(*child, {.limit_s = probe.limit_s, .max_bytes = MAX_ANSWER_BYTES});
  if (got.killed) {
    out.detail = got.out.size() + got.err.size() > MAX_ANSWER_BYTES
                     ? "the check wrote more than an answer"
                     : fmt::format("no answer within {} s", probe.limit_s);
    return out;
  }
  const std::vector<std::string_view> lines = lines_of(got.out);
  if (got.code == 0 && !lines.empty() && lines.front() == LOADED) {
    out.answer = Loadable::YES;
    for (std::string_view line : lines) {
      if (line.starts_with(PATH_FIELD)) out.detail = std::string(line.substr(PATH_FIELD.size()));
      if (line.starts_with(VERSION_FIELD)) out.version = std::string(line.substr(VERSION_FIELD.size()));
    }
    return out;
  }
  if (got.code == 1 && lines.size() == 1 && lines.front().starts_with(NOT_LOADED)) {
    out.answer = Loadable::NO;
    out.detail = std::string(lines.front().substr(NOT_LOADED.size()));
    return out;
  }
  // A crash in a library's constructor, a sanitizer's report, an exec that
  // failed: none of them says the library is missing.
  out.detail = got.code > 128 ? fmt::format("the check ended on signal {}", got.code - 128)
                              : fmt::format("the check ended with exit code {}", got.code);
  if (const std::string last = last_error_line(got.err); !last.empty()) out.detail += ": " + last;
  return out;
}

int loader_probe_main(const std::vector<std::string>& args) {
  if (args.size() != 1 || args.front().empty()) {
    write_all(2, "usage: _loadable LIBRARY\n");
    return 2;
  }
  // Lazy binding: the panel's own load is lazy too, and the answer is about
  // finding the library, what it needs and their symbol versions.
  void* handle = ::dlopen(args.front().c_str(), RTLD_LAZY | RTLD_LOCAL);
  std::string answer;
  int code = 0;
  if (!handle) {
    const char* why = ::dlerror();
    answer = std::string(NOT_LOADED) + one_line(why ? why : "unknown loader error") + "\n";
    code = 1;
  } else {
    answer = std::string(LOADED) + "\n";
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) {
      answer += std::string(PATH_FIELD) + one_line(map->l_name) + "\n";
    }
    if (const std::string version = reported_version(handle); !version.empty()) {
      answer += std::string(VERSION_FIELD) + version + "\n";
    }
  }
  write_all(1, answer);
  // Ends here: unloading the library, or the exit handlers of all it pulled
  // in, can only add ways to fail after the answer is given.
  ::_exit(code);
}

}  // namespace zorvik::prereq
