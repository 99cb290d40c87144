/*
 * Checks the identity strings, the rule that picks the data folder, the rule that puts folders in
 * front of a search path, and the folders of the running program. The two rules are called with
 * everything they depend on as arguments, so their case tables never touch the real environment.
 * The last test does use the environment, and points the data folder into a temporary one.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "zorvik/app/identity.h"
#include "zorvik/app/paths.h"
#include "zorvik/app/startup.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

namespace zorvik::app {
namespace {

TEST(Identity, DerivedValuesFollowSlugAndDomain) {
  EXPECT_EQ(VERSION, "1.0.0");
  EXPECT_EQ(SCHEME, SLUG);
  EXPECT_EQ(REFRESH_SIG_CONTEXT, "murvane-rfsh-v1");
  EXPECT_EQ(pair_url("AB12"), "murvane://pair?code=AB12");
  EXPECT_EQ(TERMS_URL, WEBSITE_URL + "/terms");
  EXPECT_EQ(PRIVACY_URL, WEBSITE_URL + "/privacy");
  EXPECT_EQ(WEBSITE_URL.back() == '/', false);
  // substr(8) cuts off the part up to and including the @, so what remains must be the website's
  // host.
  EXPECT_EQ("https://" + SUPPORT_EMAIL.substr(8), WEBSITE_URL);
  auto i = info();
  std::vector<std::string> keys;
  for (auto& [k, v] : i) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "slug", "tagline", "scheme", "playUrl", "websiteUrl",
                                            "termsUrl", "privacyUrl", "supportEmail"}));
  // i is the caller's own copy: an edit to it must not show in the next info() call.
  i[0].second = "changed";
  EXPECT_EQ(info()[0].second, "Murvane");
}

TEST(DataFolder, Rule) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // A blank ZORVIK_DATA_DIR counts as unset, a relative one is joined to the working folder, and a
  // usable one wins over XDG_DATA_HOME. It is taken as it stands, whereas XDG_DATA_HOME gets
  // "/murvane" appended and is ignored when empty or relative.
  const Case cases[] = {
      {{}, "/home/u/.local/share/murvane"},
      {{{"ZORVIK_DATA_DIR", "   "}}, "/home/u/.local/share/murvane"},
      {{{"ZORVIK_DATA_DIR", "  /data/x  "}}, "/data/x"},
      {{{"ZORVIK_DATA_DIR", "rel/dir"}}, "/work/cwd/rel/dir"},
      {{{"ZORVIK_DATA_DIR", "/d"}, {"XDG_DATA_HOME", "/xdg"}}, "/d"},
      {{{"XDG_DATA_HOME", "/xdg"}}, "/xdg/murvane"},
      {{{"XDG_DATA_HOME", ""}}, "/home/u/.local/share/murvane"},
      {{{"XDG_DATA_HOME", "relative"}}, "/home/u/.local/share/murvane"},
  };
  for (const auto& c : cases) {
    // Keeps an unset variable (nullopt) apart from one set to an empty string, as the lookup's
    // return type allows.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(data_dir_for(env, "/work/cwd", "/home/u").string(), c.expected);
  }
}

TEST(StartupPath, GpuFoldersGoInFrontWithoutAnEmptyElement) {
  const std::vector<std::filesystem::path> dirs = {"/opt/m/nvidia/cuda_runtime/bin", "/opt/m/nvidia/cublas/bin"};
  struct Case {
    std::string path;
    std::string expected;
  };
  // Each folder is checked by itself: in the third case only cuda_runtime is added. With both
  // present the path comes back unchanged.
  const Case cases[] = {
      // An empty element would search the working folder for programs.
      {"", "/opt/m/nvidia/cuda_runtime/bin:/opt/m/nvidia/cublas/bin"},
      {"/usr/bin", "/opt/m/nvidia/cuda_runtime/bin:/opt/m/nvidia/cublas/bin:/usr/bin"},
      // A folder whose text occurs anywhere counts as present.
      {"/x/opt/m/nvidia/cublas/bin/y:/usr/bin", "/opt/m/nvidia/cuda_runtime/bin:/x/opt/m/nvidia/cublas/bin/y:/usr/bin"},
      {"/opt/m/nvidia/cuda_runtime/bin:/opt/m/nvidia/cublas/bin", "/opt/m/nvidia/cuda_runtime/bin:/opt/m/nvidia/cublas/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_with(c.path, dirs), c.expected) << "'" << c.path << "'";
}

TEST(ProgramFolder, IsTheExecutablesFolder) {
  zorvik::testing::TempDir tmp;
  ::setenv("ZORVIK_DATA_DIR", (tmp.path().string() + "/data").c_str(), 1);
  EXPECT_EQ(app_dir(), executable().parent_path());
  EXPECT_EQ(self_command(), std::vector<std::string>{executable().string()});
  EXPECT_EQ(log_dir(), data_dir() / "logs");
  // The data folder is made private on first use.
  struct stat st {};
  // The test never creates "/data" itself, so a successful stat shows that asking for the folder
  // made it.
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zorvik::app
