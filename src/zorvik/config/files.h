#pragma once
// Whole-file replacement that never leaves a half-written file behind, and
// the reading of a settings file that never blocks.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace zorvik::config {

// A file that could not be read, written or made: a filesystem_error (its
// path and code for whoever acts on them) whose text names the file, the
// step and the cause in the program's words, "<path>: yazilamadi (diskte
// yer yok)".
class FileError : public std::filesystem::filesystem_error {
 public:
  // `step` is one of the steps named below ("cannot write file"...).
  FileError(const std::string& step, const std::filesystem::path& path, std::error_code code);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The words for a file step and its cause, as FileError shows them; a step
// or cause without words of its own keeps the system's.
std::string file_step_text(std::string_view step);
std::string file_cause_text(std::error_code code);

// Writes `content` to a temporary file in the target's folder (created with
// its missing parents), flushes it to disk and renames it over `target`.
// The file gets `mode` when given, else the existing file's mode, else 0644
// (the last limited by the umask). A failure throws FileError and leaves the
// old file as it was.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt);

// Removes the temporary files that write_file_atomic left in `dir` when its
// writer died during a save: ".<name>.tmp-<pid>-<n>" of a process that no
// longer runs (a live writer's file stays). Returns how many it removed;
// a folder that cannot be read removes nothing.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

// The bytes of a settings file, at most `limit` + 1 of them (one past the
// bound is enough for the caller to refuse a longer file); nullopt when
// nothing is there. Only a plain file is read: a folder, a FIFO, a device or
// a socket, and a link that leads to nothing, throw InvalidValue
// "<path>: ..." naming what is there; the file is opened without blocking,
// so one swapped for a FIFO after the look cannot hang the reader. A file
// that cannot be read throws FileError.
std::optional<std::string> read_settings_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace zorvik::config
