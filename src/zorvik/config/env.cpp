/*
 * Answers environment lookups from a mutex-guarded overlay laid over the process's own variables,
 * and reads the key files that feed it. A lookup asks the overlay first and falls back to the C
 * environment when the overlay has no entry for the name. A key file's text passes size, encoding
 * and byte order mark handling, is split into name and value pairs, and a pair is stored when its
 * variable has no value yet. The last functions sort a key's value into missing, placeholder or
 * present without touching the overlay.
 */
#include "zorvik/config/env.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "zorvik/config/errors.h"
#include "zorvik/config/files.h"
#include "zorvik/text/ascii.h"
#include "zorvik/text/text.h"

namespace zorvik::config {
namespace {

// Overlay entries: a value, or nullopt for a hidden variable.
struct Overlay {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> entries;
};

// Built at the first call, once even when threads meet there, so code running during static
// initialisation can use it too. The mutex is not recursive: a function that holds it must call
// process_env, since get_env would lock it again.
Overlay& overlay() {
  static Overlay o;
  return o;
}

// The C environment is only ever read, under the overlay's lock, so no
// reader here races another one of ours; nothing in the program writes it
// after start-up.
std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool name_char(char c, bool first) {
  if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // Bytes of multi-byte UTF-8 letters pass undecoded. The cast matters where plain char is signed:
  // such a byte would be negative and never reach 0x80.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return !first && c >= '0' && c <= '9';
}

bool plausible_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0)) return false;
  return true;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  // A found entry ends the lookup even when it holds nullopt; falling through would show the
  // process's value of a hidden variable.
  if (auto it = o.entries.find(name); it != o.entries.end()) return it->second;
  return process_env(std::string(name));
}

bool has_env(std::string_view name) { return get_env(name).has_value(); }

void set_env(std::string_view name, std::string_view value) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.entries.insert_or_assign(std::string(name), std::string(value));
}

void unset_env(std::string_view name) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.entries.insert_or_assign(std::string(name), std::nullopt);
}

void reset_env_overlay() {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.entries.clear();
}

std::vector<std::string> environment() {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" separates, so "A=b=c" gives the name A and the value "b=c".
    all.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // Applied after the process's variables, so overlay values replace them and hidden names drop
  // out.
  for (const auto& [name, value] : o.entries) {
    if (value) {
      all.insert_or_assign(name, *value);
    } else {
      all.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

std::string env_file_text(const std::filesystem::path& path, bool* had_bom) {
  // Cleared before the early return, so a missing file does not leave the caller's old value
  // standing.
  if (had_bom) *had_bom = false;
  const std::optional<std::string> read = read_settings_file(path, MAX_ENV_BYTES);
  if (!read) return {};
  std::string text = *read;
  const std::string name = path.string();
  if (text.size() > MAX_ENV_BYTES) {
    throw InvalidValue(name + ": dosya cok buyuk (en cok " + std::to_string(MAX_ENV_BYTES) + " bayt)");
  }
  // A file some editors save as UTF-16 would otherwise give no variable,
  // and the keys in it would be missing without a word.
  switch (const text::Encoding encoding = text::file_encoding(text)) {
    case text::Encoding::utf8:
      break;
    case text::Encoding::utf16:
    case text::Encoding::utf32:
      throw InvalidValue(name + ": " + std::string(text::encoding_name(encoding)) +
                         " olarak kaydedilmis; anahtarlar okunamiyor, dosyayi UTF-8 olarak kaydet");
    case text::Encoding::none:
      // Valid UTF-8 with a NUL byte: the NUL is placed by the line ends
      // the reader splits at.
      if (const std::size_t nul = text.find('\0'); nul != std::string::npos && text::is_valid_utf8(text)) {
        const text::TextPlace place = text::place_of(text, nul, true);
        throw InvalidValue(name + ": " + std::to_string(place.line) + ". satir, " + std::to_string(place.column) +
                           ". sutun: NUL bayti; dosya UTF-8 metin degil; anahtarlar okunamiyor, dosyayi UTF-8 metin "
                           "olarak kaydet");
      }
      throw InvalidValue(name + ": UTF-8 metin degil; anahtarlar okunamiyor, dosyayi UTF-8 metin olarak kaydet");
  }
  // Editors that mark UTF-8 with a byte order mark put it before the
  // first name, which would then not be the name written.
  if (text.starts_with(UTF8_BOM)) {
    text.erase(0, UTF8_BOM.size());
    if (had_bom) *had_bom = true;
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> read_env_file(const std::filesystem::path& path) {
  const std::string text = env_file_text(path);

  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& whole : text::split_lines(text)) {
    std::string_view line = text::strip(whole);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line = text::strip(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text::strip(line.substr(0, eq));
    std::string_view value = text::strip(line.substr(eq + 1));
    if (!plausible_name(name)) continue;
    // The length test keeps a lone quote from counting as both ends. One pair is removed, and
    // blanks inside it stay: "' a '" in double quotes becomes ' a ' still in its single quotes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

int load_env_file(const std::filesystem::path& path) {
  int set = 0;
  // The whole file is read and checked before the first variable is stored, so a refused file sets
  // nothing.
  for (const auto& [name, value] : read_env_file(path)) {
    auto& o = overlay();
    // One lock covers the test and the insert, so a set_env from another thread cannot land
    // between them and be overwritten.
    std::lock_guard lock(o.mutex);
    if (auto it = o.entries.find(name); it != o.entries.end()) {
      // A hidden entry counts as unset and takes the file's value, even if the process has the
      // variable. For a name given twice in the file, the first line wins and is counted once.
      if (it->second) continue;
    } else if (process_env(name)) {
      continue;
    }
    o.entries.insert_or_assign(name, value);
    ++set;
  }
  return set;
}

bool key_is_placeholder(std::string_view key) {
  const std::string_view k = text::strip(key);
  if (k.size() >= 2 && k.front() == '<' && k.back() == '>') return true;
  // The search also answers npos for an empty text, which is not a placeholder, hence the test
  // before it.
  if (!k.empty() && k.find_first_not_of('.') == std::string_view::npos) return true;
  const std::string head = text::ascii_lower(k.substr(0, 5));
  return head == "your-" || head == "your_";
}

bool key_missing(const std::optional<std::string>& key) { return !key || text::strip(*key).empty(); }

KeyForm key_form(const std::optional<std::string>& key) {
  // Missing is ruled out first because the next line dereferences the key.
  if (key_missing(key)) return KeyForm::missing;
  return key_is_placeholder(*key) ? KeyForm::placeholder : KeyForm::present;
}

}  // namespace zorvik::config
