/*
 * Checks the page's request parameters, turns them into a FrameRequest, and builds the matching
 * velko-apply command. Both parsers go through SingleValues, RequireClient and ParseSettings, and
 * bad input ends in a UsageError. EffectSettings carries each track twice: parsed, for the
 * preview's host, and as the text received, which ApplyArguments passes on unchanged. ShellCommand
 * then quotes such an argument list for pasting into a shell.
 */
#include "preview/requests.h"

#include <set>
#include <string_view>

namespace velko::preview {
namespace {

using frontend::UsageError;

// Longer texts are no one's typing: a key per frame of a long shot stays far below.
constexpr size_t LongestValue = 16384;
// The same upper limit as --preview-downsample in main.cpp; if it were lower, requests at a factor
// accepted there would be refused here.
constexpr int32_t LargestDownsample = 64;

// Values by name; throws for a name outside the allowed set or given twice.
std::map<std::string, std::string> SingleValues(const RequestParams& params, const std::set<std::string>& allowed) {
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : params) {
    if (!allowed.count(name)) throw UsageError("unknown parameter \"" + name.substr(0, 64) + "\"");
    if (value.size() > LongestValue) throw UsageError(name + ": the value is too long");
    // emplace keeps the first value and reports false for a repeated name, even when both values
    // are equal.
    if (!values.emplace(name, value).second) throw UsageError(name + ": given more than once");
  }
  return values;
}

// The fallback stands in only for a missing name. A name sent with an empty value returns the
// empty text, which ParseSettings treats as not given.
std::string ValueOr(const std::map<std::string, std::string>& values, const std::string& name, std::string fallback) {
  const auto found = values.find(name);
  return found == values.end() ? fallback : found->second;
}

// A missing client reads as empty and is refused. The name becomes a key in the renderer's ticket
// map, so the limit of 64 also bounds the keys kept there.
std::string RequireClient(const std::map<std::string, std::string>& values) {
  const std::string client = ValueOr(values, "client", "");
  if (client.empty() || client.size() > 64) throw UsageError("client: give a name of 1 to 64 letters, digits, - or _");
  for (const char c : client) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) throw UsageError("client: give a name of 1 to 64 letters, digits, - or _");
  }
  return client;
}

EffectSettings ParseSettings(const std::map<std::string, std::string>& values, const InputFacts& input) {
  EffectSettings settings;
  settings.angle = ValueOr(values, "angle", "");
  settings.radius = ValueOr(values, "radius", "");
  settings.center = ValueOr(values, "center", "");
  // The option names in the messages are velko-apply's: the same texts go on its command line.
  if (!settings.angle.empty()) settings.tracks.angle = frontend::ParseTrack<1>(settings.angle, "--angle");
  if (!settings.radius.empty()) settings.tracks.radius = frontend::ParseTrack<1>(settings.radius, "--radius");
  if (!settings.center.empty()) settings.tracks.center = frontend::ParseTrack<2>(settings.center, "--center");
  const std::string edge = ValueOr(values, "edge", "");
  // Without an edge the setting stays unset: the renderer then picks the default from the input's
  // alpha, and ApplyArguments leaves out --edge.
  if (!edge.empty()) {
    settings.edge = frontend::EdgeModeNamed(edge);
    if (!settings.edge) throw UsageError("--edge: \"" + edge + "\" is not " + frontend::EdgeModeNames);
  }
  frontend::CheckTrackRanges(settings.tracks);
  settings.hostTracks = frontend::HostTracksOf(settings.tracks, input.clock.framesPerSecond());
  return settings;
}

}  // namespace

FrameRequest ParseFrameRequest(const RequestParams& params, const InputFacts& input) {
  const auto values = SingleValues(params, {"client", "frame", "downsample", "angle", "radius", "center", "edge"});
  FrameRequest request;
  request.client = RequireClient(values);
  // FrameSource::Frame expects a number already checked against the facts, and these bounds are
  // that check.
  request.frame = frontend::ParseInteger(ValueOr(values, "frame", std::to_string(input.firstFrame)), "frame",
                                         input.firstFrame, input.lastFrame);
  request.downsample = static_cast<int32_t>(
      frontend::ParseInteger(ValueOr(values, "downsample", "1"), "downsample", 1, LargestDownsample));
  request.settings = ParseSettings(values, input);
  return request;
}

// Takes neither frame nor downsample, because a render covers the whole input; sending either
// fails as an unknown parameter.
FrameRequest ParseRenderRequest(const RequestParams& params, const InputFacts& input) {
  const auto values = SingleValues(params, {"client", "angle", "radius", "center", "edge"});
  FrameRequest request;
  request.client = RequireClient(values);
  request.frame = input.firstFrame;
  request.settings = ParseSettings(values, input);
  return request;
}

// Each element is one complete argument without quoting, ready to start a process with; only
// ShellCommand adds quotes.
std::vector<std::string> ApplyArguments(const std::string& program, const InputSpec& input, const std::string& output,
                                        const EffectSettings& settings) {
  std::vector<std::string> arguments{program};
  if (input.kind == InputKind::Pattern) {
    arguments.insert(arguments.end(),
                     {"--pattern", output, "--size",
                      std::to_string(input.patternSize.width) + "x" + std::to_string(input.patternSize.height)});
  } else {
    arguments.insert(arguments.end(), {input.path, output});
  }
  // Passed on only when the user gave a range; otherwise velko-apply works out the frames itself.
  if (input.frames) {
    arguments.insert(arguments.end(),
                     {"--frames", std::to_string(input.frames->first) + "-" + std::to_string(input.frames->last)});
  }
  // 24 is the default in InputSpec, so it is left out. Seventeen significant digits bring any
  // double back exactly: 29.97 is written as 29.969999999999999.
  if (input.kind != InputKind::Video && input.framesPerSecond != 24) {
    char fps[64];
    std::snprintf(fps, sizeof fps, "%.17g", input.framesPerSecond);
    arguments.insert(arguments.end(), {"--fps", fps});
  }
  if (!settings.angle.empty()) arguments.insert(arguments.end(), {"--angle", settings.angle});
  if (!settings.radius.empty()) arguments.insert(arguments.end(), {"--radius", settings.radius});
  if (!settings.center.empty()) arguments.insert(arguments.end(), {"--center", settings.center});
  if (settings.edge) arguments.insert(arguments.end(), {"--edge", frontend::EdgeModeName(*settings.edge)});
  return arguments;
}

std::string ShellCommand(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    // Arguments made up only of these characters stay bare, such as shot.%04d.exr. Others are put
    // in single quotes, and an empty one becomes '' so that it still counts as an argument.
    const bool plain = !argument.empty() && argument.find_first_not_of(
                                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "@%+=:,./_-") == std::string::npos;
    if (plain) {
      line += argument;
      continue;
    }
    line += '\'';
    for (const char c : argument) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

}  // namespace velko::preview
