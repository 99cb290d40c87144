/*
 * Holds the device's signing identity and the facts sent along with it. A 32-byte seed, random or
 * restored from text, is expanded into an Ed25519 key pair, while the name and fingerprint are
 * read from the machine each time an identity is generated or restored. Binary values leave and
 * enter as unpadded base64url through the two helpers here. Buffers that held a seed or the secret
 * key are wiped after use.
 */
#include "zorvik/account/identity.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sodium.h>

#include "zorvik/platform/log.h"
#include "zorvik/text/base64.h"
#include "zorvik/text/text.h"

namespace zorvik::account {

namespace {

const LoggerPtr& identity_log() {
  static const LoggerPtr log = get_logger("zorvik.account.identity");
  return log;
}

// sodium_init may be called repeatedly and returns 1 when the library is already set up, so only a
// negative result is a failure.
void need_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// machine-id(5) asks that the raw id never leaves the machine: derive an
// application-specific one with a keyed hash instead.
const std::string FINGERPRINT_KEY = std::string(app::SLUG) + "-device-fingerprint-v1";

// A missing, unreadable or empty file gives an empty string, which machine_guid takes as a sign to
// try the next source.
std::string read_first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(text::strip(line));
}

}  // namespace

std::string b64url(std::string_view data) {
  need_sodium();
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    variant);
  // The length libsodium asks for includes a closing NUL, which is cut off here: 32 bytes need a
  // buffer of 44 and give 43 characters.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Accepts padded and unpadded text, "QQ==" and "QQ" both giving the byte "A", and throws
// invalid_argument for anything that does not decode in full.
std::string b64url_decode(std::string_view text) {
  need_sodium();
  // Padding is what the decoder would add anyway: a padded text reads alike.
  if (text.size() % 4 == 0)
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  // The unpadded form: a remainder of 1 cannot come from any byte string.
  if (text.size() % 4 == 1) throw std::invalid_argument("not base64url text");
  // libsodium reads bytes past ASCII as letters.
  if (!text::base64_letters_only(text, text::Base64Alphabet::url_safe))
    throw std::invalid_argument("not base64url text");
  // A little larger than needed: 43 characters give room for 35 bytes, of which 32 are used. The
  // resize at the end sets the true length.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a character it cannot use and still reports
  // success, so the pointer has to be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    throw std::invalid_argument("not base64url text");
  out.resize(len);
  return out;
}

// The same machine id gives the same fingerprint each time, and a change to the key would change
// it for every device. With no id in either file the result is empty, not an error.
std::string machine_guid() {
  std::string id = read_first_line("/etc/machine-id");
  if (id.empty()) id = read_first_line("/var/lib/dbus/machine-id");
  if (id.empty()) {
    identity_log()->debug("MachineGuid unavailable");
    return {};
  }
  need_sodium();
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  // The init, update and final calls are used because they take a key of any length; the one-call
  // form expects exactly 32 bytes.
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(FINGERPRINT_KEY.data()),
                              FINGERPRINT_KEY.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  crypto_auth_hmacsha256_final(&st, mac);
  sodium_memzero(id.data(), id.size());
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  // The 32-byte hash makes 64 hex digits, which are then held to the limit for the field.
  return std::string(text::cut(hex, FINGERPRINT_MAX));
}

std::string computer_name() {
  std::string raw;
  if (const char* env = std::getenv("COMPUTERNAME"); env && *env) {
    raw = env;
  } else {
    // One byte is held back from gethostname and stays zero, so even a name cut short ends in a
    // NUL.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) raw = host;
  }
  if (raw.empty()) raw = std::string(WIRE_DEFAULT_COMPUTER_NAME);
  const std::string valid = text::to_valid_utf8(raw);
  std::string name(text::cut(text::strip(valid), DEVICE_NAME_MAX));
  // Checked again after trimming: a name made only of spaces passes the first test but is empty
  // here.
  return name.empty() ? std::string(WIRE_DEFAULT_COMPUTER_NAME) : name;
}

// These are the exact bytes that get signed: context, device id, token and time on four lines,
// with no line end after the last. A change in order or separators changes the signature.
std::string refresh_message(std::string_view device_id, std::string_view refresh_token, std::int64_t ts) {
  std::string out = app::REFRESH_SIG_CONTEXT;
  out += '\n';
  out += device_id;
  out += '\n';
  out += refresh_token;
  out += '\n';
  out += std::to_string(ts);
  return out;
}

DeviceIdentity::DeviceIdentity(const Seed& seed, std::string name_, std::string fingerprint_,
                               std::string app_version_, std::string platform_)
    : name(std::move(name_)),
      fingerprint(std::move(fingerprint_)),
      app_version(std::move(app_version_)),
      platform(std::move(platform_)) {
  need_sodium();
  // The seed is not stored on its own; seed_b64 gets it back from the secret key.
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

// A copy carries the secret key too, and each object wipes its own when destroyed.
DeviceIdentity::DeviceIdentity(const DeviceIdentity&) = default;
DeviceIdentity& DeviceIdentity::operator=(const DeviceIdentity&) = default;
DeviceIdentity::~DeviceIdentity() { sodium_memzero(secret_.data(), secret_.size()); }

DeviceIdentity DeviceIdentity::generate() {
  need_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  DeviceIdentity id(seed, computer_name(), machine_guid());
  sodium_memzero(seed.data(), seed.size());
  return id;
}

// The same seed restores the same key pair. Bad base64url and a wrong length both throw
// invalid_argument.
DeviceIdentity DeviceIdentity::from_seed(std::string_view seed_b64) {
  std::string raw = b64url_decode(seed_b64);
  if (raw.size() != SEED_BYTES) {
    // Wiped before the throw as well, since bytes of the wrong length may still be part of a real
    // seed.
    sodium_memzero(raw.data(), raw.size());
    throw std::invalid_argument("a device seed is 32 bytes");
  }
  Seed seed;
  std::copy(raw.begin(), raw.end(), seed.begin());
  sodium_memzero(raw.data(), raw.size());
  DeviceIdentity id(seed, computer_name(), machine_guid());
  sodium_memzero(seed.data(), seed.size());
  return id;
}

std::string DeviceIdentity::seed_b64() const {
  // libsodium's Ed25519 secret key is the seed followed by the public key, so its first 32 bytes
  // are the seed.
  return b64url(std::string_view(reinterpret_cast<const char*>(secret_.data()), SEED_BYTES));
}

std::string DeviceIdentity::public_key_b64() const {
  return b64url(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

nlohmann::ordered_json DeviceIdentity::device_info() const {
  // The record's texts may hold anything; the object must always encode.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["platform"] = text::to_valid_utf8(platform);
  o["publicKey"] = public_key_b64();
  // Repaired before it is cut, so the limit applies to the text that is actually sent.
  o["name"] = std::string(text::cut(text::to_valid_utf8(name), DEVICE_NAME_MAX));
  o["appVersion"] = std::string(text::cut(text::to_valid_utf8(app_version), VERSION_MAX));
  o["fingerprint"] = std::string(text::cut(text::to_valid_utf8(fingerprint), FINGERPRINT_MAX));
  return o;
}

// The signature stands apart from the message and has a fixed 64 bytes, so no length is asked for;
// encoded it is 86 characters.
std::string DeviceIdentity::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return b64url(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

std::string DeviceIdentity::refresh_signature(std::string_view device_id, std::string_view refresh_token,
                                              std::int64_t ts) const {
  return sign(refresh_message(device_id, refresh_token, ts));
}

}  // namespace zorvik::account
