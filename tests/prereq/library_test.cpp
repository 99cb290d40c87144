// Whether a library loads, as the loader answers it in the program's child:
// real libraries in a folder on LD_LIBRARY_PATH.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader_probe.h"
#include "log_capture.h"
#include "support/mapped.h"
#include "support/temp_dir.h"
#include "zorvik/prereq/library.h"
#include "zorvik/prereq/prereq.h"

namespace zorvik::prereq {
namespace {

namespace fs = std::filesystem;
using testing::murvane_probe;

// LibraryFolder compares this pointer by address, not by content, so an entry that wants the text
// file must name JUNK itself.
constexpr const char* JUNK = "";  // a file of text where a library should be

struct Placed {
  const char* name;    // the file's name in the folder
  const char* source;  // the file copied there, or JUNK
};

// A folder of libraries, and the probe whose child finds them there.
class LibraryFolder {
 public:
  // Each file goes in under the name the loader will ask for, whatever the source file is called,
  // so a case can put the old build of a dependency under the current name. copy_file throws when
  // a source is missing, so a test cannot go on with a half-filled folder.
  explicit LibraryFolder(const std::vector<Placed>& files) {
    for (const Placed& f : files) {
      if (f.source == JUNK) {
        tmp_.write(f.name, "not a library\n");
      } else {
        fs::copy_file(f.source, tmp_ / f.name);
      }
    }
  }
  fs::path operator/(const std::string& name) const { return tmp_ / name; }
  // The folder is named only in the child's environment; the library search of the test process
  // stays as it was. The first entry does not exist, so the loader has to go on past it to reach
  // the folder.
  LoaderProbe probe(double limit_s = 60.0) const {
    return murvane_probe({{"LD_LIBRARY_PATH", "/nonexistent:" + tmp_.path().string()}}, limit_s);
  }

 private:
  zorvik::testing::TempDir tmp_;
};

// One folder content and the answer it must give. The reason is matched in pieces, because the
// loader's full text can hold the temporary folder's path, which changes from run to run.
struct LoadCase {
  const char* what;
  std::vector<Placed> files;
  Loadable answer;
  std::vector<std::string> detail;  // parts of the loader's reason
};

// Each case asks for libprobe_top.so by name and varies only what lies in the folder. With the old
// dependency both files are found and the answer is still NO, because the loader also checks the
// symbol version PROBE_2 that the top library requires.
TEST(LoaderCheck, AnswersAsTheLoaderDoes) {
  const std::vector<LoadCase> cases = {
      {"the library and what it needs",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_dep.so.1", ZORVIK_PROBE_DEP}},
       Loadable::YES,
       {}},
      {"the library is missing",
       {{"libprobe_dep.so.1", ZORVIK_PROBE_DEP}},
       Loadable::NO,
       {"libprobe_top.so: cannot open shared object file"}},
      {"what it needs is missing",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}},
       Loadable::NO,
       {"libprobe_dep.so.1: cannot open shared object file"}},
      {"what it needs lacks the symbol version",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_dep.so.1", ZORVIK_PROBE_DEP_OLD}},
       Loadable::NO,
       {"version `PROBE_2' not found", "required by", "libprobe_top.so"}},
      {"what it needs is no library",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_dep.so.1", JUNK}},
       Loadable::NO,
       {"libprobe_dep.so.1"}},
      {"the library itself is no library", {{"libprobe_top.so", JUNK}}, Loadable::NO, {"libprobe_top.so"}},
  };
  for (const LoadCase& c : cases) {
    const LibraryFolder folder(c.files);
    const LoadCheck check = check_loadable("libprobe_top.so", folder.probe());
    EXPECT_EQ(check.answer, c.answer) << c.what << ": " << check.detail;
    for (const auto& part : c.detail) {
      EXPECT_NE(check.detail.find(part), std::string::npos) << c.what << ": " << check.detail;
    }
    // On YES the detail is no reason but the path of the loaded file. Comparing it with the folder
    // proves that this copy was loaded and not one from elsewhere on the machine.
    if (c.answer == Loadable::YES) {
      EXPECT_EQ(fs::path(check.detail), folder / "libprobe_top.so") << c.what;
      EXPECT_TRUE(check.version.empty()) << c.what << ": " << check.version;
    }
  }
}

TEST(LoaderCheck, ALibraryPathOfThisProcessIsNotNeededAndAPathNeedsNone) {
  const LibraryFolder folder({{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_dep.so.1", ZORVIK_PROBE_DEP}});
  // By name, only the child's library path finds it.
  EXPECT_EQ(check_loadable("libprobe_top.so", murvane_probe()).answer, Loadable::NO);
  // A path is opened as it is; what it needs still comes from the search.
  const std::string path = (folder / "libprobe_top.so").string();
  EXPECT_EQ(check_loadable(path, folder.probe()).answer, Loadable::YES);
  // Without the folder on the child's path the top library is opened and its dependency is not
  // found, so the reason names the dependency and not the path that was asked for.
  const LoadCheck alone = check_loadable(path, murvane_probe());
  EXPECT_EQ(alone.answer, Loadable::NO);
  EXPECT_NE(alone.detail.find("libprobe_dep.so.1"), std::string::npos) << alone.detail;
}

TEST(LoaderCheck, FindsTheSystemsLibrariesByName) {
  const LoadCheck libc = check_loadable("libc.so.6", murvane_probe());
  EXPECT_EQ(libc.answer, Loadable::YES) << libc.detail;
  EXPECT_TRUE(fs::exists(libc.detail)) << libc.detail;
  // The whole text is compared here, as no temporary path can occur in it: the name asked for,
  // then the loader's own words.
  const LoadCheck absent = check_loadable("libzorvik-never-installed.so.9", murvane_probe());
  EXPECT_EQ(absent.answer, Loadable::NO);
  EXPECT_EQ(absent.detail, "libzorvik-never-installed.so.9: cannot open shared object file: No such file or directory");
}

// UNKNOWN is kept apart from NO: the loader never got to answer, so nothing is known about the
// library.
TEST(LoaderCheck, AChildThatHangsOrCrashesGivesNoAnswer) {
  const LibraryFolder folder({{"libprobe_hang.so", ZORVIK_PROBE_HANG}, {"libprobe_crash.so", ZORVIK_PROBE_CRASH}});
  // The short limit keeps the test quick, since a hanging child uses up all of it. The same number
  // must come back in the message.
  const LoadCheck hung = check_loadable("libprobe_hang.so", folder.probe(0.5));
  EXPECT_EQ(hung.answer, Loadable::UNKNOWN);
  EXPECT_EQ(hung.detail, "no answer within 0.5 s");
  const LoadCheck crashed = check_loadable("libprobe_crash.so", folder.probe());
  EXPECT_EQ(crashed.answer, Loadable::UNKNOWN);
  // rfind from position 0 can match only at the start, so this is a prefix test; how the child
  // ended is left open.
  EXPECT_EQ(crashed.detail.rfind("the check ended ", 0), 0u) << crashed.detail;

  // A probe whose program cannot be started also gives UNKNOWN. Only the command is replaced; the
  // environment and the limit stay.
  LoaderProbe absent = folder.probe();
  absent.command = {(folder / "no-such-program").string()};
  EXPECT_EQ(check_loadable("libprobe_crash.so", absent).answer, Loadable::UNKNOWN);
}

// has_webview2 folds three answers into two. UNKNOWN becomes true with a warning, NO becomes false
// with a debug record, so a slow machine is not told that its web view is missing.
TEST(LoaderCheck, TheWebViewCountsAsPresentWhenTheCheckGivesNoAnswer) {
  const LibraryFolder folder({{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_hang.so", ZORVIK_PROBE_HANG}});
  testing::LogCapture log;
  EXPECT_TRUE(has_webview2("libprobe_hang.so", folder.probe(0.5)));
  EXPECT_NE(log.all().find("WARNING zorvik.prereq: could not check libprobe_hang.so: no answer within 0.5 s"),
            std::string::npos)
      << log.all();
  // The folder holds no libprobe_dep.so.1, so the loader gives a definite NO here.
  EXPECT_FALSE(has_webview2("libprobe_top.so", folder.probe()));
  EXPECT_NE(log.all().find("DEBUG zorvik.prereq: libprobe_top.so not loadable: libprobe_dep.so.1"),
            std::string::npos)
      << log.all();
}

TEST(LoaderCheck, WebKitGtkLoadsInTheChildAndNotHere) {
  // Checked first, because a library already mapped into this process would make the two checks at
  // the end say nothing about check_loadable.
  ASSERT_FALSE(zorvik::testing::library_mapped("libwebkit2gtk")) << "loaded before the check";
  const LoadCheck check = check_loadable(std::string(WEBKIT_SONAME), murvane_probe());
  EXPECT_EQ(check.answer, Loadable::YES) << check.detail;
  EXPECT_TRUE(fs::exists(check.detail)) << check.detail;
  EXPECT_EQ(check.version.rfind("2.", 0), 0u) << check.version;
  EXPECT_FALSE(zorvik::testing::library_mapped("libwebkit2gtk"));
  EXPECT_FALSE(zorvik::testing::library_mapped("libjavascriptcoregtk"));
}

}  // namespace
}  // namespace zorvik::prereq
