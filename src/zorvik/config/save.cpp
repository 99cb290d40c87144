// Writing panel changes into the override file and keys into the key file.
#include <fstream>
#include <sstream>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "zorvik/config/config.h"
#include "zorvik/config/env.h"
#include "zorvik/config/fields.h"
#include "zorvik/config/files.h"
#include "zorvik/config/quote.h"
#include "zorvik/config/yaml.h"
#include "zorvik/text/text.h"

namespace zorvik::config {
namespace {

using nlohmann::json;

constexpr std::string_view LOCAL_HEADER =
    "# Panelden degistirilen ayarlar. config.yaml'in ustune biner; silersen varsayilana doner.\n";

// Letters and digits in the Unicode sense and "_", not starting with a digit.
bool identifier(std::string_view name) {
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  bool first = true;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool digit = u_isdigit(c);
    if (!(c == '_' || u_isalpha(c) || digit)) return false;
    if (first && digit) return false;
    first = false;
  }
  return true;
}

// Characters at which the key file's lines could be split, and any other
// control character: none of them may stand in a saved value.
bool breaks_line(UChar32 c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

bool single_line(std::string_view value) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(value.size());
  const auto* s = reinterpret_cast<const uint8_t*>(value.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || breaks_line(c)) return false;
  }
  return true;
}

std::string line_key(const std::string& line) {
  std::string key(text::strip(std::string_view(line).substr(0, line.find('='))));
  if (key.rfind("export ", 0) == 0) key = std::string(text::strip(std::string_view(key).substr(7)));
  return key;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A section the file holds with nothing under it (or another empty value)
// stands for that section's built-in defaults, over whatever config.yaml
// says. A key saved into it must not turn it into a few keys laid over
// config.yaml's section: the defaults are written out in full beneath the
// saved keys, so the file keeps its meaning. Keys that an old key of the
// same file moves into the section at load keep the old key's value.
void keep_resets(json& current, const json& updates) {
  json moved = current;
  migrate_legacy(moved);
  const Config defaults;
  for (const auto& [name, keys] : updates.items()) {
    auto it = current.find(name);
    if (it == current.end() || it->is_object() || !is_falsy(*it)) continue;
    const auto* ops = detail::find_section_ops(name);
    if (!ops) continue;
    json full = json::object();
    for (const auto& field : ops->fields) full[std::string(field.info.name)] = field.get(defaults);
    if (auto m = moved.find(name); m != moved.end() && m->is_object()) {
      for (const auto& [key, value] : m->items()) full[key] = value;
    }
    *it = std::move(full);
  }
}

}  // namespace

void check_local_updates(const json& updates) {
  if (!updates.is_object()) throw InvalidValue("guncelleme bolum sozlugu olmali");

  // Check the whole set first: names, then values against the field types
  // (a value that the next load would refuse is never written).
  Config scratch;
  for (const auto& [section, keys] : updates.items()) {
    const auto* ops = detail::find_section_ops(section);
    if (!ops) throw InvalidValue("bilinmeyen bolum: " + section);
    if (!keys.is_object()) throw InvalidValue(config::quoted(section) + " bolumu anahtar: deger sozlugu olmali");
    std::vector<std::string> unknown;
    for (const auto& [key, value] : keys.items())
      if (!ops->find(key)) unknown.push_back(key);
    if (!unknown.empty()) {
      throw InvalidValue(config::quoted(section) + " bolumunde taninmayan anahtar: " + detail::key_list(unknown));
    }
    for (const auto& [key, value] : keys.items()) detail::set_checked(*ops, *ops->find(key), scratch, value);
  }
}

void save_local(const json& updates, const std::filesystem::path& path) {
  const std::filesystem::path target = path.empty() ? local_path() : path;
  check_local_updates(updates);
  json current = read_yaml(target);
  keep_resets(current, updates);
  const json merged = merge(current, updates);
  std::string text(LOCAL_HEADER);
  text += write_yaml(merged);
  // The file must read back: the reader's bound counts the header too.
  if (text.size() > MAX_YAML_BYTES) {
    throw InvalidValue("yazilamayan ayarlar: cok buyuk (en cok " + std::to_string(MAX_YAML_BYTES) + " bayt)");
  }
  write_file_atomic(target, text);
}

void save_env(std::string_view name, std::string_view value, const std::filesystem::path& path) {
  if (!identifier(name)) throw InvalidValue("gecersiz degisken adi: " + config::quoted(name));
  if (!single_line(value)) throw InvalidValue("anahtar tek satir olmali");
  const std::filesystem::path target = path.empty() ? env_path() : path;

  std::vector<std::string> lines;
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    const std::string text = read_text(target);
    if (!zorvik::text::is_valid_utf8(text)) throw InvalidValue(target.string() + ": gecerli UTF-8 degil");
    lines = text::split_lines(text);
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("cannot read file", target, ec);
  }

  // The reader drops one pair of matching quotes around a value: a value
  // that has them itself is wrapped in the other kind, so it reads back whole.
  std::string stored(value);
  if (stored.size() >= 2 && (stored.front() == '"' || stored.front() == '\'') && stored.back() == stored.front()) {
    const char wrap = stored.front() == '"' ? '\'' : '"';
    stored = wrap + stored + wrap;
  }
  std::string line = std::string(name) + "=" + stored;
  bool replaced = false;
  for (auto& l : lines) {
    if (line_key(l) == name) {
      l = line;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(std::move(line));

  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  // Keys are secrets: the file is private to the user.
  write_file_atomic(target, text, 0600);
  set_env(name, value);
}

}  // namespace zorvik::config
