/*
 * Runs one live session from opening to close, and turns a session's failure into console lines, a
 * slot status and a wait. `guarded_session` hands a failure back as a value, while a cancellation
 * keeps travelling as an exception. `handle_session_error` sorts a failure by its kind: stop kinds
 * throw, a refused token asks the clients for a new one, and the rest goes to `report_retry`
 * before the delay is slept off.
 */
#include <exception>
#include <string>

#include "zorvik/gemini/guard.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/common.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"

namespace zorvik::modes {
namespace {

const LoggerPtr& common_log() {
  static const LoggerPtr log = get_logger("zorvik.modes.common");
  return log;
}

}  // namespace

loop::Task<std::exception_ptr> guarded_session(OpenSession open, DriveSession live,
                                               std::shared_ptr<spdlog::logger> log) {
  std::exception_ptr failure;
  try {
    std::unique_ptr<SpeakSession> session = co_await open();
    // Kept for after the close, because `co_await` is not allowed inside a catch block and the
    // session has to be closed on the failed path too.
    std::exception_ptr inner;
    bool cancelled = false;
    try {
      cancelled = co_await live(*session);
    } catch (...) {
      // This takes a thrown Cancelled as well; rethrown after the close, it leaves through the
      // Cancelled handler below and is not returned as a failure.
      inner = std::current_exception();
    }
    // If the close itself throws, the two checks after it are skipped and its error takes the
    // place of what `live` reported.
    co_await session->close();
    if (cancelled) throw loop::Cancelled();
    if (inner) std::rethrow_exception(inner);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log->debug("ayrinti: {}", gemini::error_text(failure));
  co_return failure;
}

void report_retry(const StatusFn& status, Console& console, std::exception_ptr error, const std::string& kind,
                  double delay, double until, const std::string& quota_hint, bool kind_words) {
  if (kind == "quota") {
    console.print("[yellow]  Gemini kotasi doldu; " + fixed(delay, 0) + " sn bekleniyor.[/yellow]" +
                  (quota_hint.empty() ? std::string() : " [dim]" + Console::escape(quota_hint) + "[/dim]"));
    status("reconnecting", "quota", until);
    return;
  }
  if (auto it = RETRY_DETAIL.find(kind); kind_words && it != RETRY_DETAIL.end()) {
    std::string words = it->second;
    // The console shows "server busy" while the status keeps the code "server_busy".
    for (char& c : words) {
      if (c == '_') c = ' ';
    }
    console.print("[yellow]  " + words + "; retrying in " + fixed(delay, 0) + " s[/yellow]");
    status("reconnecting", it->second, until);
    return;
  }
  const std::string text = gemini::error_text(error);
  console.print("[red]  oturum hatasi: " + Console::escape(text) + "[/red]");
  // The limit includes the prefix: "retry: " takes 7 characters, which leaves at most 153 for the
  // error's text.
  const std::string detail(text::cut("retry: " + text, 160));
  status("reconnecting", detail, until);
}

loop::Task<void> handle_session_error(StatusFn status, Console& console, gemini::LiveClients* clients,
                                      std::exception_ptr error, double delay, std::string kind,
                                      std::string quota_hint, std::optional<double> wall_now) {
  // The table comes first because it can rename a kind: "forbidden" stops with "relay_forbidden".
  // A kind that only `is_stop_kind` knows is its own code.
  if (auto it = STOP_DETAIL.find(kind); it != STOP_DETAIL.end() || gemini::is_stop_kind(kind)) {
    const std::string code = it != STOP_DETAIL.end() ? it->second : kind;
    console.print("[red]  session stopped: " + Console::escape(code) + "[/red]");
    throw_slot_stopped(code, gemini::error_text(error));
  }
  if (kind == "auth") {
    common_log()->info("relay rejected the access token; refreshing");
    // The first refusal costs a new token at once; a refusal of the new
    // one waits its back-off.
    if (delay <= 0.0) {
      console.print("[dim]  relay rejected the access token; fetching a new one[/dim]");
    } else {
      console.print("[yellow]  relay rejected the new access token too; retrying in " + fixed(delay, 0) +
                    " s[/yellow]");
    }
    if (clients) clients->unauthorized();
    status("connecting", "", std::nullopt);
    co_await loop::sleep(delay);
    co_return;
  }
  // Only the report uses this time; the sleep takes `delay` itself. With `wall_now` 1000.0 and a
  // delay of 5.0, `until` is 1005.0.
  const double until = wall_now.value_or(loop::wall_clock()) + delay;
  report_retry(status, console, error, kind, delay, until, quota_hint);
  co_await loop::sleep(delay);
}

}  // namespace zorvik::modes
