// The module's static data: the property resource walked as the host walks it,
// its agreement with what GlobalSetup reports, and the string table handed to
// RegisterStringTable.
#include <string>
#include <string_view>

#include "effect/string_table.h"
#include "resources/property_resource.h"
#include "shell_fixture.h"

namespace velko::shell_test {
namespace {

using namespace std::string_literals;

// One row of the byte layout that both property tests compare with. The offset is where the
// record's 16-byte header starts, counted from the start of the resource.
struct ExpectedProperty {
  std::string_view key;
  size_t offset;
  std::string data;  // exactly the bytes that the length counts
};

// Rows stand in resource order, since both tests pair them by position. The s suffix keeps
// embedded NULs; without it the string would stop at the first one and "eINF" would be empty. Each
// offset follows from the row before: "name" holds 1 length byte, 41 characters and 2 NULs, so 30
// + 16 + 44 = 90.
const ExpectedProperty ExpectedProperties[] = {
    {"kind", 10, "TKFe"},
    {"name", 30, "\x29$$$/Kandelbrook/KOEffect/Name/Velko=Velko\0\0"s},
    {"catg", 90, "\x31$$$/Kandelbrook/KOEffect/Category/Distort=Distort\0\0"s},
    {"8664", 158, "EffectMainExtra\0"s},
    {"ePVR", 190, "\x02\0\0\0"s},
    {"eSVR", 210, "\x0d\0\0\0"s},
    {"eVER", 230, "\x00\x06\x12\x00"s},
    {"eINF", 250, "\0\0"s},
    {"eGLO", 270, "\x40\x00\x00\x02"s},
    {"eGL2", 290, "\x00\x10\x00\x00"s},
    {"eMNA", 310, "\x0aMOKA Velko\0"s},
    {"koFL", 338, "\0\0\0\0"s},
};

// Assembles a little-endian number byte by byte, so alignment and the machine's byte order play no
// part: 0c 00 00 00 gives 12. The width must not exceed 4, as a larger one would shift past the
// 32-bit value.
uint32_t ReadWord(const PropertyResourceBytes& bytes, size_t at, size_t width = 4) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes.at(at + i)) << (8 * i);
  return value;
}

// Takes the length from the caller and not from a terminator, so NULs are kept; a length of 0
// gives an empty string.
std::string ReadText(const PropertyResourceBytes& bytes, size_t at, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(bytes.at(at + i)));
  return text;
}

// Codes are stored last character first, so "kind" is found in the bytes as "dnik".
std::string Reversed(std::string_view code) { return {code.rbegin(), code.rend()}; }

TEST(PropertyResource, WalksAsTwelvePropertiesEndingAtByte358) {
  const PropertyResourceBytes& bytes = PropertyResource;
  EXPECT_EQ(ReadWord(bytes, 0, 2), 1u);
  EXPECT_EQ(ReadWord(bytes, 2), 0u);
  // Fatal, because the loop below follows the expected rows and not this count.
  ASSERT_EQ(ReadWord(bytes, 6), 12u);

  size_t at = 10;
  std::vector<std::string> paddedOutsideLength;
  for (const ExpectedProperty& expected : ExpectedProperties) {
    SCOPED_TRACE(std::string(expected.key));
    EXPECT_EQ(at, expected.offset);
    EXPECT_EQ(ReadText(bytes, at, 4), "DNVZ");
    EXPECT_EQ(ReadText(bytes, at + 4, 4), Reversed(expected.key));
    EXPECT_EQ(ReadWord(bytes, at + 8), 0u);
    // The stored length moves the walk on, so a wrong one also shows up as a wrong offset in the
    // next row.
    const size_t length = ReadWord(bytes, at + 12);
    EXPECT_EQ(ReadText(bytes, at + 16, length), expected.data);
    at += 16 + length;
    // The outer remainder turns 4 into 0 for lengths already aligned: 44 needs 0 bytes, 2 needs 2.
    const size_t padding = (4 - length % 4) % 4;
    EXPECT_EQ(ReadText(bytes, at, padding), std::string(padding, '\0'));
    if (padding != 0) paddedOutsideLength.push_back(std::string(expected.key) + ":" + std::to_string(padding));
    at += padding;
  }
  EXPECT_EQ(at, 358u);
  // Together with the check above, this shows that no bytes trail the last property.
  EXPECT_EQ(bytes.size(), 358u);
  EXPECT_EQ(paddedOutsideLength, std::vector<std::string>{"eINF:2"});
}

TEST_F(ShellTest, ModuleFileCarriesTheResourceAndItAgreesWithGlobalSetup) {
  // The reference outlives the temporary pointer because BuiltModule keeps the loaded module in a
  // static.
  const sim::ModuleProperties& properties = BuiltModule()->properties();
  // Must stop the test on a mismatch, since the loop indexes the expected rows by the same i.
  ASSERT_EQ(properties.all.size(), std::size(ExpectedProperties));
  for (size_t i = 0; i < properties.all.size(); ++i) {
    const sim::Property& property = properties.all[i];
    const ExpectedProperty& expected = ExpectedProperties[i];
    SCOPED_TRACE(std::string(expected.key));
    EXPECT_EQ(sim::FourCharCodeText(property.vendor), "ZVND");
    EXPECT_EQ(sim::FourCharCodeText(property.key), expected.key);
    EXPECT_EQ(property.id, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(property.data.data()), property.data.size()), expected.data);
  }
  EXPECT_EQ(properties.kind, MakeFourCharCode("eFKT"));
  EXPECT_EQ(properties.entryPointName, EffectMainName);

  // The reply and flags compared below are filled by this call, so it has to succeed first.
  const sim::CommandResult setup = host->GlobalSetup();
  ASSERT_EQ(setup.code, ErrNone);
  EXPECT_EQ(properties.versionWord, host->reply().version);
  EXPECT_EQ(properties.globalFlags, setup.flags);
  EXPECT_EQ(properties.globalFlags2, setup.flags2);
}

TEST(StringTable, DescriptorAndEntriesAreLaidOutForTheHost) {
  const StringTableDescriptor& descriptor = EffectStringTableDescriptor;
  EXPECT_STREQ(descriptor.tableName, "FX");
  EXPECT_EQ(descriptor.entryCount, 7u);
  EXPECT_EQ(descriptor.entries, EffectStringTableEntries.data());
  EXPECT_EQ(descriptor.reserved, 0u);

  const char* const texts[] = {
      nullptr,  // the About text, checked below
      "$$$/KO/Velko/LStr/0001=Angle",
      "$$$/KO/Velko/LStr/0002=Velko Radius",
      "$$$/KO/Velko/LStr/0003=Velko Center",
      "$$$/KO/Velko/LStr/0004=Couldn#{rsquo}t allocate buffer for gaussian velko weights.",
      "$$$/KO/Velko/LStr/0005=Couldn#{rsquo}t allocate buffer for velko anti-aliasing factors.",
  };
  // Stops before entry 6, the closing one, whose text is null.
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const StringTableEntry& entry = descriptor.entries[i];
    // Fatal also because entry 0's text is later made into a std::string, which must not be given
    // null.
    ASSERT_NE(entry.text, nullptr);
    if (texts[i] != nullptr) {
      EXPECT_STREQ(entry.text, texts[i]);
    }
    EXPECT_EQ(entry.word1, 0u);
    EXPECT_EQ(entry.word2, 0u);
    EXPECT_EQ(entry.word3, 0u);
  }

  const std::string about = descriptor.entries[0].text;
  const std::string head = "$$$/KO/Velko/LStr/0000=Velko, v%ld.%ld#{cr}#{cr}";
  const std::string tail = "#{cr}#{cr}Smear the image by rotating around a given point.";
  // Guarantees a notice of at least one character, and keeps the unsigned length computed for it
  // below from wrapping around.
  ASSERT_GT(about.size(), head.size() + tail.size());
  EXPECT_EQ(about.substr(0, head.size()), head);
  EXPECT_EQ(about.substr(about.size() - tail.size()), tail);
  const std::string notice = about.substr(head.size(), about.size() - head.size() - tail.size());
  EXPECT_NE(notice.find("Kandelbrook"), std::string::npos);
  EXPECT_EQ(notice.find("#{cr}"), std::string::npos) << "the notice is one line";
  EXPECT_EQ(notice.find('%'), std::string::npos) << "the notice takes no format argument";

  // The closing entry is included in the count of 7 and differs from the text entries by its null
  // text and two words with all 64 bits set.
  const StringTableEntry& closing = descriptor.entries[6];
  EXPECT_EQ(closing.text, nullptr);
  EXPECT_EQ(closing.word1, ~uint64_t{0});
  EXPECT_EQ(closing.word2, ~uint64_t{0});
  EXPECT_EQ(closing.word3, 0u);
}

}  // namespace
}  // namespace velko::shell_test
