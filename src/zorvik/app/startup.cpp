#include "zorvik/app/startup.h"

#include <cstdlib>
#include <system_error>

#include "zorvik/app/paths.h"
#include "zorvik/platform/log.h"

namespace fs = std::filesystem;

namespace zorvik::app {

const std::vector<std::string> NVIDIA_SUBDIRS = {"cuda_runtime/bin", "cublas/bin", "cudnn/bin",
                                                 "cuda_nvrtc/bin"};

std::vector<fs::path> nvidia_dirs(const std::vector<fs::path>& search_dirs) {
  std::error_code ec;
  for (const auto& base : search_dirs) {
    fs::path root = base / "nvidia";
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> found;
    for (const auto& sub : NVIDIA_SUBDIRS) {
      fs::path p = root / sub;
      if (fs::is_directory(p, ec)) found.push_back(p);
    }
    if (!found.empty()) return found;
  }
  return {};
}

std::string path_with(const std::string& path, const std::vector<fs::path>& dirs) {
  std::string front;
  for (const auto& d : dirs) {
    if (path.find(d.string()) != std::string::npos) continue;
    if (!front.empty()) front += ':';
    front += d.string();
  }
  if (front.empty()) return path;
  // An empty element names the working folder: an absent or empty PATH
  // gets the folders alone, never a trailing ':'.
  if (path.empty()) return front;
  return front + ":" + path;
}

void apply_startup_tweaks() {
  auto dirs = nvidia_dirs({app_dir()});
  if (!dirs.empty()) {
    const char* path = std::getenv("PATH");
    std::string before = path ? path : "";
    std::string after = path_with(before, dirs);
    if (after != before) ::setenv("PATH", after.c_str(), 1);
  }
  for (const char* name : {"HF_HUB_DISABLE_SYMLINKS_WARNING", "HF_HUB_DISABLE_TELEMETRY", "HF_HUB_DISABLE_XET"}) {
    ::setenv(name, "1", 0);
  }
  for (const char* name : {"huggingface_hub", "google_genai", "google_genai.live", "websockets"}) {
    set_log_level(name, LogLevel::ERROR);
  }
  // The loopback recorder's COM set-up and notices have no Linux
  // counterpart: the sound server's monitor sources need neither.
}

}  // namespace zorvik::app
