#pragma once
// The role logs, console capture and crash logs of a process.
//
// setup_logging(role) runs once per process, early: every record of the
// program's own loggers at INFO and above, of "console" at INFO and above,
// and of other loggers at WARNING and above then goes to <logs>/<role>.log
// (rotated at LOG_BYTES, LOG_BACKUPS copies kept). Standard output or error
// that goes nowhere (closed, or the null device) is routed into the log
// under "console". A fatal signal writes a report to <logs>/<role>-crash.log.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "zorvik/platform/log.h"

namespace zorvik::app {

inline constexpr std::size_t LOG_BYTES = 1000000;
inline constexpr int LOG_BACKUPS = 2;

// Sets up logging for this process with `role` ("app", "overlay", "cli",
// "prereq") in `logs` (default: log_dir()). Reports no failure: a logs folder
// that cannot be made leaves the process without a log.
void setup_logging(std::string_view role);
void setup_logging(std::string_view role, const std::filesystem::path& logs);

// The role log sink: appends, flushes every record, and rotates before a
// record that would take the file to `max_bytes` or more (<file>.1 newer,
// <file>.2 older, at most `backups` copies). Processes sharing the file
// write and rotate under a lock on <file>.lock and follow each other's
// rotations, so each copy is rotated once. Returns nullptr when the file
// cannot be opened.
spdlog::sink_ptr make_role_log_sink(const std::filesystem::path& file, std::size_t max_bytes,
                                    int backups);

// Turns text written to it into records, one per finished line (blank lines
// dropped, trailing white space removed). Its lock guards only the line
// buffer: the lines are logged after it is released.
class ConsoleToLog {
 public:
  ConsoleToLog(LoggerPtr logger, LogLevel level);

  // Takes `text` (possibly a part of a line); returns its size.
  std::size_t write(std::string_view text);
  // The lines of the last write that logged anything, trimmed, joined by
  // single blanks; empty until then.
  std::string last_line() const;

 private:
  LoggerPtr logger_;
  LogLevel level_;
  mutable std::mutex mu_;
  std::string buffer_;
  std::string last_line_;
};

// True when the file descriptor is closed or bound to the null device.
bool fd_is_nowhere(int fd);

// The last line the console capture of standard output, then of standard
// error, recorded (after taking in what is waiting); empty when neither
// stream was captured or nothing was written.
std::string last_console_line();

// Takes in the console text written so far (also run at exit).
void flush_console_capture();

// Text the program's console printed (markup removed): once setup_logging
// has run and standard output is not captured already, its lines go to the
// log under "console" as well (at WARNING when `warning`, else INFO), so
// the log holds what a terminal showed. Does nothing otherwise.
void log_console_text(std::string_view plain, bool warning);

// Where a fault's report goes once setup_logging found a usable logs folder
// (empty otherwise); the file itself is made by the first report.
std::filesystem::path crash_log_path();

}  // namespace zorvik::app
