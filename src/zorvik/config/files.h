#pragma once
// Whole-file replacement that never leaves a half-written file behind.
#include <cstddef>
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

// Removes the temporary files that write_file_atomic left in `dir` when its
// writer died during a save: ".<name>.tmp-<pid>-<n>" of a process that no
// longer runs (a live writer's file stays). Returns how many it removed;
// a folder that cannot be read removes nothing.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace zorvik::config
