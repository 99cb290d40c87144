#include "zorvik/config/yaml.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "zorvik/config/errors.h"
#include "zorvik/config/files.h"
#include "zorvik/config/quote.h"
#include "zorvik/text/text.h"

namespace zorvik::config {
namespace {

using nlohmann::json;

// Matchers of the YAML 1.1 implicit types, written out by hand.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  template <class Pred>
  size_t eat_while(Pred p) {
    const size_t from = i;
    while (i < s.size() && p(s[i])) ++i;
    return i - from;
  }
  void sign() {
    if (!eat('-')) eat('+');
  }
};

bool dec_(char c) { return (c >= '0' && c <= '9') || c == '_'; }
bool dec(char c) { return c >= '0' && c <= '9'; }

// (?::[0-5]?[0-9])+ — at least one group.
bool base60_groups(Cursor& c) {
  int groups = 0;
  while (c.i < c.s.size() && c.s[c.i] == ':') {
    ++c.i;
    const size_t from = c.i;
    const size_t n = c.eat_while(dec);
    if (n == 0 || n > 2) return false;
    if (n == 2 && c.s[from] > '5') return false;
    ++groups;
  }
  return groups > 0;
}

bool is_bool_text(std::string_view s) {
  static constexpr std::string_view words[] = {"yes", "Yes",   "YES",   "no",    "No",  "NO",  "true", "True", "TRUE",
                                               "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_int_text(std::string_view s) {
  {
    Cursor c{s};
    c.sign();
    if (c.eat('0') && c.eat('b')) return c.eat_while([](char x) { return x == '0' || x == '1' || x == '_'; }) > 0 && c.done();
  }
  {
    Cursor c{s};
    c.sign();
    if (c.eat('0') && c.eat('x')) {
      return c.eat_while([](char x) { return std::isxdigit(static_cast<unsigned char>(x)) || x == '_'; }) > 0 && c.done();
    }
  }
  {
    Cursor c{s};
    c.sign();
    if (c.eat('0')) {
      if (c.done()) return true;
      return c.eat_while([](char x) { return (x >= '0' && x <= '7') || x == '_'; }) > 0 && c.done();
    }
  }
  Cursor c{s};
  c.sign();
  if (c.done() || c.s[c.i] < '1' || c.s[c.i] > '9') return false;
  ++c.i;
  c.eat_while(dec_);
  if (c.done()) return true;
  return base60_groups(c) && c.done();
}

bool exponent(Cursor& c) {
  if (!(c.eat('e') || c.eat('E'))) return true;
  if (!(c.eat('-') || c.eat('+'))) return false;
  return c.eat_while(dec) > 0;
}

bool is_float_text(std::string_view s) {
  {
    Cursor c{s};
    c.sign();
    if (c.eat('.')) {
      const auto rest = c.s.substr(c.i);
      if (rest == "inf" || rest == "Inf" || rest == "INF") return true;
    }
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  {
    // \.[0-9_]+ exponent?
    Cursor c{s};
    if (c.eat('.')) return c.eat_while(dec_) > 0 && exponent(c) && c.done();
  }
  Cursor c{s};
  c.sign();
  if (c.done() || !dec(c.s[c.i])) return false;
  ++c.i;
  c.eat_while(dec_);
  if (c.eat('.')) {
    c.eat_while(dec_);
    return exponent(c) && c.done();
  }
  if (!base60_groups(c)) return false;
  if (!c.eat('.')) return false;
  c.eat_while(dec_);
  return c.done();
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Throws std::out_of_range when the value does not fit.
long long to_int(std::string_view text) {
  std::string s = without_underscores(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  unsigned long long magnitude = 0;
  auto parse = [&](std::string_view digits, int base) {
    unsigned long long v = 0;
    if (digits.empty()) return v;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) throw std::out_of_range("integer");
    return v;
  };
  if (s == "0") {
    magnitude = 0;
  } else if (s.rfind("0b", 0) == 0) {
    magnitude = parse(std::string_view(s).substr(2), 2);
  } else if (s.rfind("0x", 0) == 0) {
    magnitude = parse(std::string_view(s).substr(2), 16);
  } else if (s.find(':') != std::string::npos) {
    // Base 60: 1:30 is 90.
    std::stringstream parts(s);
    std::string part;
    while (std::getline(parts, part, ':')) {
      const unsigned long long digit = parse(part, 10);
      if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 60) throw std::out_of_range("integer");
      magnitude = magnitude * 60 + digit;
    }
  } else if (s[0] == '0') {
    magnitude = parse(std::string_view(s).substr(1), 8);
  } else {
    magnitude = parse(s, 10);
  }
  const auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    if (magnitude > limit + 1) throw std::out_of_range("integer");
    return magnitude == limit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  }
  if (magnitude > limit) throw std::out_of_range("integer");
  return static_cast<long long>(magnitude);
}

double to_real(std::string_view text) {
  std::string s = text::lower(without_underscores(text));
  double sign = 1.0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    sign = s[0] == '-' ? -1.0 : 1.0;
    s.erase(0, 1);
  }
  if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') != std::string::npos) {
    double value = 0.0;
    std::stringstream parts(s);
    std::string part;
    std::vector<std::string> all;
    while (std::getline(parts, part, ':')) all.push_back(part);
    for (size_t i = 0; i < all.size(); ++i) {
      double digit = 0.0;
      std::from_chars(all[i].data(), all[i].data() + all[i].size(), digit);
      value = value * 60.0 + digit;
    }
    return sign * value;
  }
  double value = 0.0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return sign * value;
}

std::string tag_error(std::string_view file, const std::string& tag) {
  return std::string(file) + ": desteklenmeyen etiket: " + tag;
}

// The typed value of one scalar event: plain scalars by YAML 1.1
// resolution, quoted ones as texts, the standard tags checked against the
// value they carry, any other tag refused.
json scalar_value(const std::string& tag, const std::string& text, std::string_view file) {
  if (tag == "?") return resolve_plain_scalar(text);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
  json resolved = resolve_plain_scalar(text);
  if (tag == "tag:yaml.org,2002:int" && resolved.is_number_integer()) return resolved;
  if (tag == "tag:yaml.org,2002:float") {
    if (resolved.is_number()) return resolved.get<double>();
  }
  if (tag == "tag:yaml.org,2002:bool" && resolved.is_boolean()) return resolved;
  if (tag == "tag:yaml.org,2002:null" && resolved.is_null()) return resolved;
  throw InvalidValue(tag_error(file, tag));
}

std::string at(const YAML::Mark& mark) {
  return std::to_string(mark.line + 1) + ". satir, " + std::to_string(mark.column + 1) + ". sutun";
}

// Builds the tree straight from the parser's events, so that no step
// recurses over the document and every alias is paid for before it is
// copied. An alias is a copy of a finished node: one that names a node
// still open (its own ancestor) is refused, as is a tree whose copies would
// pass the node, text or depth bounds.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view file) : file_(file) {}

  // The finished tree, every reference to an anchored collection replaced
  // by a copy of it. The copies were paid for as their aliases came.
  json take() {
    expand(root_);
    return std::move(root_);
  }
  // Whether the document used an alias (a copy of an anchored node).
  bool aliased() const { return aliased_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    add(nullptr, anchor, Cost{1, 0, 1});
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The input was checked, but the parser's escapes can still make bytes
    // that are not UTF-8 (a NUL byte in a plain scalar acts as an escape).
    if (!text::is_valid_utf8(value)) fail(where_next() + "gecerli UTF-8 degil: " + config::quoted(value));
    json v;
    try {
      v = scalar_value(tag, value, file_);
    } catch (const InvalidValue& e) {
      if (std::string_view(e.what()).starts_with(file_)) throw;
      fail(where_next() + e.what());
    }
    add(std::move(v), anchor, Cost{1, value.size(), 1});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // The parser refuses undefined names, so this one is still open.
      auto name = names_.find(anchor);
      fail(at(mark) + ": kendini iceren takma ad: *" + (name == names_.end() ? std::string() : name->second));
    }
    // Paid for before the copy is made; a collection is copied only at
    // the end, as a reference now.
    charge(it->second.cost, true);
    aliased_ = true;
    place(json(it->second.value), it->second.cost.height);
  }

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_name_ = name; }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, "tag:yaml.org,2002:seq", json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, "tag:yaml.org,2002:map", json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // What a node adds to the tree: nodes, bytes of text, levels.
  struct Cost {
    std::size_t nodes = 0;
    std::size_t bytes = 0;
    std::size_t height = 0;
  };
  struct Frame {
    json value;
    YAML::anchor_t anchor = 0;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    std::size_t items = 0;
    std::size_t nodes_before = 0;
    std::size_t bytes_before = 0;
    std::size_t height = 1;
  };
  // What an alias of an anchor copies: a scalar itself, a collection as a
  // reference to the one kept in `kept_`.
  struct Anchored {
    json value;
    Cost cost;
  };

  [[noreturn]] void fail(const std::string& what) const { throw InvalidValue(std::string(file_) + ": " + what); }

  // "gemini.voice_name: " for the node that comes next ("" at the top).
  std::string where_next() const {
    std::string path;
    for (const auto& f : stack_) {
      if (f.value.is_object()) {
        if (!f.key) break;  // the node is a key: its mapping names it
        if (!path.empty()) path += '.';
        path += *f.key;
      } else {
        path += '[';
        path += std::to_string(f.items);
        path += ']';
      }
    }
    return path.empty() ? std::string() : path + ": ";
  }

  void remember(YAML::anchor_t anchor) {
    if (anchor == 0) return;
    if (pending_name_) names_[anchor] = std::move(*std::exchange(pending_name_, std::nullopt));
  }

  void charge(const Cost& cost, bool alias = false) {
    if (stack_.size() + cost.height > MAX_YAML_DEPTH) {
      fail("ic ice gecme cok derin (en cok " + std::to_string(MAX_YAML_DEPTH) + " duzey)");
    }
    // Aliases are named only when the file has any: a plain file past the
    // bound is simply too large.
    const std::string why = aliased_ || alias ? "takma adlar acilinca cok buyuk" : "cok fazla deger";
    if (cost.nodes > MAX_YAML_NODES - nodes_) {
      fail(why + " (en cok " + std::to_string(MAX_YAML_NODES) + " deger)");
    }
    if (cost.bytes > MAX_YAML_TEXT_BYTES - bytes_) {
      fail((aliased_ || alias ? why : std::string("cok fazla metin")) + " (en cok " +
           std::to_string(MAX_YAML_TEXT_BYTES) + " bayt metin)");
    }
    nodes_ += cost.nodes;
    bytes_ += cost.bytes;
  }

  // A reference to the collection kept at `index`: a value no document
  // gives (YAML here has no binary values), so it cannot be taken for one.
  static json reference(std::size_t index) { return json::binary({}, index); }

  // The anchored collection is kept once, as it was built: an anchored
  // collection inside it stays a reference, so nested anchors keep each
  // node once and every copy is made, and paid for, by an alias.
  json keep_collection(YAML::anchor_t anchor, json value, const Cost& cost) {
    kept_.push_back(std::move(value));
    json ref = reference(kept_.size() - 1);
    anchors_[anchor] = Anchored{ref, cost};
    return ref;
  }

  // Replaces every reference in `tree` by a copy of what it names, itself
  // expanded; a walk with its own stack, as the building is.
  void expand(json& tree) const {
    std::vector<json*> todo{&tree};
    while (!todo.empty()) {
      json* v = todo.back();
      todo.pop_back();
      while (v->is_binary()) *v = kept_[static_cast<std::size_t>(v->get_binary().subtype())];
      if (v->is_structured()) {
        for (auto& item : *v) todo.push_back(&item);
      }
    }
  }

  void add(json value, YAML::anchor_t anchor, const Cost& cost) {
    remember(anchor);
    charge(cost);
    if (anchor != 0) anchors_[anchor] = Anchored{value, cost};
    place(std::move(value), cost.height);
  }

  void open(const YAML::Mark& mark, const std::string& tag, std::string_view standard, json empty,
            YAML::anchor_t anchor) {
    if (tag != "?" && tag != "!" && tag != standard) fail(at(mark) + ": desteklenmeyen etiket: " + tag);
    remember(anchor);
    charge(Cost{1, 0, 1});
    Frame f;
    f.value = std::move(empty);
    f.anchor = anchor;
    f.nodes_before = nodes_ - 1;
    f.bytes_before = bytes_;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    const Cost cost{nodes_ - f.nodes_before, bytes_ - f.bytes_before, f.height};
    if (f.anchor != 0) {
      place(keep_collection(f.anchor, std::move(f.value), cost), f.height);
    } else {
      place(std::move(f.value), f.height);
    }
  }

  // Puts a finished node into the open collection, or makes it the root.
  void place(json value, std::size_t height) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& f = stack_.back();
    f.height = std::max(f.height, height + 1);
    if (f.value.is_array()) {
      f.value.push_back(std::move(value));
    } else if (!f.key) {
      if (!value.is_string()) {
        expand(value);
        fail("anahtar metin olmali: " + printed(value));
      }
      f.key = value.get<std::string>();
    } else {
      f.value[*f.key] = std::move(value);
      f.key.reset();
    }
    ++f.items;
  }

  std::string_view file_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::vector<json> kept_;  // anchored collections, by their references
  std::unordered_map<YAML::anchor_t, std::string> names_;
  std::optional<std::string> pending_name_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
  bool aliased_ = false;
  json root_;
};

// Stops the parser at the start of a further document, with its place.
struct NextDocument {
  YAML::Mark mark;
};

class DocumentProbe final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { throw NextDocument{mark}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// ---------------------------------------------------------------------------
// Writing.

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A text that may stand unquoted: it reads back as the same text and holds
// no character that means something to YAML.
bool can_be_plain(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (!(ascii_alnum(s[0]) || s[0] == '_' || static_cast<unsigned char>(s[0]) >= 0x80)) return false;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  char prev = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
    if (c >= 0x80) {
      if (!printable_code_point(c)) return false;
      prev = 'x';
      continue;
    }
    const char ch = static_cast<char>(c);
    if (ch == ' ') {
      if (prev == ' ') return false;
    } else if (!(ascii_alnum(ch) || ch == '_' || ch == '-' || ch == '.' || ch == '/' || ch == '+' || ch == '@')) {
      return false;
    }
    prev = ch;
  }
  // A text the reader refuses as a plain scalar (an integer past 64 bits)
  // is no plain text: quoted, it reads back as itself.
  json back;
  try {
    back = resolve_plain_scalar(s);
  } catch (const InvalidValue&) {
    return false;
  }
  return back.is_string() && back.get_ref<const std::string&>() == s;
}

std::string double_quoted(const std::string& s) {
  std::string out = "\"";
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  char buf[16];
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;  // checked before writing; never write a broken file
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' || (c >= 0x21 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && printable_code_point(c) && c != 0xFFFD) {
      out.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
    } else if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

std::string scalar_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      std::string s = format_real(d);
      const auto e = s.find('e');
      if (e != std::string::npos && s.find('.') == std::string::npos) s.insert(e, ".0");
      return s;
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return can_be_plain(s) ? s : double_quoted(s);
    }
    case json::value_t::array:
      return "[]";
    case json::value_t::object:
      return "{}";
    default:
      return "null";
  }
}

bool is_nonempty_collection(const json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// The reader takes a key in the short "key: value" form only up to 1,024
// bytes; longer ones (a key of control characters, each written as a
// four-byte escape) go in the explicit "? key" form.
constexpr std::size_t IMPLICIT_KEY_MAX = 1000;

// Refuses, before anything is written, a tree the reader would not give
// back: text that is not UTF-8 (it would be written changed) or a tree past
// the reader's depth or size bounds. The walk keeps its own stack, so a
// tree of any depth is refused rather than overflowing ours.
void check_writable(const json& tree) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&tree, 1}};
  std::size_t nodes = 0;
  auto text = [](const std::string& s) {
    if (!zorvik::text::is_valid_utf8(s)) throw InvalidValue("yazilamayan metin (gecerli UTF-8 degil): " + config::quoted(s));
  };
  while (!todo.empty()) {
    const auto [v, level] = todo.back();
    todo.pop_back();
    if (level > MAX_YAML_DEPTH) {
      throw InvalidValue("yazilamayan ayarlar: ic ice gecme cok derin (en cok " + std::to_string(MAX_YAML_DEPTH) +
                         " duzey)");
    }
    if (++nodes > MAX_YAML_NODES) {
      throw InvalidValue("yazilamayan ayarlar: cok buyuk (en cok " + std::to_string(MAX_YAML_NODES) + " deger)");
    }
    if (v->is_string()) text(v->get_ref<const std::string&>());
    if (v->is_object()) {
      for (const auto& [key, value] : v->items()) {
        text(key);
        ++nodes;  // the reader counts each key as a value of its own
        todo.emplace_back(&value, level + 1);
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) todo.emplace_back(&item, level + 1);
    }
  }
}

// Where the writer's text goes: the text itself, or only its length (the
// size a tree would be written at, without holding it).
struct Counted {
  std::size_t size = 0;
  void operator+=(std::string_view s) { size += s.size(); }
  void operator+=(char) { ++size; }
};

template <class Out>
void emit(Out& out, const json& v, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      const std::string key_text = scalar_text(json(key));
      if (key_text.size() > IMPLICIT_KEY_MAX) {
        out += pad + "? " + key_text + "\n" + pad + ":";
        if (is_nonempty_collection(value)) {
          out += "\n";
          emit(out, value, indent + 2);
        } else {
          out += ' ';
          out += scalar_text(value);
          out += '\n';
        }
        continue;
      }
      out += pad + key_text + ":";
      if (value.is_object() && !value.empty()) {
        out += "\n";
        emit(out, value, indent + 2);
      } else if (value.is_array() && !value.empty()) {
        out += "\n";
        emit(out, value, indent);
      } else {
        out += ' ';
        out += scalar_text(value);
        out += '\n';
      }
    }
  } else {
    for (const auto& item : v) {
      out += pad + "-";
      if (is_nonempty_collection(item)) {
        out += "\n";
        emit(out, item, indent + 2);
      } else {
        out += ' ';
        out += scalar_text(item);
        out += '\n';
      }
    }
  }
}

// The writer writes aliases out as copies. A file whose copies make it far
// larger than the user wrote it, or larger than the writer may write, is
// refused here: otherwise it would load, and then either grow to that size
// at the first panel change or make every panel change fail to save.
constexpr std::string_view UNWRITABLE = "yazilamayan ayarlar: ";

// The size of the override file the panel's save would write for `tree`:
// its comment line and the tree as `write_yaml` writes it.
std::size_t saved_size(const json& tree) {
  if (!tree.is_object() || tree.empty()) return LOCAL_HEADER.size() + 3;
  Counted out;
  emit(out, tree, 0);
  return LOCAL_HEADER.size() + out.size;
}

void check_alias_growth(const json& tree, std::size_t size, const std::string& file) {
  std::size_t written = 0;
  try {
    check_writable(tree);
    written = saved_size(tree) - LOCAL_HEADER.size();
    if (LOCAL_HEADER.size() + written > MAX_YAML_BYTES) {
      throw InvalidValue(std::string(UNWRITABLE) + "cok buyuk (en cok " + std::to_string(MAX_YAML_BYTES) + " bayt)");
    }
  } catch (const InvalidValue& e) {
    std::string why = e.what();
    if (why.starts_with(UNWRITABLE)) why.erase(0, UNWRITABLE.size());
    throw InvalidValue(file + ": takma adlar acilinca yazilamaz: " + why);
  }
  if (written > MAX_YAML_ALIAS_GROWTH * std::max<std::size_t>(size, 1)) {
    throw InvalidValue(file + ": takma adlar acilinca cok buyuk: yazilinca " + std::to_string(written) +
                       " bayt, dosyanin kendisi " + std::to_string(size) + " bayt (en cok " +
                       std::to_string(MAX_YAML_ALIAS_GROWTH) + " kati)");
  }
}

// A settings file is UTF-8 text. The parser would guess UTF-16 or UTF-32
// from zero bytes at the start and read such a file, or a stray NUL there,
// as text of its own; the file is named for what it is instead, as the key
// file is.
void check_encoding(std::string_view text, const std::string& file) {
  switch (const zorvik::text::Encoding encoding = zorvik::text::file_encoding(text)) {
    case zorvik::text::Encoding::utf8:
      return;
    case zorvik::text::Encoding::utf16:
    case zorvik::text::Encoding::utf32:
      throw InvalidValue(file + ": " + std::string(zorvik::text::encoding_name(encoding)) +
                         " olarak kaydedilmis; ayarlar okunamiyor, dosyayi UTF-8 olarak kaydet");
    case zorvik::text::Encoding::none:
      break;
  }
  if (!zorvik::text::is_valid_utf8(text)) throw InvalidValue(file + ": gecerli UTF-8 degil");
  // Placed by the line ends the parser takes.
  const zorvik::text::TextPlace place = zorvik::text::place_of(text, text.find('\0'));
  throw InvalidValue(file + ": " + std::to_string(place.line) + ". satir, " + std::to_string(place.column) +
                     ". sutun: NUL bayti; dosya UTF-8 metin degil");
}

// The parser's message, valid UTF-8 whatever it quotes: it quotes a
// character it refuses by its first byte alone ("unknown escape character"
// after a backslash), which is given back whole from the text.
std::string parser_message(const YAML::Exception& e, std::string_view text) {
  std::string message = e.what();
  if (zorvik::text::is_valid_utf8(message)) return message;
  const auto lead = static_cast<unsigned char>(message.back());
  const std::string_view head = std::string_view(message).substr(0, message.size() - 1);
  // The mark stands just past that byte; the parser counts no byte order mark.
  const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t past = static_cast<std::size_t>(std::max(0, e.mark.pos)) + bom;
  if (lead >= 0xC0 && zorvik::text::is_valid_utf8(head) && past >= 1 && past <= text.size() &&
      static_cast<unsigned char>(text[past - 1]) == lead) {
    const std::string_view whole = zorvik::text::cut(text.substr(past - 1), 1);
    if (whole.size() > 1 && zorvik::text::is_valid_utf8(whole)) return std::string(head) + std::string(whole);
  }
  return zorvik::text::to_valid_utf8(message);
}

}  // namespace

json resolve_plain_scalar(std::string_view text) {
  const std::string s(text);
  if (is_null_text(s)) return nullptr;
  if (is_bool_text(s)) {
    const char c = s[0];
    return c == 'y' || c == 'Y' || c == 't' || c == 'T' || s == "on" || s == "On" || s == "ON";
  }
  if (is_int_text(s)) {
    try {
      return to_int(s);
    } catch (const std::out_of_range&) {
      throw InvalidValue("tamsayi cok buyuk: " + s);
    }
  }
  if (is_float_text(s)) return to_real(s);
  return s;
}

json parse_yaml(std::string_view text, std::string_view file_name) {
  const std::string file(file_name);
  if (text.size() > MAX_YAML_BYTES) {
    throw InvalidValue(file + ": dosya cok buyuk (en cok " + std::to_string(MAX_YAML_BYTES) + " bayt)");
  }
  check_encoding(text, file);
  // One document is read, then the parser is asked for the start of the
  // next one and stopped there. Asking it for documents until it has none
  // is not safe: on a stray token it cannot place (a lone ",") it makes an
  // empty document without taking the token, again and again.
  std::istringstream in{std::string(text)};
  TreeBuilder builder(file);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return nullptr;
    DocumentProbe probe;
    parser.HandleNextDocument(probe);
  } catch (const NextDocument& next) {
    // The parser counts the bytes after a byte order mark.
    const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const std::size_t pos = std::min(text.size(), static_cast<std::size_t>(std::max(0, next.mark.pos)) + bom);
    if (text.substr(pos).starts_with("---")) throw InvalidValue(file + ": tek bir YAML belgesi bekleniyordu");
    std::string_view rest = text.substr(pos);
    rest = rest.substr(0, std::min(rest.find_first_of("\r\n"), std::size_t{20}));
    throw InvalidValue(file + ": " + at(next.mark) + ": belgeden sonra beklenmeyen icerik: " + config::quoted(rest));
  } catch (const YAML::Exception& e) {
    throw InvalidValue(file + ": " + parser_message(e, text));
  } catch (const InvalidValue&) {
    throw;
  } catch (const std::exception& e) {
    throw InvalidValue(file + ": " + zorvik::text::to_valid_utf8(e.what()));
  }
  json tree = builder.take();
  if (builder.aliased()) check_alias_growth(tree, text.size(), file);
  // One bound for reading and saving: a file that loads is one the save
  // can write back, its comment line included. Otherwise it would load and
  // then refuse every panel change. Written out, a file can be far larger
  // than as typed (nested flow lists gain a line and an indent per value).
  if (const std::size_t saved = saved_size(tree); saved > MAX_YAML_BYTES) {
    throw InvalidValue(file + ": kaydedilince " + std::to_string(saved) + " bayt olur; en cok " +
                       std::to_string(MAX_YAML_BYTES) + " bayt yazilabilir");
  }
  return tree;
}

bool is_falsy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return v.get<long long>() == 0;
    case json::value_t::number_float:
      return v.get<double>() == 0.0;
    case json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

json read_yaml(const std::filesystem::path& path) {
  // One byte past the bound is enough to refuse the file.
  const std::optional<std::string> read = read_settings_file(path, MAX_YAML_BYTES);
  if (!read) return json::object();
  // Messages name the whole path: a user may have several files of this name.
  const std::string name = path.string();
  const std::string& text = *read;
  json tree = parse_yaml(text, name);
  if (is_falsy(tree)) return json::object();
  if (!tree.is_object()) throw InvalidValue(name + ": en ustte bolum sozlugu bekleniyordu");
  return tree;
}

json merge(const json& base, const json& over) {
  json out = base.is_object() ? base : json::object();
  if (!over.is_object()) return out;
  for (const auto& [section, value] : over.items()) {
    auto it = out.find(section);
    if (value.is_object() && it != out.end() && it->is_object()) {
      json merged = *it;
      for (const auto& [key, v] : value.items()) merged[key] = v;
      *it = std::move(merged);
    } else {
      out[section] = value;
    }
  }
  return out;
}

std::string write_yaml(const json& tree) {
  if (!tree.is_object() || tree.empty()) return "{}\n";
  check_writable(tree);
  // Measured first, so a tree past the bound is never built as text.
  Counted size;
  emit(size, tree, 0);
  if (size.size > MAX_YAML_BYTES) {
    throw InvalidValue("yazilamayan ayarlar: cok buyuk (en cok " + std::to_string(MAX_YAML_BYTES) + " bayt)");
  }
  std::string out;
  out.reserve(size.size);
  emit(out, tree, 0);
  if (out.size() > MAX_YAML_BYTES) {
    throw InvalidValue("yazilamayan ayarlar: cok buyuk (en cok " + std::to_string(MAX_YAML_BYTES) + " bayt)");
  }
  return out;
}

}  // namespace zorvik::config
