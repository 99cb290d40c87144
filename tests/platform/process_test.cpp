/*
 * Starts small shell children to check what they inherit and how their endings are reported, then
 * checks how a message box becomes a dialog command, an answer or a line on standard error.
 * spawn_process yields a pid, and wait_process turns it into an exit code. The display tests clear
 * DISPLAY and WAYLAND_DISPLAY for the whole process, so tests running after them in it see no
 * display either.
 */
#include "zorvik/platform/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "zorvik/platform/message_box.h"

namespace zorvik::platform {
namespace {

TEST(Spawn, ChildInheritsNoDescriptorsAndGetsItsEnvironment) {
  // A listening socket opened without close-on-exec must not reach the child.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  zorvik::testing::TempDir tmp;
  auto out = tmp / "fds";
  // $$ is the shell's own pid, and readlink shows a socket as "socket:[inode]". The script's exit
  // code is that of the final test, so the 0 expected below also proves that ZT_VALUE arrived with
  // its space intact.
  std::string script = "for f in /proc/$$/fd/*; do readlink $f; done > '" + out.string() +
                       "'; [ \"$ZT_VALUE\" = 'a b' ]";
  SpawnOptions opts;
  opts.env.emplace_back("ZT_VALUE", "a b");
  auto pid = spawn_process({"sh", "-c", script}, opts);
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_process(*pid), 0);
  std::string fds = zorvik::testing::read_file(out);
  // An empty listing holds no "socket:" either, so without this the next check could pass on
  // nothing.
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  ::close(s);
}

TEST(Spawn, ExitCodesAndMissingProgram) {
  auto pid = spawn_process({"sh", "-c", "exit 3"});
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_process(*pid), 3);
  auto killed = spawn_process({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  // Death by a signal is reported as 128 plus its number, here 137, which keeps it apart from a
  // plain exit such as the 3 above.
  EXPECT_EQ(wait_process(*killed), 128 + 9);
  std::string err;
  EXPECT_FALSE(spawn_process({"/no/such/program"}, {}, &err));
  EXPECT_FALSE(err.empty());
}

TEST(MessageBox, DialogCommandsTakeTheTextAsOneArgument) {
  BoxRequest q{"Murvane", "Install it? $(rm -rf /)", BoxIcon::QUESTION, true};
  // The text stays a single element, so its $(...) is never expanded by a shell.
  EXPECT_EQ(dialog_command(q, true, true),
            (std::vector<std::string>{"zenity", "--question", "--title", "Murvane", "--text",
                                      "Install it? $(rm -rf /)", "--no-markup"}));
  BoxRequest e{"Murvane", "failed", BoxIcon::ERROR, false};
  EXPECT_EQ(dialog_command(e, false, true),
            (std::vector<std::string>{"kdialog", "--title", "Murvane", "--error", "failed"}));
  EXPECT_TRUE(dialog_command(e, false, false).empty());
}

TEST(MessageBox, HeadlessQuestionAnswersNo) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(show_message_box({"Murvane", "Install?", BoxIcon::QUESTION, true}));
  EXPECT_TRUE(show_message_box({"Murvane", "Note", BoxIcon::INFORMATION, false}));
}

TEST(MessageBox, AQuestionWithoutADisplayIsNotAskedRatherThanAnsweredNo) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // A question nobody can answer is not printed (its caller tells what to
  // do instead); a message is.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ask_message_box({"Murvane", "Install?", BoxIcon::QUESTION, true}), BoxAnswer::NOT_ASKED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ask_message_box({"Murvane", "Note", BoxIcon::INFORMATION, false}), BoxAnswer::NOT_ASKED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Murvane: Note\n");
}

}  // namespace
}  // namespace zorvik::platform
