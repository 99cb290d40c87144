#include "zorvik/platform/alsa_pcms.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zorvik::platform {

namespace {

// The plugins whose open reaches a sound server: ALSA's pulse plugin, and
// pipewire-alsa's, which reaches the PipeWire server (the sound server
// where pipewire-pulse serves PulseAudio's protocol) and waits for its
// answer without a bound before a stream runs.
constexpr std::array<std::string_view, 2> SOUND_SERVER_TYPES = {"pulse", "pipewire"};

// What the open of one named definition opens in turn.
struct Definition {
  bool expanded = true;   // false: the name does not expand (an unknown PCM, a function that fails)
  bool server = false;    // it is a server plugin, or holds one written in place
  bool complete = true;   // false: its ends were cut at the node budget
  std::vector<std::string> ends;  // the ends it opens by name, as keys
  // Verdicts already reached for this name as a PCM of its own.
  bool reaches = false;
  bool elsewhere = false;
};

// A name where ALSA looks it up ("pcm" or "pcm_slave"), with its arguments.
std::string key_of(std::string_view base, std::string_view name) {
  std::string key;
  key.reserve(base.size() + 1 + name.size());
  key.append(base).append(1, '\n').append(name);
  return key;
}

const char* string_of(snd_config_t* node) {
  const char* s = nullptr;
  if (!node || snd_config_get_type(node) != SND_CONFIG_TYPE_STRING || snd_config_get_string(node, &s) < 0) {
    return nullptr;
  }
  return s;
}

snd_config_t* child_of(snd_config_t* node, const char* id) {
  snd_config_t* child = nullptr;
  if (!node || snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND || snd_config_search(node, id, &child) < 0) {
    return nullptr;
  }
  return child;
}

// How a node is read: a PCM (a name or a definition) or a slave (the name
// of a `pcm_slave`, or a compound whose `pcm` is the PCM).
enum class Kind { pcm, slave };

class Judge {
 public:
  Judge(snd_config_t* root, const PcmBudget& budget) : root_(root), budget_(budget) {}

  PcmReach judge(snd_config_t* entry) {
    const char* id = nullptr;
    if (snd_config_get_id(entry, &id) < 0 || !id) return PcmReach::elsewhere;
    std::size_t spent = 0;  // expansions for this PCM
    const std::string root_key = key_of("pcm", id);
    Definition* root = definition(root_key, spent);
    if (!root) return PcmReach::unjudged;
    Definition written;
    Definition* first = root;
    if (!root->expanded) {
      // An open by its name fails; what it holds is judged as written.
      written = walk(entry, Kind::pcm);
      first = &written;
    }
    std::vector<const std::string*> queue;
    std::unordered_set<std::string_view> queued{root_key};
    bool cut = false;
    const PcmReach reach = [&] {
      for (std::size_t i = 0;; ++i) {
        Definition* d = i == 0 ? first : definition(*queue[i - 1], spent);
        if (!d) return PcmReach::unjudged;
        if (d->server || d->reaches) return PcmReach::sound_server;
        if (!d->complete) cut = true;
        if (!d->elsewhere) {
          for (const std::string& end : d->ends) {
            if (queued.insert(end).second) queue.push_back(&end);
          }
        }
        if (i == queue.size()) return cut ? PcmReach::unjudged : PcmReach::elsewhere;
      }
    }();
    if (reach == PcmReach::sound_server && first == root) root->reaches = true;
    if (reach == PcmReach::elsewhere) {
      // Nothing that any of them opens reaches the server.
      if (first == root) root->elsewhere = true;
      for (const std::string* k : queue) seen_.find(*k)->second.elsewhere = true;
    }
    return reach;
  }

  std::size_t expansions() const { return expansions_; }
  std::size_t nodes() const { return nodes_; }

 private:
  // The definition of `key`, expanded the first time it is met; nullptr
  // once the budget is spent.
  Definition* definition(const std::string& key, std::size_t& spent) {
    if (auto it = seen_.find(key); it != seen_.end()) return &it->second;
    if (spent >= budget_.expansions_per_pcm || expansions_ >= budget_.expansions || nodes_ >= budget_.nodes) {
      return nullptr;
    }
    ++spent;
    ++expansions_;
    return &seen_.emplace(key, expand(key)).first->second;
  }

  Definition expand(const std::string& key) {
    const std::size_t split = key.find('\n');
    const std::string base = key.substr(0, split);
    const std::string name = key.substr(split + 1);
    snd_config_t* expanded = nullptr;
    if (snd_config_search_definition(root_, base.c_str(), name.c_str(), &expanded) < 0 || !expanded) {
      Definition none;
      none.expanded = false;
      return none;
    }
    Definition d;
    if (base == "pcm") {
      // A definition that expands to a name is an alias of that PCM.
      d = walk(expanded, Kind::pcm);
    } else if (snd_config_t* pcm = child_of(expanded, "pcm")) {
      d = walk(pcm, Kind::pcm);
    }
    snd_config_delete(expanded);
    return d;
  }

  // The ends that `node` opens: the server plugin where it is one, the
  // names it opens, and what its definitions written in place open in turn.
  Definition walk(snd_config_t* node, Kind kind) {
    Definition d;
    const std::size_t limit = std::min(budget_.nodes_per_definition, budget_.nodes - std::min(budget_.nodes, nodes_));
    std::size_t looked = 0;
    std::vector<std::pair<snd_config_t*, Kind>> stack{{node, kind}};
    while (!stack.empty()) {
      if (looked >= limit) {
        d.complete = false;
        break;
      }
      ++looked;
      auto [n, k] = stack.back();
      stack.pop_back();
      if (const char* name = string_of(n)) {
        d.ends.push_back(key_of(k == Kind::pcm ? "pcm" : "pcm_slave", name));
        continue;
      }
      if (k == Kind::slave) {
        if (snd_config_t* pcm = child_of(n, "pcm")) stack.emplace_back(pcm, Kind::pcm);
        continue;
      }
      const char* type = string_of(child_of(n, "type"));
      const std::string_view t = type ? type : "";
      if (std::find(SOUND_SERVER_TYPES.begin(), SOUND_SERVER_TYPES.end(), t) != SOUND_SERVER_TYPES.end()) {
        d.server = true;
        break;
      }
      if (t == "asym") {
        for (const char* end : {"playback", "capture"}) {
          if (snd_config_t* slave = child_of(n, end)) stack.emplace_back(slave, Kind::slave);
        }
      } else if (t == "multi") {
        snd_config_t* slaves = child_of(n, "slaves");
        if (slaves && snd_config_get_type(slaves) == SND_CONFIG_TYPE_COMPOUND) {
          snd_config_iterator_t i, next;
          snd_config_for_each(i, next, slaves) {
            if (stack.size() + looked >= limit) {
              d.complete = false;
              break;
            }
            stack.emplace_back(snd_config_iterator_entry(i), Kind::slave);
          }
        }
      } else if (snd_config_t* slave = child_of(n, "slave")) {
        stack.emplace_back(slave, Kind::slave);
      }
    }
    nodes_ += looked;
    return d;
  }

  snd_config_t* root_;
  const PcmBudget budget_;
  std::unordered_map<std::string, Definition> seen_;
  std::size_t expansions_ = 0;
  std::size_t nodes_ = 0;
};

}  // namespace

PcmJudgements judge_pcms(snd_config_t* root, const PcmBudget& budget) {
  PcmJudgements out;
  snd_config_t* pcms = nullptr;
  if (!root || snd_config_search(root, "pcm", &pcms) < 0 || snd_config_get_type(pcms) != SND_CONFIG_TYPE_COMPOUND) {
    return out;
  }
  Judge judge(root, budget);
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, pcms) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(entry, &id) < 0 || !id) continue;
    out.pcms.push_back({id, judge.judge(entry)});
  }
  out.expansions = judge.expansions();
  out.nodes = judge.nodes();
  return out;
}

}  // namespace zorvik::platform
