#pragma once
// Message boxes for the user. A message's text always goes to stderr and
// the log, a yes/no question's only when a dialog is started for it; where
// a desktop session and zenity or kdialog are present, a dialog shows it
// (started with an argument list, never through a shell). A yes/no
// question that no dialog could show is told apart from a "no".
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {

enum class BoxIcon { INFORMATION, WARNING, ERROR, QUESTION };

struct BoxRequest {
  std::string caption;
  std::string text;
  BoxIcon icon = BoxIcon::INFORMATION;
  bool yes_no = false;
};

enum class BoxAnswer { YES, NO, NOT_ASKED };

// Blocks until the dialog is closed. YES for OK/Yes, NO for a No the user
// gave, NOT_ASKED when no dialog could be shown (no desktop session, no
// dialog tool, or a tool that could not show it). A box that is no
// question answers YES when shown, NOT_ASKED otherwise.
BoxAnswer ask_message_box(const BoxRequest& request);

// As ask_message_box: true for OK/Yes, false for No (or a question that
// could not be asked).
bool show_message_box(const BoxRequest& request);

// The dialog command for a request, given which tools exist; empty when
// none does. Exposed for tests.
std::vector<std::string> dialog_command(const BoxRequest& request, bool have_zenity, bool have_kdialog);

}  // namespace zorvik::platform
