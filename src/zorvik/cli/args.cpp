/*
 * Turns the command line into an Args record in two passes, and renders usage and help from the
 * same tables that drive the parsing. The first pass reads global options up to the command word;
 * the second reads the tokens after it against a grammar built for that command. Options and
 * positionals carry callbacks that write their checked values into the record. A usage error or a
 * help request prints its text and throws ExitRequest, with 2 or 0, so a caller gets a record back
 * only when the whole line was accepted.
 */
#include "zorvik/cli/args.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>

#include "zorvik/app/identity.h"
#include "zorvik/app/logging.h"
#include "zorvik/cli/cli.h"
#include "zorvik/text/ascii.h"

namespace zorvik::cli {
namespace {

const char* PROG = "murvane";
// The wire test's internal worker, and the installer's command.
constexpr std::string_view WIRE_WORKER = "_wire";
constexpr std::string_view PREREQ = "prereq";

// How many values an option takes.
enum class Arity { FLAG, ONE, TWO, ONE_OR_MORE };

// The long name goes last in names, because metavar_of may strip two dashes from that entry. An
// empty choices list accepts whatever text is given.
struct Option {
  std::vector<std::string> names;  // "-v", "--verbose"
  Arity arity = Arity::FLAG;
  std::vector<std::string> choices;
  std::vector<std::string> metavars;
  std::string help;
  bool number = false;
  // Stores the values into the record.
  std::function<void(Args&, const std::vector<std::string>&)> store;
};

enum class PosArity { ONE, OPTIONAL, REST };

struct Positional {
  std::string dest;
  PosArity arity = PosArity::ONE;
  std::vector<std::string> choices;
  std::string help;
  std::function<void(Args&, const std::vector<std::string>&)> store;
};

// Help is in no options list: find_option recognises -h and --help by itself, and usage and
// help_of print them, so a parser never declares them.
struct Parser {
  std::string prog;  // "murvane" or "murvane run"
  std::string description;
  std::vector<Option> options;
  std::vector<Positional> positionals;
};

struct UsageError {
  std::string message;
};

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

std::string choices_text(const std::vector<std::string>& c) { return "{" + join(c, ",") + "}"; }

// Choices win, then explicit metavars, then the last name without its dashes, upper-cased with '-'
// turned into '_'. So --seconds shows SECONDS, while --add joins its two metavars into "OWNER_ID
// VOICE_ID".
std::string metavar_of(const Option& o) {
  if (!o.choices.empty()) return choices_text(o.choices);
  if (!o.metavars.empty()) return join(o.metavars, " ");
  std::string n = o.names.back();
  std::string up;
  for (char ch : n.substr(2)) up += ch == '-' ? '_' : text::ascii_upper(ch);
  return up;
}

std::string option_usage(const Option& o) {
  std::string s = o.names.front();
  switch (o.arity) {
    case Arity::FLAG: break;
    case Arity::ONE: s += " " + metavar_of(o); break;
    case Arity::TWO: s += " " + metavar_of(o); break;
    case Arity::ONE_OR_MORE: s += " " + metavar_of(o) + " [" + metavar_of(o) + " ...]"; break;
  }
  return s;
}

std::string positional_usage(const Positional& p) {
  std::string m = p.choices.empty() ? p.dest : choices_text(p.choices);
  switch (p.arity) {
    case PosArity::ONE: return m;
    case PosArity::OPTIONAL: return "[" + m + "]";
    case PosArity::REST: return "[" + m + " ...]";
  }
  return m;
}

std::string usage(const Parser& p, bool with_command) {
  std::string s = "usage: " + p.prog + " [-h]";
  for (const auto& o : p.options) s += " [" + option_usage(o) + "]";
  for (const auto& pos : p.positionals) {
    s += ' ';
    s += positional_usage(pos);
  }
  if (with_command) s += " {" + join(COMMANDS, ",") + "} ...";
  return s + "\n";
}

std::string help_of(const Parser& p, bool with_command, const std::vector<std::pair<std::string, std::string>>& commands) {
  std::string s = usage(p, with_command);
  if (!p.description.empty()) s += "\n" + p.description + "\n";
  if (!p.positionals.empty() || with_command) {
    s += "\npositional arguments:\n";
    if (with_command) {
      s += "  {" + join(COMMANDS, ",") + "}\n";
      for (const auto& [name, help] : commands) {
        // Pads names to 14 columns: "run" gets 11 spaces, and a longer name still gets one. An
        // entry with empty help, such as _wire, is left out.
        if (!help.empty()) s += "    " + name + std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') + help + "\n";
      }
    }
    for (const auto& pos : p.positionals) {
      std::string m = pos.choices.empty() ? pos.dest : choices_text(pos.choices);
      s += "  " + m + (pos.help.empty() ? "" : "\n                        " + pos.help) + "\n";
    }
  }
  s += "\noptions:\n  -h, --help            show this help message and exit\n";
  for (const auto& o : p.options) {
    std::string head;
    for (std::size_t i = 0; i < o.names.size(); ++i) {
      if (i) head += ", ";
      head += o.names[i];
      if (o.arity != Arity::FLAG) {
        head += ' ';
        head += metavar_of(o);
      }
    }
    s += "  " + head;
    // Help text starts after 24 characters. "-v, --verbose" takes 13 plus the indent of 2, leaving
    // 9 spaces; "--add OWNER_ID VOICE_ID" takes 23, reaches 25 and moves its help to the next
    // line.
    if (head.size() + 2 < 24) {
      s += std::string(24 - head.size() - 2, ' ') + o.help + "\n";
    } else {
      s += "\n                        " + o.help + "\n";
    }
  }
  return s;
}

// Must not return: parse_with reads positionals[k] and passes values to store right after checks
// that end here. with_command only decides whether the usage line includes the command list.
[[noreturn]] void fail(const Parser& p, bool with_command, const std::string& message) {
  const std::string text = usage(p, with_command) + p.prog + ": error: " + message;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // The error box of a failed engine start points to the log: the log holds
  // what the terminal showed, as it does for the console's own lines.
  app::log_console_text(text, true);
  throw ExitRequest(2);
}

[[noreturn]] void show_help(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  throw ExitRequest(0);
}

// Decides both which tokens are positionals and where an option's values end. A lone "-" and an
// empty string are too short to be options and count as values; "--" does count as one, so it ends
// a value list.
bool looks_like_option(const std::string& a) {
  if (a.size() < 2 || a[0] != '-') return false;
  // A negative number is a value, not an option.
  char* end = nullptr;
  // The token is a number only if strtod reads it to the end: "-5" leaves end on the terminator,
  // "-v" leaves it at the start.
  std::strtod(a.c_str(), &end);
  return !(end && *end == 0);
}

// Finds the option a token names: exact match, else a unique prefix of a
// long option. Nullptr when it names none; throws on an ambiguous prefix.
const Option* find_option(const Parser& p, const std::string& name, bool* is_help, std::string* error) {
  *is_help = false;
  // Exact names are tried over all options before prefixes, so a full name cannot be ambiguous
  // with a longer one that begins with it.
  for (const auto& o : p.options) {
    for (const auto& n : o.names) {
      if (n == name) return &o;
    }
  }
  if (name == "-h" || name == "--help") {
    *is_help = true;
    return nullptr;
  }
  // Only long names can be shortened: "--verb" finds --verbose, while "-verb" and a bundle such as
  // "-vv" stay unknown.
  if (name.rfind("--", 0) != 0) return nullptr;
  std::vector<std::string> hits;
  const Option* hit = nullptr;
  bool help_hit = false;
  for (const auto& o : p.options) {
    for (const auto& n : o.names) {
      if (n.rfind("--", 0) == 0 && n.rfind(name, 0) == 0) {
        hits.push_back(n);
        hit = &o;
      }
    }
  }
  // Help joins the prefix match although it is in no list: "--he" asks for help, and a prefix
  // shared with another option is ambiguous.
  if (std::string("--help").rfind(name, 0) == 0) {
    hits.push_back("--help");
    help_hit = true;
  }
  if (hits.size() > 1) {
    *error = "ambiguous option: " + name + " could match " + join(hits, ", ");
    return nullptr;
  }
  if (help_hit) *is_help = true;
  return hit;
}

struct Raw {
  std::string token;
};

// Parses `args` against `p`. When `stop_at_command` is set, parsing ends at
// the first positional token, whose index is returned through `command_at`.
void parse_with(const Parser& p, const std::vector<std::string>& args, Args& out, bool stop_at_command,
                std::size_t* command_at, const std::string& help) {
  // Positionals are gathered here and assigned after the loop, so a command's options may stand
  // before or after them. Unknown tokens are gathered too and reported together.
  std::vector<std::string> positionals;
  std::vector<std::string> unknown;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!looks_like_option(a) || a == "-") {
      if (stop_at_command) {
        *command_at = i;
        break;
      }
      positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      // From here on a leading dash means nothing, which lets _wire receive dashed words in its
      // rest.
      for (++i; i < args.size(); ++i) positionals.push_back(args[i]);
      break;
    }
    std::string name = a;
    std::optional<std::string> joined;
    if (a.rfind("--", 0) == 0) {
      // Splits at the first '=' only: "--config=a=b" gives the value "a=b". "--config=" gives an
      // empty value that still counts as given. Short options are not split.
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        joined = a.substr(eq + 1);
      }
    }
    bool is_help = false;
    std::string error;
    const Option* o = find_option(p, name, &is_help, &error);
    // An ambiguous prefix and a help request both come back with a null option, so they must be
    // tested before null is taken to mean unknown.
    if (!error.empty()) fail(p, stop_at_command, error);
    if (is_help) show_help(help);
    if (!o) {
      // Whether an unknown option takes a value cannot be told, so the word after it is read as a
      // positional or, in the global pass, as the command.
      unknown.push_back(a);
      continue;
    }
    std::vector<std::string> values;
    const std::string shown = join(o->names, "/");
    // n is the least number of values and, unless more is set, also the most. A value joined with
    // '=' stands alone, so an option needing two refuses that form. Otherwise words are taken
    // until the next option-like token, without regard to command names: "--config run" stores
    // "run" as the path and leaves no command.
    auto take = [&](std::size_t n, bool more) {
      if (joined) {
        values.push_back(*joined);
        if (n > 1) fail(p, stop_at_command, "argument " + shown + ": expected " + std::to_string(n) + " arguments");
        return;
      }
      while (i + 1 < args.size() && !looks_like_option(args[i + 1]) && (more || values.size() < n)) {
        if (stop_at_command && !more && values.size() >= n) break;
        values.push_back(args[++i]);
      }
      if (values.size() < n) {
        std::string what = n == 1 ? (more ? "at least one argument" : "one argument") : std::to_string(n) + " arguments";
        fail(p, stop_at_command, "argument " + shown + ": expected " + what);
      }
    };
    switch (o->arity) {
      case Arity::FLAG:
        if (joined) fail(p, stop_at_command, "argument " + shown + ": ignored explicit argument '" + *joined + "'");
        break;
      case Arity::ONE: take(1, false); break;
      case Arity::TWO: take(2, false); break;
      case Arity::ONE_OR_MORE: take(1, true); break;
    }
    // Values are checked before store sees them, so the callbacks do no checking of their own.
    // Choices compare exactly, including case.
    for (const auto& v : values) {
      if (!o->choices.empty() && std::find(o->choices.begin(), o->choices.end(), v) == o->choices.end()) {
        std::string quoted;
        for (std::size_t k = 0; k < o->choices.size(); ++k) quoted += (k ? ", '" : "'") + o->choices[k] + "'";
        fail(p, stop_at_command, "argument " + shown + ": invalid choice: '" + v + "' (choose from " + quoted + ")");
      }
      if (o->number) {
        char* end = nullptr;
        std::strtod(v.c_str(), &end);
        // Empty text needs its own test, because strtod leaves end on the terminator just as for a
        // fully read number. "6s" fails since end stops at 's'.
        if (v.empty() || !end || *end) fail(p, stop_at_command, "argument " + shown + ": invalid float value: '" + v + "'");
      }
    }
    // Runs once per occurrence, and the callbacks assign, so "--seconds 5 --seconds 9" leaves 9.
    o->store(out, values);
  }
  // Positionals, in order.
  std::size_t k = 0;
  for (const auto& pos : p.positionals) {
    std::vector<std::string> vals;
    switch (pos.arity) {
      case PosArity::ONE:
        if (k >= positionals.size()) fail(p, false, "the following arguments are required: " + pos.dest);
        vals.push_back(positionals[k++]);
        break;
      case PosArity::OPTIONAL:
        if (k < positionals.size()) vals.push_back(positionals[k++]);
        break;
      case PosArity::REST:
        while (k < positionals.size()) vals.push_back(positionals[k++]);
        break;
    }
    for (const auto& v : vals) {
      if (!pos.choices.empty() && std::find(pos.choices.begin(), pos.choices.end(), v) == pos.choices.end()) {
        std::string quoted;
        for (std::size_t c = 0; c < pos.choices.size(); ++c) quoted += (c ? ", '" : "'") + pos.choices[c] + "'";
        fail(p, false, "argument " + pos.dest + ": invalid choice: '" + v + "' (choose from " + quoted + ")");
      }
    }
    // Without a value the callback is skipped: the record keeps what it had, and callbacks that
    // read v[0] have an entry to read.
    if (!vals.empty()) pos.store(out, vals);
  }
  while (k < positionals.size()) unknown.push_back(positionals[k++]);
  // Unknown options come first, then surplus positionals, whatever their order on the line:
  // "listen understand x --bad" reports "--bad x".
  if (!unknown.empty()) fail(p, stop_at_command, "unrecognized arguments: " + join(unknown, " "));
}

Option flag(std::vector<std::string> names, std::string help, bool Args::*field) {
  Option o;
  o.names = std::move(names);
  o.help = std::move(help);
  o.store = [field](Args& a, const std::vector<std::string>&) { a.*field = true; };
  return o;
}

// The callback holds a pointer to member, so the parser can be built before there is a record.
// v[0] exists because Arity::ONE makes parse_with insist on a value.
Option value(std::vector<std::string> names, std::string help, std::optional<std::string> Args::*field,
             std::vector<std::string> choices = {}, std::vector<std::string> metavars = {}) {
  Option o;
  o.names = std::move(names);
  o.arity = Arity::ONE;
  o.help = std::move(help);
  o.choices = std::move(choices);
  o.metavars = std::move(metavars);
  o.store = [field](Args& a, const std::vector<std::string>& v) { a.*field = v[0]; };
  return o;
}

// Shared by wiretest and selftest, whose defaults parse_args sets. Because number is set, the text
// has already passed the float check when store converts it.
Option seconds(std::string help) {
  Option o;
  o.names = {"--seconds"};
  o.arity = Arity::ONE;
  o.number = true;
  o.help = std::move(help);
  o.store = [](Args& a, const std::vector<std::string>& v) { a.seconds = std::strtod(v[0].c_str(), nullptr); };
  return o;
}

// help_of lists these entries in this order, and command_parser takes a command's description from
// them. COMMANDS is a separate list, so a new command needs an entry in both, plus a branch in
// command_parser if it takes arguments.
const std::vector<std::pair<std::string, std::string>>& command_helps() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"run", "cevirmen modunu baslat (varsayilan); paneli de acar"},
      {"listen", "VRChat'ten geleni dinle (uc davranis); bu surumde yalniz understand acilir, assistant ve "
                 "autonomous yalniz gelistirici surumunde (whisper modeli gerekebilir)"},
      {"overlay", "oyun ustu panel; motor (murvane run) acar ve kontrol anahtarini ona verir, bu komutla tek "
                  "basina acilmaz"},
      {"devices", "ses aygitlarini listele"},
      {"loopbacks", "dinlenebilir cikis aygitlarini listele"},
      {"wiretest", "kabloya temiz ses gidiyor mu? (karsi tarafin duydugunu olcer)"},
      {"_wire", ""},
      {"voices", "ElevenLabs sesleri: listele, kutuphanede ara, ekle, sec, klonla (ses degistirme); bu surumde "
                 "yok: ses kutuphanesi bu programa dahil degil"},
      {"setup", "VAD modelini indir"},
      {"check", "yapilandirmayi dogrula"},
      {"selftest", "ses yolunu ve OSC'yi dene (gemini_live ile 3. adim kendi API anahtarinla canli oturum acar)"},
      // Handled before this grammar (the entry hands it to the installer),
      // but listed so that a user finds it.
      {"prereq", "on kosullar: check | webview2 | cable | decline-cable (murvane prereq --help)"},
  };
  return h;
}

Parser global_parser() {
  Parser p;
  p.prog = PROG;
  p.description = std::string(app::NAME) + ": " + std::string(app::TAGLINE) + ".";
  p.options.push_back(value({"--config"}, "config.yaml yolu", &Args::config));
  p.options.push_back(flag({"-v", "--verbose"}, "ayrintili log", &Args::verbose));
  return p;
}

// A command without a branch, such as devices or setup, gets a parser that knows only help, so
// extra words are refused. Global options are not repeated here: --verbose has to stand before the
// command.
Parser command_parser(const std::string& cmd) {
  Parser p;
  p.prog = std::string(PROG) + " " + cmd;
  Option no_overlay = flag({"--no-overlay"}, "oyun ustu paneli acma", &Args::no_overlay);
  if (cmd == "run") {
    p.options.push_back(value({"--speak"},
                              "konusma yuvasi: translate | voice (sesini degistir, ceviri yok) | off (varsayilan: off, "
                              "gelistirici surumunde translate); bu surumde voice yok: ses degistirici bu programa "
                              "dahil degil",
                              &Args::speak, {"translate", "voice", "off"}));
    Option listen;
    listen.names = {"--listen"};
    listen.arity = Arity::ONE;
    listen.choices = {"off", "understand", "assistant", "autonomous"};
    listen.help =
        "dinleme yuvasi da acilsin (varsayilan: off); bu surumde yalniz understand acilir, assistant ve autonomous "
        "yalniz gelistirici surumunde (whisper modeli gerekebilir)";
    listen.store = [](Args& a, const std::vector<std::string>& v) { a.listen = v[0]; };
    p.options.push_back(listen);
    p.options.push_back(no_overlay);
  } else if (cmd == "listen") {
    Positional b;
    b.dest = "behavior";
    b.arity = PosArity::OPTIONAL;
    b.choices = {"understand", "assistant", "autonomous"};
    b.help = "config.yaml -> listener.behavior degerini gecici olarak ezer";
    b.store = [](Args& a, const std::vector<std::string>& v) { a.behavior = v[0]; };
    p.positionals.push_back(b);
    p.options.push_back(value({"--gate"},
                              "assistant cagri kapisi; listener.wake_gate degerini gecici olarak ezer (whisper: "
                              "yerel, cagrilana kadar ses cikmaz / gemini: akista, daha saglam duyar)",
                              &Args::gate, {"whisper", "gemini"}));
    p.options.push_back(no_overlay);
  } else if (cmd == "wiretest") {
    p.options.push_back(seconds("olcum suresi"));
  } else if (cmd == "selftest") {
    p.options.push_back(seconds("dinleme suresi"));
  } else if (cmd == "_wire") {
    Positional role;
    role.dest = "role";
    role.choices = {"record", "send"};
    role.store = [](Args& a, const std::vector<std::string>& v) { a.role = v[0]; };
    Positional rest;
    rest.dest = "rest";
    rest.arity = PosArity::REST;
    rest.store = [](Args& a, const std::vector<std::string>& v) { a.rest = v; };
    // role has to come first: rest takes every remaining word and would leave role without one.
    p.positionals = {role, rest};
  } else if (cmd == "voices") {
    p.options.push_back(value({"--search"}, "kutuphanede ara (ornek: anime)", &Args::search, {}, {"SOZCUK"}));
    Option add;
    add.names = {"--add"};
    add.arity = Arity::TWO;
    add.metavars = {"OWNER_ID", "VOICE_ID"};
    add.help = "kutuphane sesini hesabina ekle (--search ciktisindaki iki kimlik)";
    add.store = [](Args& a, const std::vector<std::string>& v) { a.add = std::make_pair(v[0], v[1]); };
    p.options.push_back(add);
    p.options.push_back(value({"--name"}, "--add / --clone icin ad", &Args::name));
    p.options.push_back(value({"--use"}, "bu sesi sec (config.local.yaml)", &Args::use, {}, {"VOICE_ID"}));
    Option clone;
    clone.names = {"--clone"};
    clone.arity = Arity::ONE_OR_MORE;
    clone.metavars = {"KAYIT"};
    clone.help = "ornek kayitlardan klon (ucretli plan)";
    clone.store = [](Args& a, const std::vector<std::string>& v) { a.clone = v; };
    p.options.push_back(clone);
  }
  for (const auto& [name, help] : command_helps()) {
    if (name == cmd && !help.empty()) p.description = help;
  }
  return p;
}

}  // namespace

const std::vector<std::string> COMMANDS = {"run",   "listen", "overlay", "devices",  "loopbacks", "wiretest",
                                           "voices", "setup", "check",   "selftest", "prereq"};

std::string help_text() { return help_of(global_parser(), true, command_helps()); }

// argv must not hold the program name: its first element is already read as a global option or as
// the command.
Args parse_args(const std::vector<std::string>& argv) {
  Args out;
  Parser g = global_parser();
  // Stays at the end unless parse_with meets a command, so an empty line or one with only global
  // options returns without setting command.
  std::size_t at = argv.size();
  parse_with(g, argv, out, true, &at, help_text());
  if (at >= argv.size()) return out;
  const std::string& cmd = argv[at];
  // The wire test's worker parses but is offered nowhere; the installer's
  // command is offered but never reaches this grammar (the entry hands it
  // over first).
  const bool listed = std::find(COMMANDS.begin(), COMMANDS.end(), cmd) != COMMANDS.end();
  if (cmd != WIRE_WORKER && (!listed || cmd == PREREQ)) {
    std::string quoted;
    for (std::size_t k = 0; k < COMMANDS.size(); ++k) quoted += (k ? ", '" : "'") + COMMANDS[k] + "'";
    fail(g, true, "argument command: invalid choice: '" + cmd + "' (choose from " + quoted + ")");
  }
  out.command = cmd;
  // Set before the second pass so that --seconds can overwrite them; set after it, they would wipe
  // out the user's value.
  if (cmd == "wiretest") out.seconds = 20.0;
  if (cmd == "selftest") out.seconds = 6.0;
  Parser c = command_parser(cmd);
  std::vector<std::string> rest(argv.begin() + static_cast<long>(at) + 1, argv.end());
  parse_with(c, rest, out, false, nullptr, help_of(c, false, {}));
  return out;
}

}  // namespace zorvik::cli
