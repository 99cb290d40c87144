// Whether a library would load, answered from its files: every case is
// also put to the real loader (dlopen in a child process), which must
// agree.
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mapped.h"
#include "support/temp_dir.h"
#include "zorvik/prereq/library.h"
#include "zorvik/prereq/prereq.h"

namespace zorvik::prereq {
namespace {

namespace fs = std::filesystem;

constexpr const char* JUNK = "";  // a file of text where a library should be

// Whether dlopen of `path` succeeds, in a child, so that nothing of it
// stays in this process.
bool loader_agrees_it_loads(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Placed {
  const char* name;    // the file's name in the folder
  const char* source;  // the file copied there, or JUNK
};

struct Case {
  const char* what;
  std::vector<Placed> files;
  bool loadable;
  std::vector<std::string> problem;  // parts of the reason given
};

TEST(LibraryCheck, AnswersAsTheLoaderDoes) {
  const std::vector<Case> cases = {
      {"the library and what it needs",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_dep.so.1", ZORVIK_PROBE_DEP}},
       true,
       {}},
      {"what it needs is missing",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}},
       false,
       {"libprobe_dep.so.1: cannot open shared object file", "needed by", "libprobe_top.so"}},
      {"what it needs lacks the symbol version",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_dep.so.1", ZORVIK_PROBE_DEP_OLD}},
       false,
       {"version `PROBE_2' not found", "required by", "libprobe_top.so"}},
      {"what it needs is no library",
       {{"libprobe_top.so", ZORVIK_PROBE_TOP}, {"libprobe_dep.so.1", JUNK}},
       false,
       {"libprobe_dep.so.1", "invalid ELF header"}},
      {"the library itself is no library", {{"libprobe_top.so", JUNK}}, false, {"invalid ELF header"}},
  };
  for (const Case& c : cases) {
    zorvik::testing::TempDir tmp;
    for (const Placed& f : c.files) {
      if (f.source == JUNK) {
        tmp.write(f.name, "not a library\n");
      } else {
        fs::copy_file(f.source, tmp / f.name);
      }
    }
    const fs::path top = tmp / "libprobe_top.so";
    const LibraryCheck check = check_library(top.string());
    EXPECT_EQ(check.loadable, c.loadable) << c.what << ": " << check.problem;
    EXPECT_EQ(loader_agrees_it_loads(top), c.loadable) << c.what << ": the loader disagrees";
    for (const auto& part : c.problem) {
      EXPECT_NE(check.problem.find(part), std::string::npos) << c.what << ": " << check.problem;
    }
    if (c.loadable) {
      EXPECT_EQ(check.path, top) << c.what;
      // probe_top, probe_dep and the C library with the loader at least.
      EXPECT_GE(check.objects, 3u) << c.what;
      EXPECT_TRUE(check.problem.empty()) << c.what;
    }
  }
}

TEST(LibraryCheck, FindsANameOnTheLibraryPathAndNotElsewhere) {
  zorvik::testing::TempDir tmp;
  fs::copy_file(ZORVIK_PROBE_TOP, tmp / "libprobe_top.so");
  fs::copy_file(ZORVIK_PROBE_DEP, tmp / "libprobe_dep.so.1");
  const char* before = std::getenv("LD_LIBRARY_PATH");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("LD_LIBRARY_PATH", ("/nonexistent:" + tmp.path().string()).c_str(), 1);
  const LibraryCheck on_path = check_library("libprobe_top.so");
  ::unsetenv("LD_LIBRARY_PATH");
  const LibraryCheck off_path = check_library("libprobe_top.so");
  if (saved) ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1);

  EXPECT_TRUE(on_path.loadable) << on_path.problem;
  EXPECT_EQ(on_path.path, tmp / "libprobe_top.so");
  EXPECT_FALSE(off_path.loadable);
  EXPECT_EQ(off_path.problem, "libprobe_top.so: cannot open shared object file: No such file or directory");
}

TEST(LibraryCheck, FindsTheSystemsLibrariesThroughTheLoaderCache) {
  const LibraryCheck libc = check_library("libc.so.6");
  EXPECT_TRUE(libc.loadable) << libc.problem;
  EXPECT_TRUE(fs::exists(libc.path)) << libc.path;
  EXPECT_FALSE(check_library("libzorvik-never-installed.so.9").loadable);
}

TEST(LibraryCheck, WebKitGtkIsResolvedWithoutBeingLoaded) {
  ASSERT_FALSE(zorvik::testing::library_mapped("libwebkit2gtk")) << "loaded before the check";
  const LibraryCheck check = check_library(std::string(WEBKIT_SONAME));
  EXPECT_TRUE(check.loadable) << check.problem;
  // It needs well over a hundred libraries (GTK, GStreamer, JavaScriptCore…).
  EXPECT_GT(check.objects, 50u);
  EXPECT_FALSE(zorvik::testing::library_mapped("libwebkit2gtk"));
  EXPECT_FALSE(zorvik::testing::library_mapped("libjavascriptcoregtk"));
  EXPECT_TRUE(has_webview2());
  EXPECT_FALSE(zorvik::testing::library_mapped("libwebkit2gtk")) << "the probe loaded the library";
}

TEST(ReturnedConstant, ReadsOnlyBodiesThatReturnAConstant) {
  zorvik::testing::TempDir tmp;
  const auto junk = tmp.write("junk.so", "not a library\n");
  struct Row {
    fs::path library;
    const char* symbol;
    std::optional<unsigned> value;
  };
  const std::vector<Row> rows = {
      {ZORVIK_PROBE_TOP, "probe_top_version", 42u},
      {ZORVIK_PROBE_TOP, "probe_top_value", std::nullopt},  // calls another library
      {ZORVIK_PROBE_TOP, "probe_no_such_function", std::nullopt},
      {ZORVIK_PROBE_TOP, "probe_dep_value", std::nullopt},  // only needed, not defined here
      {junk, "probe_top_version", std::nullopt},
      {tmp / "absent.so", "probe_top_version", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(returned_constant(r.library, r.symbol), r.value) << r.library << " " << r.symbol;
  }
}

}  // namespace
}  // namespace zorvik::prereq
