// The account store over real files (and a seam for the failures a root
// process never meets): file format, unusable and newer files, retries,
// modes, the default folder.
#include "zorvik/account/store.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/log_capture.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"
#include "zorvik/account/dpapi.h"
#include "zorvik/account/errors.h"
#include "zorvik/app/paths.h"
#include "zorvik/platform/protected_data.h"

namespace zorvik::account {
namespace {

using zorvik::testing::TempDir;
using testing::LogCapture;

// Real files, with scripted failures and recorded sleeps.
class ScriptedFiles final : public StoreFiles {
 public:
  std::shared_ptr<StoreFiles> real = real_store_files();
  int read_failures = 0;        // reads that fail with EIO first
  int replace_refusals = 0;     // replaces refused with EACCES first
  int replace_other_errno = 0;  // when set: every replace fails with it
  std::vector<double> sleeps;
  int replaces = 0;

  std::optional<std::string> read(const std::filesystem::path& f) override {
    // The counter runs down with each failure, so a value of 3 makes the fourth read reach the
    // real file.
    if (read_failures > 0) {
      --read_failures;
      throw std::system_error(EIO, std::generic_category(), "cannot read the account file");
    }
    return real->read(f);
  }
  void make_dir(const std::filesystem::path& d) override { real->make_dir(d); }
  void write_synced(const std::filesystem::path& f, std::string_view data) override { real->write_synced(f, data); }
  void replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Moving an unusable file aside also goes through replace; leaving ".bad" targets out keeps
    // this a count of save attempts. Refused attempts count too, since this comes before the
    // throws.
    if (to.extension() != ".bad") ++replaces;
    if (replace_other_errno) throw std::system_error(replace_other_errno, std::generic_category(), "replace");
    if (to.extension() != ".bad" && replace_refusals > 0) {
      --replace_refusals;
      throw std::system_error(EACCES, std::generic_category(), "replace");
    }
    real->replace(from, to);
  }
  void remove(const std::filesystem::path& f) noexcept override { real->remove(f); }
  void sync_dir(const std::filesystem::path& d) noexcept override { real->sync_dir(d); }
  // Nothing really waits, so the retry tests run at once and can check the exact delays asked for.
  void sleep(double s) override { sleeps.push_back(s); }
};

struct StoreRig {
  TempDir tmp;
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  std::filesystem::path key = tmp / "data" / "protect.key";
  std::filesystem::path dir = tmp / "data" / "account";
  // Members are initialised in declaration order and options() reads files, key and dir, so store
  // has to stay below them.
  AccountStore store{options()};

  StoreOptions options() {
    StoreOptions o;
    o.directory = dir;
    o.protect = default_protect(key);
    o.unprotect = default_unprotect(key);
    o.files = files;
    return o;
  }
  // Writes `plaintext` protected, as the file.
  void put(const std::string& plaintext) {
    // This goes round the store and its scripted failures, so neither folder can be assumed to
    // exist yet: the account folder holds the file, and the key's parent is needed for the key.
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(key.parent_path());
    files->real->write_synced(store.path(), platform::protect_data(plaintext, ENTROPY, key));
  }
  std::string plaintext() {
    return platform::unprotect_data(zorvik::testing::read_file(store.path()), ENTROPY, key);
  }
  // Gives the code of the AccountError that f throws, or "" when it throws nothing. An exception
  // of another type passes through and fails the test.
  std::string code_of(const std::function<void()>& f, std::string* message = nullptr) {
    try {
      f();
    } catch (const AccountError& e) {
      if (message) *message = e.what();
      return e.code();
    }
    return "";
  }
};

TEST(AccountStore, NothingStoredCreatesNothing) {
  StoreRig f;
  EXPECT_EQ(f.store.load(), StoredAccount{});
  EXPECT_FALSE(f.store.load().has_session());
  EXPECT_FALSE(std::filesystem::exists(f.dir));
  // Loading must not create a key as a side effect either.
  EXPECT_FALSE(std::filesystem::exists(f.key));
}

TEST(AccountStore, SaveWritesTheCompactFormatWithPrivateModes) {
  StoreRig f;
  StoredAccount a{"seed", "dev-1", "rt-1", "zoë@example.com"};
  f.store.save(a);
  EXPECT_EQ(f.plaintext(),
            R"({"version":1,"privateKey":"seed","deviceId":"dev-1","refreshToken":"rt-1","email":"zo\u00eb@example.com"})");
  EXPECT_EQ(f.store.load(), a);
  EXPECT_TRUE(f.store.load().has_session());
  struct stat st{};
  ASSERT_EQ(::stat(f.store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_FALSE(std::filesystem::exists(f.store.path().string() + ".tmp"));
  // The file on disk is not the plaintext.
  EXPECT_EQ(zorvik::testing::read_file(f.store.path()).find("rt-1"), std::string::npos);

  f.store.save(StoredAccount{});
  // The empty record is {"version":1,"privateKey":"","deviceId":"","refreshToken":"","email":""},
  // which is 72 characters: empty fields are written out, not left out.
  EXPECT_EQ(f.plaintext().size(), 72u);
  StoredAccount key_only{"seed", "", "", ""};
  f.store.save(key_only);
  EXPECT_EQ(f.store.load(), key_only);
  // A private key alone does not make a session.
  EXPECT_FALSE(f.store.load().has_session());
}

TEST(AccountStore, UnusableFilesMoveAsideWithFixedTexts) {
  struct Row {
    std::string name;
    std::function<void(StoreRig&)> write;
    std::string warning;
  };
  // The first two rows write raw bytes, so they fail at unprotecting; the others use put() and so
  // get as far as the check of the decoded text.
  std::vector<Row> rows{
      {"empty file", [](StoreRig& f) { f.files->real->write_synced(f.store.path(), ""); }, "cannot be unprotected"},
      {"plain JSON holding a token",
       [](StoreRig& f) { f.files->real->write_synced(f.store.path(), R"({"refreshToken":"rt-SECRET"})"); },
       "cannot be unprotected"},
      {"not JSON, holding a token", [](StoreRig& f) { f.put("refreshToken=rt-SECRET garbage"); }, "not JSON"},
      {"not UTF-8", [](StoreRig& f) { f.put("{\"email\":\"\xff rt-SECRET\"}"); }, "not UTF-8"},
      {"array", [](StoreRig& f) { f.put("[\"rt-SECRET\"]"); }, "not an object"},
      {"nested without bound",
       [](StoreRig& f) { f.put("{\"refreshToken\":\"rt-SECRET\",\"x\":" + zorvik::testing::nested_arrays() + "}"); },
       "not JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    StoreRig f;
    // The rows that write raw bytes skip put(), which would otherwise make these folders.
    std::filesystem::create_directories(f.dir);
    std::filesystem::create_directories(f.key.parent_path());
    row.write(f);
    const std::string before = zorvik::testing::read_file(f.store.path());
    EXPECT_EQ(f.store.load(), StoredAccount{});
    EXPECT_FALSE(std::filesystem::exists(f.store.path()));
    // The file is moved as it was, byte for byte, so its content can still be examined.
    EXPECT_EQ(zorvik::testing::read_file(f.store.path().string() + ".bad"), before);
    const std::string all = logs.all();
    EXPECT_NE(all.find("account file unusable (" + row.warning + "); moved to account.bin.bad"), std::string::npos)
        << all;
    // Rows with content carry this marker, so the log may give the reason but must not quote what
    // the file held.
    EXPECT_EQ(all.find("SECRET"), std::string::npos);
  }
}

TEST(AccountStore, VersionsTable) {
  struct Row {
    std::string version;  // JSON text, "" = absent
    std::string outcome;  // "ok", "newer", or the warning's literal
  };
  // The number 1.0 counts as version 1, but 2.0 is an unknown format and not a newer version: only
  // the whole numbers above 1 here are reported as newer. The expected texts spell values in
  // Python style, such as None, True and '1'.
  std::vector<Row> rows{{"1", "ok"},          {"1.0", "ok"},       {"2", "newer"},      {"7", "newer"},
                        {"", "None"},         {"null", "None"},    {"0", "0"},          {"-1", "-1"},
                        {"\"1\"", "'1'"},     {"2.0", "2.0"},      {"[1]", "an array"}, {"{}", "an object"},
                        {"true", "True"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    LogCapture logs;
    StoreRig f;
    // The body also covers a null key, a missing deviceId and an extra field; the "ok" rows expect
    // the first two to load as empty strings and the third to be ignored.
    std::string body = R"("privateKey":null,"email":"","extra":5,"refreshToken":"rt")";
    f.put("{" + (row.version.empty() ? "" : "\"version\":" + row.version + ",") + body + "}");
    if (row.outcome == "ok") {
      EXPECT_EQ(f.store.load(), (StoredAccount{"", "", "rt", ""}));
    } else if (row.outcome == "newer") {
      std::string message;
      EXPECT_EQ(f.code_of([&] { f.store.load(); }, &message), "storage");
      EXPECT_EQ(message, "account file written by a newer version");
      EXPECT_TRUE(std::filesystem::exists(f.store.path()));
      // A second load gives the same error because the first left the file in place; a newer
      // program can still use it.
      EXPECT_EQ(f.code_of([&] { f.store.load(); }), "storage");
      EXPECT_EQ(logs.lines().size(), 0u);
    } else {
      EXPECT_EQ(f.store.load(), StoredAccount{});
      EXPECT_TRUE(std::filesystem::exists(f.store.path().string() + ".bad"));
      EXPECT_NE(logs.all().find("account file has unknown format " + row.outcome + "; moved to account.bin.bad"),
                std::string::npos)
          << logs.all();
    }
  }
}

TEST(AccountStore, FieldsOfOtherTypesAndExtraKeys) {
  StoreRig f;
  f.put(R"({"version":1,"privateKey":false,"deviceId":0,"refreshToken":12,"email":["x"],"more":1})");
  // false and 0 load as empty strings, while 12 becomes "12" and the array becomes its compact
  // JSON text.
  EXPECT_EQ(f.store.load(), (StoredAccount{"", "", "12", "[\"x\"]"}));
  // Saving writes just the known fields, so the extra key is lost on the first round trip.
  f.store.save(f.store.load());
  EXPECT_EQ(f.plaintext().find("more"), std::string::npos);
}

TEST(AccountStore, AnExistingBadFileIsReplaced) {
  StoreRig f;
  f.put("first bad");
  f.store.load();
  // Each load moves its file to the same ".bad" name, so the second must overwrite the first and
  // only "[2]" remains.
  f.put("[2]");
  f.store.load();
  EXPECT_EQ(platform::unprotect_data(zorvik::testing::read_file(f.store.path().string() + ".bad"), ENTROPY, f.key),
            "[2]");
}

TEST(AccountStore, UnreadableKeyRaisesAndMovesNothing) {
  StoreRig f;
  f.store.save(StoredAccount{"seed", "dev", "rt", "e"});
  std::filesystem::remove(f.key);
  std::filesystem::create_directory(f.key);  // unreadable even for root
  std::string message;
  EXPECT_EQ(f.code_of([&] { f.store.load(); }, &message), "storage");
  // A key that cannot be read says nothing about the account file itself, so this is an error to
  // report and not a reason to move the file aside, which would lose a good session.
  EXPECT_EQ(message.rfind("account file unreadable: ", 0), 0u) << message;
  EXPECT_TRUE(std::filesystem::exists(f.store.path()));
  EXPECT_FALSE(std::filesystem::exists(f.store.path().string() + ".bad"));
  EXPECT_EQ(f.code_of([&] { f.store.clear_session(); }), "storage");  // check and sign-out alike
  EXPECT_TRUE(std::filesystem::exists(f.store.path()));
}

TEST(AccountStore, ReadRetriesThenReports) {
  StoreRig f;
  f.store.save(StoredAccount{"seed", "", "", ""});
  f.files->read_failures = 3;
  EXPECT_EQ(f.store.load().private_key, "seed");
  // The wait grows by 0.1 s per failure. The last value is what 0.1 * 3 gives in double
  // arithmetic, and the vectors are compared exactly.
  EXPECT_EQ(f.files->sleeps, (std::vector<double>{0.1, 0.2, 0.30000000000000004}));
  f.files->sleeps.clear();
  f.files->read_failures = 4;
  std::string message;
  EXPECT_EQ(f.code_of([&] { f.store.load(); }, &message), "storage");
  EXPECT_EQ(message, "account file unreadable: cannot read the account file: Input/output error");
  // A fifth read would have succeeded, so the store gave up after four. The fourth failure is
  // followed by a wait as well: 0.1 + 0.2 + 0.3 + 0.4 = 1.0 s.
  EXPECT_EQ(f.files->sleeps.size(), 4u);
  double total = 0;
  for (double s : f.files->sleeps) total += s;
  EXPECT_NEAR(total, 1.0, 1e-9);
}

TEST(AccountStore, ReplaceRetriesOnPermissionOnly) {
  StoreRig f;
  const StoredAccount old{"seed", "dev", "rt-old", ""};
  f.store.save(old);
  f.files->replaces = 0;
  // Far more refusals than the store has attempts, so the save is bound to run out of them.
  f.files->replace_refusals = 100;
  std::string message;
  EXPECT_EQ(f.code_of([&] { f.store.save(StoredAccount{"seed", "dev", "rt-new", ""}); }, &message), "storage");
  EXPECT_EQ(message, "account file could not be written");
  EXPECT_EQ(f.files->replaces, 8);
  // Eight attempts have seven waits between them; unlike reading, nothing is waited for after the
  // last one.
  ASSERT_EQ(f.files->sleeps.size(), 7u);
  double total = 0;
  for (double s : f.files->sleeps) total += s;
  EXPECT_NEAR(total, 1.4, 1e-9);
  EXPECT_FALSE(std::filesystem::exists(f.store.path().string() + ".tmp"));
  f.files->replace_refusals = 0;
  // The new record goes to a temporary file first, so a save that fails at the replace leaves the
  // old record whole.
  EXPECT_EQ(f.store.load(), old);

  f.files->replaces = 0;
  f.files->sleeps.clear();
  f.files->replace_refusals = 2;
  f.store.save(StoredAccount{"seed", "dev", "rt-2", ""});
  // Two refusals and then the success make three attempts.
  EXPECT_EQ(f.files->replaces, 3);
  EXPECT_EQ(f.store.load().refresh_token, "rt-2");

  f.files->replaces = 0;
  f.files->sleeps.clear();
  // EXDEV is not a permission error and waiting would not cure it, so the save must stop after one
  // attempt with no sleep.
  f.files->replace_other_errno = EXDEV;
  EXPECT_EQ(f.code_of([&] { f.store.save(old); }), "storage");
  EXPECT_EQ(f.files->replaces, 1);
  EXPECT_TRUE(f.files->sleeps.empty());
}

TEST(AccountStore, ProtectFailurePropagatesBeforeAnyFile) {
  StoreRig f;
  StoreOptions o = f.options();
  o.protect = [](std::string_view) -> std::string { throw DpapiError("DPAPI is only available on Windows"); };
  AccountStore store(o);
  EXPECT_THROW(store.save(StoredAccount{}), DpapiError);
  // Protecting comes before the folder is made, so a failure there leaves the disk untouched.
  EXPECT_FALSE(std::filesystem::exists(f.dir));
}

TEST(AccountStore, ClearSessionKeepsTheKey) {
  StoreRig f;
  f.store.clear_session();
  // With no file yet, clearing the session still writes a record, with every text field empty.
  EXPECT_EQ(f.plaintext(), R"({"version":1,"privateKey":"","deviceId":"","refreshToken":"","email":""})");
  f.store.save(StoredAccount{"seed", "dev", "rt", "e@x"});
  f.store.clear_session();
  // Only the private key outlives the session; the device id, token and email are all cleared.
  EXPECT_EQ(f.store.load(), (StoredAccount{"seed", "", "", ""}));
}

TEST(AccountStore, DefaultFolder) {
  const char* old = std::getenv(ACCOUNT_DIR_ENV);
  // The value is copied because the pointer from getenv may not stay valid once setenv changes the
  // variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv(ACCOUNT_DIR_ENV, "  /tmp/some where  ", 1);
  EXPECT_EQ(default_dir(), std::filesystem::path("/tmp/some where"));
  ::setenv(ACCOUNT_DIR_ENV, " \t ", 1);
  // A value of nothing but blanks counts as unset, after the same trimming that keeps the inner
  // space in the case above.
  EXPECT_EQ(default_dir(), app::data_dir() / "account");
  ::unsetenv(ACCOUNT_DIR_ENV);
  EXPECT_EQ(default_dir(), app::data_dir() / "account");
  // The environment belongs to the whole process, so later tests would see a change left here. If
  // the variable was not set at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv(ACCOUNT_DIR_ENV, saved->c_str(), 1);
}

}  // namespace
}  // namespace zorvik::account

namespace zorvik::account {
namespace {

// A folder that cannot be made says why (here: a file stands in the way).
TEST(AccountStore, AFolderThatCannotBeMadeSaysWhy) {
  zorvik::testing::TempDir tmp;
  // The plain file takes the name that the account folder's parent would need, so creation fails
  // even for root, whom permission bits would not stop.
  tmp.write("data", "not a folder");
  try {
    real_store_files()->make_dir(tmp / "data" / "account");
    ADD_FAILURE() << "made a folder inside a file";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cannot create the account folder: Not a directory");
  }
}

}  // namespace
}  // namespace zorvik::account
