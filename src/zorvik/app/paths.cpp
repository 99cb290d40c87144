/*
 * Works out the program, data and logs folders and creates folders only the user can enter. The
 * first call of app_dir, data_dir or log_dir fills all three paths in one static, and later calls
 * return references into it. The data path comes from data_dir_for, fed with the real environment,
 * working folder and home; the logs path is only derived from it, not created here. init_paths
 * forces this step, so it has to run before anything changes the working folder or those
 * variables.
 */
#include "zorvik/app/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "zorvik/app/identity.h"
#include "zorvik/text/text.h"

namespace fs = std::filesystem;

namespace zorvik::app {
namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/tmp");
}

fs::path current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

struct Folders {
  fs::path app;
  fs::path data;
  fs::path logs;
};

Folders& folders() {
  static Folders f = [] {
    Folders out;
    out.app = executable().parent_path();
    out.data = data_dir_for(process_env, current_dir(), home_dir());
    out.logs = out.data / "logs";
    make_private_dir(out.data);
    return out;
  }();
  return f;
}

}  // namespace

#ifndef ZORVIK_INSTALLED_BUILD
#define ZORVIK_INSTALLED_BUILD 0
#endif

bool is_frozen() { return ZORVIK_INSTALLED_BUILD != 0; }

fs::path executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) return p;
  // Without /proc, fall back to the program as it was started.
  std::string cmdline;
  // Zero bytes separate the arguments in this file, so reading stops after the first one, the
  // program name.
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != 0) cmdline.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  if (cmdline.empty()) return fs::path(std::string(SLUG));
  auto abs = fs::weakly_canonical(fs::absolute(cmdline, ec), ec);
  return abs.empty() ? fs::path(cmdline) : abs;
}

const fs::path& app_dir() { return folders().app; }
const fs::path& data_dir() { return folders().data; }

namespace {
fs::path& ui_dir_override() {
  static fs::path dir;
  return dir;
}
}  // namespace

fs::path ui_dir() {
  if (!ui_dir_override().empty()) return ui_dir_override();
  return app_dir() / "zorvik" / "overlay" / "ui";
}

void redirect_ui_dir(fs::path dir) { ui_dir_override() = std::move(dir); }
const fs::path& log_dir() { return folders().logs; }

fs::path data_dir_for(const EnvLookup& env, const fs::path& cwd, const fs::path& home) {
  if (auto v = env(DATA_DIR_ENV)) {
    std::string s(text::strip(*v));
    if (!s.empty()) {
      fs::path p(s);
      if (p.is_relative()) p = cwd / p;
      // Works on the text alone: "../x" from /srv/app gives /srv/x, without following links or
      // needing the folder to exist.
      return p.lexically_normal();
    }
  }
  if (auto xdg = env("XDG_DATA_HOME")) {
    // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
    if (!xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / std::string(SLUG);
  }
  return home / ".local" / "share" / std::string(SLUG);
}

void init_paths() {
  const auto& data = data_dir();
  (void)app_dir();
  // The folders are already fixed, so the old value is no longer needed. A blank value stays as it
  // is, since data_dir_for skips it too.
  if (const char* v = std::getenv(DATA_DIR_ENV); v && !text::strip(v).empty()) {
    ::setenv(DATA_DIR_ENV, data.c_str(), 1);
  }
}

std::vector<std::string> self_command() { return {executable().string()}; }

bool make_private_dir(const fs::path& dir, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path parent = dir.parent_path();
  // Missing parents come first: for /a/b/c with only /a present, the recursion makes /a/b, then
  // this call makes c.
  if (!parent.empty() && parent != dir && !fs::exists(parent, ec)) {
    if (!make_private_dir(parent, error)) return false;
  }
  // EEXIST is no failure here: another process may have made the folder since the first check. A
  // plain file of that name gives the same error, which the next check sorts out.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  if (!fs::is_directory(dir, ec)) {
    if (error) *error = "not a folder";
    return false;
  }
  return true;
}

}  // namespace zorvik::app
