#pragma once

#include <string>
#include <vector>

namespace zorvik::testing {

// A private sound server with speakers and a line whose recording side is
// the line's monitor, both at 48 kHz: the defaults are the speakers and the
// line's recording side.
inline const std::vector<std::string> LINE_SERVER_SCRIPT = {
    "load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers",
    "load-module module-null-sink sink_name=line rate=48000 sink_properties=device.description=Line",
    "load-module module-remap-source master=line.monitor source_name=line_out "
    "source_properties=device.description=LineOut",
    "set-default-sink speakers",
    "set-default-source line_out",
};

}  // namespace zorvik::testing
