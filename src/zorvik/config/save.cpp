// Writing panel changes into the override file and keys into the key file.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "zorvik/config/config.h"
#include "zorvik/config/env.h"
#include "zorvik/config/fields.h"
#include "zorvik/config/files.h"
#include "zorvik/config/local_writer.h"
#include "zorvik/config/quote.h"
#include "zorvik/config/yaml.h"
#include "zorvik/text/text.h"

namespace zorvik::config {
namespace {

using nlohmann::json;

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

// A value is one line of the key file: it may hold no character at which
// the file's lines are split (the reader's own rule), and nothing the file
// or an environment variable cannot hold (text that is not UTF-8, a NUL).
// Tabs and other control characters are the user's to keep.
void check_env_value(std::string_view value) {
  if (!text::is_valid_utf8(value) || value.find('\0') != std::string_view::npos) {
    throw InvalidValue("anahtar gecerli bir metin olmali (UTF-8, NUL karakteri olmadan)");
  }
  if (text::has_line_break(value)) throw InvalidValue("anahtar tek satir olmali");
}

std::string line_key(const std::string& line) {
  std::string key(text::strip(std::string_view(line).substr(0, line.find('='))));
  if (key.rfind("export ", 0) == 0) key = std::string(text::strip(std::string_view(key).substr(7)));
  return key;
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

namespace {

void write_local(json current, const json& updates, const std::filesystem::path& target, LocalSaveReport* report) {
  keep_resets(current, updates);
  json merged = merge(current, updates);
  std::string text(LOCAL_HEADER);
  text += write_yaml(merged);
  // The file must read back: the reader's bound counts the header too.
  if (text.size() > MAX_YAML_BYTES) {
    throw InvalidValue("yazilamayan ayarlar: cok buyuk (en cok " + std::to_string(MAX_YAML_BYTES) + " bayt)");
  }
  write_file_atomic(target, text);
  if (report) report->file = std::move(merged);
}

// The value of `section`.`key` in a tree, as `expected` writes it: [value],
// or [] when the tree has none.
json held(const json& tree, const std::string& section, const std::string& key) {
  auto s = tree.find(section);
  if (s == tree.end() || !s->is_object()) return json::array();
  auto k = s->find(key);
  return k == s->end() ? json::array() : json::array({*k});
}

}  // namespace

void save_local(const json& updates, const std::filesystem::path& path) {
  const std::filesystem::path target = path.empty() ? local_path() : path;
  check_local_updates(updates);
  write_local(read_yaml(target), updates, target, nullptr);
}

void save_local_guarded(const json& updates, const json& expected, const std::filesystem::path& path,
                        LocalSaveReport& report) {
  const std::filesystem::path target = path.empty() ? local_path() : path;
  report = LocalSaveReport{};
  check_local_updates(updates);
  json current = read_yaml(target);
  // With its folder gone the file reads as missing; that says nothing of
  // what it holds.
  std::error_code ec;
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  if (std::filesystem::is_directory(dir, ec)) report.file = current;
  json left = json::object();
  for (const auto& [section, keys] : updates.items()) {
    for (const auto& [key, value] : keys.items()) {
      const auto s = expected.is_object() ? expected.find(section) : expected.end();
      const bool guarded = s != expected.end() && s->is_object() && s->contains(key);
      if (guarded && report.file.is_object() && held(current, section, key) != (*s)[key]) {
        if (report.kept.is_null()) report.kept = json::object();
        report.kept[section].push_back(key);
        continue;
      }
      left[section][key] = value;
    }
  }
  if (left.empty()) return;
  write_local(std::move(current), left, target, &report);
}

void save_env(std::string_view name, std::string_view value, const std::filesystem::path& path) {
  if (!identifier(name)) throw InvalidValue("gecersiz degisken adi: " + config::quoted(name));
  check_env_value(value);
  const std::filesystem::path target = path.empty() ? env_path() : path;

  // Read as the loader reads it; a byte order mark the file began with is
  // written back, and is no part of the first line's name.
  bool bom = false;
  std::vector<std::string> lines = text::split_lines(env_file_text(target, &bom));

  // The reader strips white space around a value and then drops one pair
  // of matching quotes: a value with white space at either end is quoted,
  // and one that has matching quotes itself is wrapped in the other kind,
  // so it reads back whole.
  std::string stored(value);
  if (stored.size() >= 2 && (stored.front() == '"' || stored.front() == '\'') && stored.back() == stored.front()) {
    const char wrap = stored.front() == '"' ? '\'' : '"';
    stored = wrap + stored + wrap;
  } else if (text::strip(stored).size() != stored.size()) {
    stored = '"' + stored + '"';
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

  std::string text(bom ? UTF8_BOM : std::string_view());
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  // The file must read back: the reader refuses a key file past its bound.
  if (text.size() > MAX_ENV_BYTES) {
    throw InvalidValue("yazilamayan anahtar dosyasi: cok buyuk (en cok " + std::to_string(MAX_ENV_BYTES) + " bayt)");
  }
  // Keys are secrets: the file is private to the user.
  write_file_atomic(target, text, 0600);
  set_env(name, value);
}

}  // namespace zorvik::config
