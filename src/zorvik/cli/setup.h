#pragma once
// The tool commands: each prints through the console and returns the
// process's exit code.
#include <filesystem>
#include <string>

#include "zorvik/config/config.h"
#include "zorvik/net/http_get.h"

namespace zorvik::cli {

// Puts the speech-detection model file in place when nothing is at its path.
int cmd_setup(const config::Config& cfg);
// The same for any source and target: 0 when a file is at `path` afterwards.
int fetch_model(const std::string& url, const std::filesystem::path& path,
                const net::HttpGetOptions& options = {});

// The audio device table.
int cmd_devices(const config::Config& cfg);
// The output endpoints that can be recorded by loopback, the default marked.
int cmd_loopbacks(const config::Config& cfg);

// Why no sound server answers, or empty when one does. The device table
// leaves out a host that did not answer, so without the server a command
// would otherwise blame each device it could not ask for.
std::string unreachable_sound_server();

// The line under a hint that names config.yaml: the user's own file, by its
// path, as the place to write (the program's config.yaml is replaced by
// every build and update).
std::string own_settings_line(const std::string& indent);

}  // namespace zorvik::cli
