#pragma once
// Whole-file replacement that never leaves a half-written file behind.
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace zorvik::config {

// Writes `content` to a temporary file in the target's folder (created with
// its missing parents), flushes it to disk and renames it over `target`.
// The file gets `mode` when given, else the existing file's mode, else 0644
// (the last limited by the umask). A failure
// throws std::filesystem::filesystem_error and leaves the old file as it was.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt);

}  // namespace zorvik::config
