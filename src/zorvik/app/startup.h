#pragma once
// Start-up preparations run first in every process of the program, before
// logging is set up.
#include <filesystem>
#include <string>
#include <vector>

namespace zorvik::app {

// The sub-folders of a bundled "nvidia" folder that hold GPU runtime
// libraries, in search order.
extern const std::vector<std::string> NVIDIA_SUBDIRS;

// The GPU runtime folders found under the first of `search_dirs` whose
// "nvidia" folder holds any of NVIDIA_SUBDIRS.
std::vector<std::filesystem::path> nvidia_dirs(const std::vector<std::filesystem::path>& search_dirs);

// `path` with the `dirs` whose text occurs nowhere in it put in front,
// joined by ':'; unchanged when every folder occurs already. An empty `path`
// gives the folders alone, so no empty element (the working folder) is added.
std::string path_with(const std::string& path, const std::vector<std::filesystem::path>& dirs);

// Runs the preparations: GPU runtime folders on PATH, the model-download
// library's switches in the environment (only where unset), quiet levels
// for the libraries' chatty loggers.
void apply_startup_tweaks();

}  // namespace zorvik::app
