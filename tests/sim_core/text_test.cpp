// FormatText and CopyText as the module calls them: printf-like with "%ld"
// taking a 32-bit integer, and never writing past the reply's message.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

struct FormatCase {
  const char* format;
  int32_t first;
  int32_t second;
  const char* expected;
};

class FormatTextTest : public ProbeHostTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTextTest, FormatsThirtyTwoBitArguments) {
  const FormatCase& c = GetParam();
  std::string written;
  Inside([&](HostCallRecord* in, EffectReplyRecord* out) {
    in->utilities->FormatText(out->message, c.format, c.first, c.second);
    written = out->message;
    return 0;
  });
  EXPECT_EQ(written, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTextTest,
    ::testing::Values(FormatCase{"Velko, v%ld.%ld", 2, 4, "Velko, v2.4"},
                      // Read as 64 bits, a negative 32-bit argument would come out as 4294967295.
                      FormatCase{"%ld %ld", -1, -7, "-1 -7"},
                      FormatCase{"%ld|%ld", std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max(), "-2147483648|2147483647"},
                      FormatCase{"%d%%", 50, 0, "50%"}, FormatCase{"%u %x", -1, 255, "4294967295 ff"},
                      FormatCase{"no conversions", 1, 2, "no conversions"},
                      // Unknown conversions are copied and take no argument.
                      FormatCase{"%q%ld", 3, 0, "%q3"}, FormatCase{"%lq%ls", 1, 0, "%lq%ls"},
                      FormatCase{"100%", 1, 0, "100%"}, FormatCase{"#{cr}%ld#{rsquo}", 9, 0, "#{cr}9#{rsquo}"}));

TEST_F(ProbeHostTest, FormatTextPrintsTextsAndNullTexts) {
  std::string written;
  Inside([&](HostCallRecord* in, EffectReplyRecord* out) {
    in->utilities->FormatText(out->message, "[%s][%s][%c]", "abc", static_cast<const char*>(nullptr), 'z');
    written = out->message;
    return 0;
  });
  EXPECT_EQ(written, "[abc][(null)][z]");
}

// Writes that would run past the message stop at its end, so flags2 right
// behind it is never touched.
TEST_F(ProbeHostTest, TextOperationsStopAtTheEndOfTheReplyMessage) {
  const std::string longText(1000, 'x');
  struct Outcome {
    size_t length;
    uint32_t flags2;
  };
  auto run = [&](auto write, size_t offset) {
    Outcome outcome{};
    Inside([&](HostCallRecord* in, EffectReplyRecord* out) {
      out->flags2 = 0xdeadbeef;
      write(in, out->message + offset);
      outcome = {strlen(out->message + offset), out->flags2};
      return 0;
    });
    return outcome;
  };
  auto format = [&](HostCallRecord* in, char* destination) { in->utilities->FormatText(destination, longText.c_str()); };
  auto formatArgument = [&](HostCallRecord* in, char* destination) {
    in->utilities->FormatText(destination, "%s%s", longText.c_str(), longText.c_str());
  };
  auto copy = [&](HostCallRecord* in, char* destination) { in->utilities->CopyText(destination, longText.c_str()); };

  for (size_t offset : {size_t{0}, size_t{250}, ReplyMessageCapacity - 1}) {
    SCOPED_TRACE(offset);
    for (const Outcome& outcome : {run(format, offset), run(formatArgument, offset), run(copy, offset)}) {
      EXPECT_EQ(outcome.length, ReplyMessageCapacity - 1 - offset);
      EXPECT_EQ(outcome.flags2, 0xdeadbeefu);
    }
  }
}

TEST_F(ProbeHostTest, CopyTextOfNullWritesAnEmptyText) {
  std::string written = "unchanged";
  Inside([&](HostCallRecord* in, EffectReplyRecord* out) {
    std::memset(out->message, 'y', 8);
    in->utilities->CopyText(out->message, nullptr);
    written = out->message;
    return 0;
  });
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace velko::test
