// Device identity: base64url, Ed25519 signatures (RFC 8032), the refresh
// message, the device object and the machine probes.
#include "zorvik/account/identity.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "zorvik/text/text.h"

namespace zorvik::account {
namespace {

// Two hex digits make one byte, so the buffer is half as long as the input, which must have an
// even number of digits.
std::string unhex(const std::string& h) {
  std::string out(h.size() / 2, '\0');
  sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), h.data(), h.size(), nullptr, nullptr,
                 nullptr);
  return out;
}

// The input must not be longer than a Seed, as copy does not check the space left. A shorter one
// leaves zeros at the end.
DeviceIdentity::Seed seed_of(const std::string& raw) {
  DeviceIdentity::Seed s{};
  std::copy(raw.begin(), raw.end(), s.begin());
  return s;
}

// Puts the variable back when the scope ends, also after an early return or an exception. The
// optional tells a variable that was unset from one set to an empty string. Only the pointer to
// the name is kept, so the name must outlive the guard; a literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DeviceIdentity, Rfc8032TestOne) {
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  DeviceIdentity id(seed_of(seed), "pc", "");
  EXPECT_EQ(b64url_decode(id.public_key_b64()),
            unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // Ed25519 signatures are deterministic, so the exact bytes for the empty message can be compared
  // with the known vector.
  EXPECT_EQ(b64url_decode(id.sign("")),
            unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
                  "d25bf5f0595bbe24655141438e7a100b"));
  EXPECT_EQ(id.seed_b64().size(), 43u);
  EXPECT_EQ(b64url_decode(id.seed_b64()), seed);
  // The seed alone restores the identity: the public key is derived from it again.
  EXPECT_EQ(DeviceIdentity::from_seed(id.seed_b64()).public_key_b64(), id.public_key_b64());
}

TEST(DeviceIdentity, Base64Url) {
  EXPECT_EQ(b64url(""), "");
  EXPECT_EQ(b64url_decode(""), "");
  // The bits of FB FF split into 111110, 111111 and 1111 filled up with 00, which are 62, 63 and
  // 60: '-', '_' and '8'.
  EXPECT_EQ(b64url(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(b64url_decode("-_8"), std::string("\xfb\xff", 2));
  const std::string seed(32, '\x7f');
  EXPECT_EQ(b64url(seed).size(), 43u);
  EXPECT_EQ(b64url(seed).find('='), std::string::npos);
  EXPECT_EQ(b64url_decode("-_8="), std::string("\xfb\xff", 2));
  // Refused are lengths that leave one lone character, the '+' and '/' of plain base64, misplaced
  // or wrongly counted padding, spaces, and bytes from 0x80 up.
  for (std::string bad : {"a", "abcde", "ab+/", "ab=", "a=b=", "a b", "\xC3\xA9" "AA", "-_\x80", "AAA\xFF=",
                          "\xFF\xFF\xFF\xFF"})
    EXPECT_THROW(b64url_decode(bad), std::invalid_argument) << bad;
}

TEST(DeviceIdentity, BadSeedsAreRefused) {
  // Valid base64url of the wrong size is refused as well: 44 characters decode to 33 bytes and 42
  // to 31, while a seed has 32.
  for (std::string bad : {std::string(44, 'A'), std::string(42, 'A'), std::string(""), std::string("!!!!")})
    EXPECT_THROW(DeviceIdentity::from_seed(bad), std::invalid_argument) << bad;
  const std::string b33 = b64url(std::string(33, 'x'));
  EXPECT_EQ(b33.size(), 44u);
  EXPECT_THROW(DeviceIdentity::from_seed(b33), std::invalid_argument);
}

TEST(DeviceIdentity, RefreshMessageAndSignature) {
  // The signed text is four lines joined by newlines with none at the end. Its first line is a
  // fixed context, pinned below because a change to it would alter every refresh signature.
  EXPECT_EQ(refresh_message("dev-1", "rt-1", 12), app::REFRESH_SIG_CONTEXT + "\ndev-1\nrt-1\n12");
  EXPECT_EQ(app::REFRESH_SIG_CONTEXT, "murvane-rfsh-v1");
  DeviceIdentity id = DeviceIdentity::generate();
  const std::string a = id.refresh_signature("dev-1", "rt-1", 1700000000);
  EXPECT_EQ(a, id.refresh_signature("dev-1", "rt-1", 1700000000));
  EXPECT_EQ(a.size(), 86u);
  const std::string sig = b64url_decode(a), pk = b64url_decode(id.public_key_b64());
  const std::string msg = refresh_message("dev-1", "rt-1", 1700000000);
  // Verified with libsodium directly on a message built separately, so the signature is shown to
  // cover exactly refresh_message. A signature is 64 bytes, hence the 86 characters above.
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                        reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                        reinterpret_cast<const unsigned char*>(pk.data())),
            0);
  // One second more gives another signature, so the time is part of what is signed.
  EXPECT_NE(a, id.refresh_signature("dev-1", "rt-1", 1700000001));
  EXPECT_NE(DeviceIdentity::generate().public_key_b64(), id.public_key_b64());
}

TEST(DeviceIdentity, DeviceObjectCutsByCodePoints) {
  DeviceIdentity id(seed_of(std::string(32, '\1')), std::string(100, 'n'), "", std::string(40, 'v'));
  auto info = id.device_info();
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  // The order of the members is compared, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "publicKey", "name", "appVersion", "fingerprint"}));
  EXPECT_EQ(info["platform"], "windows");
  EXPECT_EQ(info["name"].get<std::string>().size(), 64u);
  EXPECT_EQ(info["appVersion"].get<std::string>().size(), 32u);
  EXPECT_EQ(info["fingerprint"], "");
  EXPECT_EQ(id.name.size(), 100u);  // the record keeps its values

  // Multibyte: 70 "ş" (2 bytes each) and 130 "€" (3 bytes) are cut to 64 and 128 code points.
  std::string s, e;
  for (int i = 0; i < 70; ++i) s += "ş";
  for (int i = 0; i < 130; ++i) e += "€";
  id.name = s;
  id.fingerprint = e;
  id.app_version = "1.0.0-ğ";
  info = id.device_info();
  EXPECT_EQ(text::length(info["name"].get<std::string>()), 64u);
  // 64 code points of 2 bytes each are 128 bytes; a cut by bytes would have left 32 letters.
  EXPECT_EQ(info["name"].get<std::string>().size(), 128u);
  EXPECT_EQ(text::length(info["fingerprint"].get<std::string>()), 128u);
  EXPECT_EQ(info["appVersion"], "1.0.0-ğ");
  // Invalid UTF-8 in a record still gives an object that encodes.
  id.name = "pc\xff\xfe";
  // dump() throws on invalid UTF-8 by default, so passing means that device_info had already
  // replaced the bad bytes.
  EXPECT_NO_THROW(id.device_info().dump());
}

TEST(DeviceIdentity, ComputerName) {
  EnvGuard guard("COMPUTERNAME");
  struct Row {
    std::optional<std::string> env;
    std::string want;
  };
  std::string ş70;
  for (int i = 0; i < 70; ++i) ş70 += "ş";
  // The name is trimmed, cut to 64 code points and has invalid bytes replaced by U+FFFD. A blank
  // one becomes "Windows PC".
  std::vector<Row> rows{
      {std::string(70, 'A'), std::string(64, 'A')},
      {"   ", "Windows PC"},
      {"  gaming-rig \t", "gaming-rig"},
      {ş70, std::string(text::cut(ş70, 64))},
      {std::string("pc\xff"), "pc\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    ::setenv("COMPUTERNAME", row.env->c_str(), 1);
    EXPECT_EQ(computer_name(), row.want);
  }
  ::unsetenv("COMPUTERNAME");
  // With the variable gone the result depends on the machine, so only its bounds can be checked.
  const std::string host = computer_name();
  EXPECT_FALSE(host.empty());
  EXPECT_LE(text::length(host), 64u);
}

TEST(DeviceIdentity, FingerprintIsAStableKeyedHashNeverTheRawId) {
  const std::string a = machine_guid();
  EXPECT_EQ(a, machine_guid());
  std::string raw;
  // Reads the raw id here as well, taking the first file with a non-empty first line, to be able
  // to show that it does not appear in the hash.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(p);
    if (in && std::getline(in, raw) && !raw.empty()) break;
  }
  if (raw.empty()) {
    EXPECT_EQ(a, "");  // no id on this machine: empty, and the object still has five members
    EXPECT_EQ(DeviceIdentity::generate().device_info().size(), 5u);
    return;
  }
  // 64 lowercase hex digits stand for 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find(raw), std::string::npos);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DeviceIdentity::generate().fingerprint, a);
}

}  // namespace
}  // namespace zorvik::account
