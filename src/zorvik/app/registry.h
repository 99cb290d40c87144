#pragma once
// Optional modules of the product family.
//
// Some components that the engine can use are not part of this program: the
// voice-changer and text-translator speak modes, the cloned-voice service
// client, the avatar-emotes runtime and local speech-to-text. Each is a named
// slot in a registry that holds either a factory or nothing; "absent" is an
// ordinary state that callers ask about (`present`) or meet as
// `ModuleUnavailable` when they need the module (`get`). A build or a test
// that has one provides it under its name; nothing is looked up on disk.
//
// The registry is filled before the engine runs and read on the event loop;
// it takes no lock.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik::app {

// Module names, as the engine reports them.
inline constexpr std::string_view VOICE_CHANGER_MODULE = "zorvik.modes.voice_changer";
inline constexpr std::string_view TEXT_TRANSLATOR_MODULE = "zorvik.modes.translator";
inline constexpr std::string_view CLONED_VOICES_MODULE = "zorvik.voice.elevenlabs";
inline constexpr std::string_view EMOTES_RUNTIME_MODULE = "zorvik.emotes.runtime";
inline constexpr std::string_view LOCAL_STT_MODULE = "zorvik.stt.whisper";

// A module that this build does not contain was needed.
class ModuleUnavailable : public std::runtime_error {
 public:
  explicit ModuleUnavailable(std::string module)
      : std::runtime_error("not part of this build: " + module), _module(std::move(module)) {}
  // A module that is built in but cannot serve here; `why` says what is
  // missing (a model file, say).
  ModuleUnavailable(std::string module, const std::string& why)
      : std::runtime_error(module + " unavailable: " + why), _module(std::move(module)) {}
  const std::string& module() const { return _module; }

 private:
  std::string _module;
};

// A registry of factories of one kind, keyed by module name.
template <class Factory>
class Registry {
 public:
  // Makes `name` present with `factory` (replacing an earlier one).
  void provide(std::string_view name, Factory factory) { _entries[std::string(name)] = std::move(factory); }
  // Makes `name` absent again.
  void withdraw(std::string_view name) { _entries.erase(std::string(name)); }
  bool present(std::string_view name) const { return _entries.find(std::string(name)) != _entries.end(); }
  // The factory of `name`; throws ModuleUnavailable when it is absent.
  const Factory& get(std::string_view name) const {
    auto it = _entries.find(std::string(name));
    if (it == _entries.end()) throw ModuleUnavailable(std::string(name));
    return it->second;
  }

 private:
  std::map<std::string, Factory, std::less<>> _entries;
};

}  // namespace zorvik::app
