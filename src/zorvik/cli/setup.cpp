#include "zorvik/cli/setup.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "zorvik/audio/vad.h"
#include "zorvik/cli/console.h"
#include "zorvik/config/files.h"
#include "zorvik/modes/common.h"

namespace zorvik::cli {

int fetch_model(const std::string& url, const std::filesystem::path& path, const net::HttpGetOptions& options) {
  namespace fs = std::filesystem;
  const std::string shown = modes::Console::escape(path.string());
  // Whatever is there counts as the model, even a dangling link.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    console().print("[green]VAD modeli zaten var:[/green] " + shown);
    return 0;
  }
  // A folder that cannot be made is not a download failure: it reaches the
  // caller.
  fs::create_directories(path.parent_path());
  console().print("[dim]Indiriliyor: " + modes::Console::escape(url) + "[/dim]");
  try {
    const std::string body = net::http_get(url, options);
    // Through a temporary file and a rename, so a failure part-way leaves
    // nothing that a later run would take for the model.
    config::write_file_atomic(path, body);
  } catch (const std::exception& e) {
    console().print("[red]Indirilemedi: " + modes::Console::escape(e.what()) + "[/red]");
    return 1;
  }
  const double kb = static_cast<double>(fs::file_size(path)) / 1024.0;
  console().print("[green]Tamam:[/green] " + shown + " (" + fmt::format("{:.0f}", kb) + " KB)");
  return 0;
}

int cmd_setup(const config::Config& cfg) {
  return fetch_model(std::string(audio::VAD_MODEL_URL), cfg.vad_model_path());
}

}  // namespace zorvik::cli
