#pragma once
// A private temporary folder per test, and small file helpers.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zorvik/config/env.h"

namespace zorvik::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-config-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Hides every variable that loading reads, so the machine's own
// environment cannot leak into a test; the overlay is dropped afterwards.
class CleanEnv {
 public:
  CleanEnv() {
    for (const char* name : {"ZORVIK_PROFILE", "ZORVIK_RELAY", "ZORVIK_API_BASE", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                             "ANTHROPIC_API_KEY", "ELEVENLABS_API_KEY", "ZORVIK_TEST_VAR"}) {
      unset_env(name);
    }
  }
  ~CleanEnv() { reset_env_overlay(); }
};

}  // namespace zorvik::config::testing
