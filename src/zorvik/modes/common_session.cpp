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
    std::exception_ptr inner;
    bool cancelled = false;
    try {
      cancelled = co_await live(*session);
    } catch (...) {
      inner = std::current_exception();
    }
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

loop::Task<void> handle_session_error(StatusFn status, Console& console, gemini::LiveClients* clients,
                                      std::exception_ptr error, double delay, std::string kind,
                                      std::string quota_hint) {
  const std::string text = gemini::error_text(error);
  if (auto it = STOP_DETAIL.find(kind); it != STOP_DETAIL.end() || gemini::is_stop_kind(kind)) {
    const std::string code = it != STOP_DETAIL.end() ? it->second : kind;
    console.print("[red]  session stopped: " + Console::escape(code) + "[/red]");
    throw_slot_stopped(code, text);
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
  const double until = loop::wall_clock() + delay;
  std::string detail;
  bool have_detail = false;
  if (auto it = RETRY_DETAIL.find(kind); it != RETRY_DETAIL.end()) {
    detail = it->second;
    have_detail = true;
  }
  if (kind == "quota") {
    console.print("[yellow]  Gemini kotasi doldu; " + fixed(delay, 0) + " sn bekleniyor.[/yellow]" +
                  (quota_hint.empty() ? std::string() : " [dim]" + Console::escape(quota_hint) + "[/dim]"));
  } else if (have_detail) {
    std::string words = detail;
    for (char& c : words) {
      if (c == '_') c = ' ';
    }
    console.print("[yellow]  " + words + "; retrying in " + fixed(delay, 0) + " s[/yellow]");
  } else {
    console.print("[red]  oturum hatasi: " + Console::escape(text) + "[/red]");
    detail = text::cut("retry: " + text, 160);
  }
  status("reconnecting", detail, until);
  co_await loop::sleep(delay);
}

}  // namespace zorvik::modes
