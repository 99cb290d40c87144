#pragma once
// What both slots' modes share: the console they print to, number
// formatting for console lines, and the handling of a failed live session.
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik::loop {
template <class T>
class Task;
}
namespace zorvik::control {
class SlotEvents;
}
namespace zorvik::gemini {
class LiveClients;
}

namespace zorvik::modes {

// A console with colour markup ("[bold]", "[dim]", "[red]", "[green]",
// "[yellow]", "[cyan]" and their closing forms). Each `print` is one line.
// Text that comes from outside (transcripts, error texts, device names) must
// go through `escape` before it is put into a markup line.
class Console {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Without a sink the console renders to standard output (ANSI colours when
  // it is a terminal).
  Console();
  explicit Console(Sink sink);

  void print(std::string_view line = {});
  // A horizontal rule across the console, with an optional title (markup).
  void rule(std::string_view title = {});

  // Makes `text` print as it stands inside markup.
  static std::string escape(std::string_view text);
  // Markup to terminal text: known tags become ANSI codes when `ansi`,
  // everything else prints as written; escaped brackets print as brackets.
  // Never fails.
  static std::string render(std::string_view markup, bool ansi);

 private:
  Sink sink_;
};

// Fixed-point text with `decimals` digits, an exact half going to the even
// digit (2.5 -> "2", 3.5 -> "4").
std::string fixed(double value, int decimals);

// Failure kinds that end a slot, and their stop codes.
inline const std::map<std::string, std::string, std::less<>> STOP_DETAIL = {
    {"out_of_minutes", "out_of_minutes"}, {"signed_out", "signed_out"}, {"forbidden", "relay_forbidden"}};
// Retried failure kinds with a status detail of their own.
inline const std::map<std::string, std::string, std::less<>> RETRY_DETAIL = {
    {"quota", "quota"}, {"busy", "server_busy"}, {"upstream", "upstream"}};

// A slot status report: status, detail, until (wall-clock seconds).
using StatusFn =
    std::function<void(const std::string& status, const std::string& detail, std::optional<double> until)>;

// Ends the slot: throws control::SlotStopped with `code` and `message`.
[[noreturn]] void throw_slot_stopped(const std::string& code, const std::string& message);

// Turns a failed live session into what the user and the panel see, then
// waits `delay` seconds; for the stop kinds it throws control::SlotStopped
// at once instead. `clients` may be null (nothing to refresh then).
loop::Task<void> handle_session_error(StatusFn status, Console& console, gemini::LiveClients* clients,
                                      std::exception_ptr error, double delay, std::string kind,
                                      std::string quota_hint = {});

}  // namespace zorvik::modes
