// FormatText and CopyText as the module calls them: printf-like with "%ld"
// taking a 32-bit integer, and never writing past the reply's message.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "sim/host/text.h"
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

INSTANTIATE_TEST_SUITE_P(Formats, FormatTextTest,
                         ::testing::Values(FormatCase{"Velko, v%ld.%ld", 2, 4, "Velko, v2.4"},
                                           // Read as 64 bits, a negative 32-bit argument would come out as 4294967295.
                                           FormatCase{"%ld %ld", -1, -7, "-1 -7"},
                                           FormatCase{"%ld|%ld", std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max(), "-2147483648|2147483647"},
                                           FormatCase{"%d%%", 50, 0, "50%"},
                                           FormatCase{"%u %x", -1, 255, "4294967295 ff"},
                                           FormatCase{"no conversions", 1, 2, "no conversions"},
                                           // Unknown conversions are copied and take no argument.
                                           FormatCase{"%q%ld", 3, 0, "%q3"}, FormatCase{"%lq%ls", 1, 0, "%lq%ls"},
                                           // The host's arguments are integers: nothing is read as a pointer.
                                           FormatCase{"%s|%c|%ld", 65, 7, "%s|A|7"},
                                           FormatCase{"%n%p%f%ld", 5, 0, "%n%p%f5"}, FormatCase{"100%", 1, 0, "100%"},
                                           FormatCase{"#{cr}%ld#{rsquo}", 9, 0, "#{cr}9#{rsquo}"}));

struct LimitCase {
  const char* text;
  size_t arguments;
  const char* expected;
};

TEST(LocalizedFormats, ConversionsBeyondTheDefaultTextsArePlainText) {
  const LimitCase rows[] = {
      {"v%ld.%ld", 2, "v%ld.%ld"},
      {"%ld %ld %ld", 2, "%ld %ld %%ld"},
      {"%s %d%%", 0, "%s %%d%%"},  // %s reads nothing and stays as it is
      {"100% %x%c", 1, "100% %x%%c"},
      {"", 3, ""},
      {"%", 0, "%"},
  };
  for (const LimitCase& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string limited = sim::LimitConversions(row.text, row.arguments);
    EXPECT_EQ(limited, row.expected);
    EXPECT_LE(sim::ArgumentsOf(limited), row.arguments);
  }
  EXPECT_EQ(sim::ArgumentsOf("Velko, v%ld.%ld#{cr}100%%"), 2u);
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
  auto format = [&](HostCallRecord* in, char* destination) {
    in->utilities->FormatText(destination, longText.c_str());
  };
  // A number that starts two bytes before the end is cut there.
  std::string nearEnd;
  auto formatArgument = [&](HostCallRecord* in, char* destination) {
    in->utilities->FormatText(destination, nearEnd.c_str(), int32_t{123456789});
  };
  auto copy = [&](HostCallRecord* in, char* destination) { in->utilities->CopyText(destination, longText.c_str()); };

  for (size_t offset : {size_t{0}, size_t{250}, ReplyMessageCapacity - 1}) {
    SCOPED_TRACE(offset);
    nearEnd = std::string(ReplyMessageCapacity - offset >= 3 ? ReplyMessageCapacity - offset - 3 : 0, 'x') + "%ld";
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
