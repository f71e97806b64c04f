// What the page asks for, checked as strictly as velko-apply checks its
// command line, and the velko-apply command that renders the same thing.
// Nothing here touches a file: no request names a path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/host_frames.h"
#include "preview/frame_source.h"

namespace velko::preview {

// A request's query or form parameters, name to value, as the HTTP library
// hands them (a name may come more than once).
using RequestParams = std::multimap<std::string, std::string>;

// The effect's settings of one request. The texts are the user's, in
// velko-apply's syntax ("90", "0@1,360@48", "320,240"); empty: the default.
struct EffectSettings {
  std::string angle, radius, center;
  std::optional<sim::EdgeMode> edge;  // empty: velko-apply's default for the input
  frontend::EffectTracks tracks;
  std::vector<frontend::HostTrack> hostTracks;  // in frames of the input's clock
};

struct FrameRequest {
  std::string client;  // the page's own name for itself
  int64_t frame = 0;
  int32_t downsample = 1;
  EffectSettings settings;
};

// Throws UsageError, naming the parameter, for an unknown or repeated
// parameter, a value velko-apply would refuse, or a frame outside the input.
FrameRequest ParseFrameRequest(const RequestParams& params, const InputFacts& input);
// The settings alone (and the client), for a render of the whole input.
FrameRequest ParseRenderRequest(const RequestParams& params, const InputFacts& input);

// The velko-apply command line for the settings: program, input as the user
// named it (or --pattern with its size), output, frames, settings.
std::vector<std::string> ApplyArguments(const std::string& program, const InputSpec& input, const std::string& output,
                                        const EffectSettings& settings);

// The arguments as one line a POSIX shell reads back into the same words.
std::string ShellCommand(const std::vector<std::string>& arguments);

}  // namespace velko::preview
