#pragma once
// A temporary folder for one test, removed with everything in it when the
// object goes away.
#include <filesystem>
#include <string>

namespace zorvik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `text` to path()/name (creating parent folders); returns the path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;
  // The contents of path()/name, or "" when it does not exist.
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The contents of a file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace zorvik::testing
