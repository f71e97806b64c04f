/*
 * Checks how the name and value pairs of a preview client become a frame or render request, and
 * how an input and its settings become a velko-apply command line. The parsing tests share one
 * made-up sequence, whose frame range supplies the default frame and the limits. A refusal is a
 * frontend::UsageError, and its text has to name the offending parameter. The command tests
 * compare argument lists, then send a quoted line through a real shell to see that the same words
 * come back. Nothing is rendered here.
 */
#include "preview/requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velko::preview {
namespace {

// The range starts at 1001 so that a default or limit wrongly counted from 0 or 1 would show.
InputFacts SequenceFacts() {
  InputFacts facts;
  facts.width = 640;
  facts.height = 360;
  facts.firstFrame = 1001;
  facts.lastFrame = 1048;
  facts.clock = frontend::ClockOfPictures(24);
  return facts;
}

TEST(PreviewRequest, ReadsTheSettingsInVelkoApplysTerms) {
  const FrameRequest request = ParseFrameRequest(
      {{"client", "page-1"}, {"frame", "1010"}, {"downsample", "3"}, {"angle", "0@1001,360@1048"}, {"center", "10,20"}},
      SequenceFacts());
  EXPECT_EQ(request.client, "page-1");
  EXPECT_EQ(request.frame, 1010);
  EXPECT_EQ(request.downsample, 3);
  // The setting stays as typed, keys included, which lets ApplyArguments repeat it word for word.
  EXPECT_EQ(request.settings.angle, "0@1001,360@1048");
  EXPECT_TRUE(request.settings.radius.empty());
  // Only the two settings given make tracks. The angle has two keys and so varies; the centre has
  // a single value and is constant. The radius was not given and adds none.
  ASSERT_EQ(request.settings.hostTracks.size(), 2u);
  EXPECT_FALSE(request.settings.hostTracks[0].constant);
  EXPECT_TRUE(request.settings.hostTracks[1].constant);

  // The client is the one required name. Without a frame the request takes the first of the
  // sequence, 1001.
  const FrameRequest defaults = ParseFrameRequest({{"client", "x"}}, SequenceFacts());
  EXPECT_EQ(defaults.frame, 1001);
  EXPECT_EQ(defaults.downsample, 1);
  EXPECT_TRUE(defaults.settings.hostTracks.empty());
}

TEST(PreviewRequest, RefusesWhatVelkoApplyWouldRefuseAndEveryOtherName) {
  struct Case {
    // The same name can occur twice in this list, which the case with two angles needs.
    RequestParams params;
    const char* message;
  };
  // Messages about a setting's value carry velko-apply's option name, as in "--angle:", while
  // checks on the request itself use the bare name, as in "frame:" or "angle: given more than
  // once". Frames 1000 and 1049 lie just outside either end of the range.
  const Case cases[] = {
      {{{"angle", "1"}}, "client:"},
      {{{"client", ""}}, "client:"},
      {{{"client", "../../etc/passwd"}}, "client:"},
      {{{"client", std::string(65, 'a')}}, "client:"},
      {{{"client", "a"}, {"angle", "abc"}}, "--angle: \"abc\" is not a number"},
      {{{"client", "a"}, {"angle", "40000"}}, "--angle: 40000 is outside"},
      {{{"client", "a"}, {"angle", "0@10,5@2"}}, "--angle: keys must come in increasing time"},
      {{{"client", "a"}, {"radius", "150"}}, "--radius: 150 is outside 0 to 100"},
      {{{"client", "a"}, {"radius", "-0.5"}}, "--radius: -0.5 is outside"},
      {{{"client", "a"}, {"center", "1,2,3"}}, "--center"},
      {{{"client", "a"}, {"center", "99999,0"}}, "--center"},
      {{{"client", "a"}, {"center", "../x"}}, "--center"},
      {{{"client", "a"}, {"frame", "1000"}}, "frame: \"1000\" is out of range (1001 to 1048)"},
      {{{"client", "a"}, {"frame", "1049"}}, "frame: \"1049\" is out of range"},
      {{{"client", "a"}, {"frame", "1e3"}}, "frame:"},
      {{{"client", "a"}, {"downsample", "0"}}, "downsample:"},
      {{{"client", "a"}, {"downsample", "65"}}, "downsample:"},
      {{{"client", "a"}, {"edge", "wrap"}}, "--edge: \"wrap\" is not transparent, clamp or mirror"},
      {{{"client", "a"}, {"edge", "../clamp"}}, "--edge:"},
      {{{"client", "a"}, {"input", "/etc/passwd"}}, "unknown parameter \"input\""},
      {{{"client", "a"}, {"output", "x.png"}}, "unknown parameter \"output\""},
      {{{"client", "a"}, {"angle", "1"}, {"angle", "2"}}, "angle: given more than once"},
      {{{"client", "a"}, {"angle", std::string(20000, '1')}}, "angle: the value is too long"},
  };
  for (const Case& c : cases) {
    // Caught by hand because the message is checked as well as the type; an exception of another
    // type escapes and fails the test.
    try {
      ParseFrameRequest(c.params, SequenceFacts());
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const frontend::UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // A render takes the whole input: no frame, no downsampling.
  EXPECT_THROW(ParseRenderRequest({{"client", "a"}, {"frame", "1001"}}, SequenceFacts()), frontend::UsageError);
  // Both values would be accepted in a frame request, so it is the name that is refused here.
  EXPECT_THROW(ParseRenderRequest({{"client", "a"}, {"downsample", "2"}}, SequenceFacts()), frontend::UsageError);
}

TEST(ApplyCommand, NamesTheInputAsGivenAndTheSettingsAsTyped) {
  EffectSettings settings;
  settings.angle = "0@1001,90@1048";
  settings.center = "320,240";
  settings.edge = sim::EdgeMode::Mirror;
  InputSpec sequence{InputKind::Sequence,
                     "shots/a.%04d.exr",
                     {},
                     frontend::FrameRange{1001, 1048},
                     24,
                     frontend::FindFramePattern("shots/a.%04d.exr")};
  // Settings left unset add no option, so there is no --radius. The sequence's rate of 24 is not
  // written either, whereas the pattern below does state its 25.
  EXPECT_EQ(ApplyArguments("velko-apply", sequence, "out.%04d.exr", settings),
            (std::vector<std::string>{"velko-apply", "shots/a.%04d.exr", "out.%04d.exr", "--frames", "1001-1048",
                                      "--angle", "0@1001,90@1048", "--center", "320,240", "--edge", "mirror"}));
  // A pattern has no path: --pattern takes the input's place and the output follows it directly.
  InputSpec pattern{InputKind::Pattern, "", {640, 360}, std::nullopt, 25, std::nullopt};
  EXPECT_EQ(ApplyArguments("velko-apply", pattern, "p.png", EffectSettings{}),
            (std::vector<std::string>{"velko-apply", "--pattern", "p.png", "--size", "640x360", "--fps", "25"}));
}

// What a POSIX shell makes of the line, one word a line.
std::vector<std::string> ShellWords(const std::string& line) {
  // The script is itself passed through ShellCommand as one word for sh -c, so the line is quoted
  // twice and has to survive two shells. The words must hold no newline, since that is what
  // separates them in the output.
  const std::string script = "for word in " + line + "; do printf '%s\\n' \"$word\"; done";
  const std::string command = "sh -c " + ShellCommand({script});
  std::vector<std::string> words;
  FILE* shell = popen(command.c_str(), "r");
  // If no shell can be started the list is empty and the caller's comparison fails.
  if (!shell) return words;
  char buffer[512];
  std::string text;
  while (fgets(buffer, sizeof buffer, shell)) text += buffer;
  pclose(shell);
  // Each word ends at its newline, so an empty word would still be counted.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    words.push_back(text.substr(start, end - start));
  }
  return words;
}

TEST(ApplyCommand, ShellReadsBackTheSameWords) {
  // The words cover what a shell would otherwise act on: spaces and tabs, a single quote,
  // variables and command substitution, operators, and a wildcard that could expand to file names.
  const std::vector<std::string> words{"velko-apply", "my photo.png", "it's $HOME `id`.png", "a;b|c&d",
                                       "*.png",       "100%",         "-12.5@3,40@2s",       "tab\there"};
  EXPECT_EQ(ShellWords(ShellCommand(words)), words);
  // Words that need no quotes get none, keeping the line readable; @ and the comma count as
  // harmless.
  EXPECT_EQ(ShellCommand({"velko-apply", "in.png", "--angle", "0@1,90@10"}), "velko-apply in.png --angle 0@1,90@10");
}

}  // namespace
}  // namespace velko::preview
