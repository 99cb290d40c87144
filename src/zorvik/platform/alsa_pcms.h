#pragma once
// Which of the PCMs an ALSA configuration defines reach the sound server,
// judged from the configuration alone (nothing is opened and no server is
// asked), in bounded time and memory whatever the configuration holds.
//
// A PCM reaches the server when its own type is one of the server's plugins
// (`pulse`, or `pipewire` of pipewire-alsa) or when one of the ends an open
// of it opens does: `slave` (plug, route, rate, softvol, dmix, hooks,
// empty, copy, file, ladspa and the other converters), every slave under
// `slaves` (multi), `playback` and `capture` (asym). An end is a name (of a
// PCM, or of a `pcm_slave` for a slave), possibly with arguments, or a
// definition written in place. Names are expanded as an open expands them
// (aliases, `@args`, `@func`), each name with its arguments once for all
// the PCMs judged; a loop of names is followed once, and ALSA itself
// refuses to open it. A PCM whose ends need more work than the budget gives
// is not judged.
#include <cstddef>
#include <string>
#include <vector>

typedef struct _snd_config snd_config_t;

namespace zorvik::platform {

enum class PcmReach {
  elsewhere,     // no end reaches the server
  sound_server,  // an open of it would reach the server
  unjudged,      // its ends took more than the budget to follow
};

struct PcmBudget {
  // Names newly expanded for one PCM, and for all of them together.
  std::size_t expansions_per_pcm = 256;
  std::size_t expansions = 4096;
  // Configuration nodes looked at in one definition, and in all of them.
  std::size_t nodes_per_definition = 4096;
  std::size_t nodes = 65536;
};

struct PcmJudgement {
  std::string name;
  PcmReach reach;
};

struct PcmJudgements {
  std::vector<PcmJudgement> pcms;  // in the configuration's order
  std::size_t expansions = 0;      // names expanded in all
  std::size_t nodes = 0;           // configuration nodes looked at in all
};

// Judges every PCM defined under `pcm` in `root` (a loaded configuration,
// ALSA's own `snd_config` once updated). A definition that does not expand
// by its name (a function in it fails, say for a card that is not there)
// is judged as written.
PcmJudgements judge_pcms(snd_config_t* root, const PcmBudget& budget = {});

}  // namespace zorvik::platform
