// Loading a module file: the property resource is read from the file before
// any module code runs, and every way a file can fail to be a module gives an
// error that says what is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/loader/elf_section.h"
#include "sim/loader/module.h"
#include "sim/loader/property_list.h"
#include "tests/sim_core/sim_core_fixture.h"

namespace velko::sim {
namespace {

std::vector<std::byte> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  std::memcpy(bytes.data(), raw.data(), raw.size());
  return bytes;
}

std::string WriteTempFile(const std::string& name, const std::vector<std::byte>& bytes) {
  const auto path = std::filesystem::temp_directory_path() / ("velko-sim-core-" + name);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

std::vector<std::byte> TextBytes(const std::string& text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

TEST(LoadModule, ReadsTheModulesPropertyResource) {
  const LoadResult loaded = LoadModule(VELKO_DEFAULT_MODULE_PATH);
  ASSERT_TRUE(loaded) << loaded.error;
  const ModuleProperties& properties = loaded.module->properties();
  EXPECT_EQ(properties.kind, MakeFourCharCode("eFKT"));
  EXPECT_EQ(properties.displayName, "Velko");
  EXPECT_EQ(properties.nameKey, "$$$/Kandelbrook/KOEffect/Name/Velko=Velko");
  EXPECT_EQ(properties.category, "Distort");
  EXPECT_EQ(properties.matchName, "MOKA Velko");
  EXPECT_EQ(properties.entryPointName, EffectMainName);
  EXPECT_EQ(properties.versionWord, EffectVersionWord);
  EXPECT_EQ(properties.globalFlags, EffectGlobalFlags);
  EXPECT_EQ(properties.globalFlags2, EffectGlobalFlags2);
  EXPECT_EQ(properties.all.size(), 12u);
  EXPECT_NE(loaded.module->entry(), nullptr);
}

struct LoadFailure {
  const char* name;
  std::string path;
  LoadOptions options;
  const char* errorPart;
};

class LoadModuleFailure : public ::testing::TestWithParam<LoadFailure> {};

TEST_P(LoadModuleFailure, ReportsWhatIsWrong) {
  const LoadResult loaded = LoadModule(GetParam().path, GetParam().options);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(loaded.module, nullptr);
  EXPECT_NE(loaded.error.find(GetParam().errorPart), std::string::npos) << loaded.error;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadModuleFailure,
    ::testing::Values(
        LoadFailure{"Missing", "no/such/module.so", {}, "no such file: no/such/module.so"},
        LoadFailure{"Directory", std::filesystem::temp_directory_path().string(), {}, "no such file"},
        LoadFailure{"TextFile", WriteTempFile("text.so", TextBytes("just some text\n")), {}, "not a loadable module"},
        LoadFailure{"TextFileWithoutResourceCheck",
                    WriteTempFile("text2.so", TextBytes("just some text\n")),
                    {.skipResource = true},
                    "not a loadable module"},
        LoadFailure{"NoResource", VELKO_PROBE_MODULE_PATH, {}, "no property resource"},
        LoadFailure{"NotAnEffect", VELKO_WRONG_KIND_MODULE_PATH, {}, "not an effect (\"eFKT\")"},
        LoadFailure{"NoEntryPoint", VELKO_NO_ENTRY_MODULE_PATH, {}, "no entry point EffectMainExtra"},
        LoadFailure{"NoEntryPointWithoutResourceCheck",
                    VELKO_NO_ENTRY_MODULE_PATH,
                    {.skipResource = true},
                    "no entry point EffectMainExtra"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LoadModule, SkipsTheResourceOnlyWhenAsked) {
  const LoadResult loaded = LoadModule(VELKO_PROBE_MODULE_PATH, {.skipResource = true});
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(loaded.module->properties().kind, 0u);
}

// A corrupt header must give an error, never a read outside the file.
struct ElfCorruption {
  const char* name;
  size_t offset;
  std::vector<uint8_t> bytes;  // written at offset; an empty list cuts the file there
  const char* errorPart;
};

class ElfSectionCorruption : public ::testing::TestWithParam<ElfCorruption> {};

TEST_P(ElfSectionCorruption, IsReportedNotRead) {
  std::vector<std::byte> file = ReadFile(VELKO_DEFAULT_MODULE_PATH);
  ASSERT_GT(file.size(), 64u);
  const ElfCorruption& corruption = GetParam();
  if (corruption.bytes.empty()) {
    file.resize(corruption.offset);
  } else {
    for (size_t i = 0; i < corruption.bytes.size(); ++i) file[corruption.offset + i] = std::byte{corruption.bytes[i]};
  }
  const ElfSectionResult section = ReadElfSection(file, ".ZOKL");
  EXPECT_FALSE(section.found);
  EXPECT_NE(section.error.find(corruption.errorPart), std::string::npos) << section.error;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ElfSectionCorruption,
    ::testing::Values(
        ElfCorruption{"TruncatedHeader", 40, {}, "not an ELF64"}, ElfCorruption{"ThirtyTwoBit", 4, {1}, "not an ELF64"},
        ElfCorruption{"BigEndian", 5, {2}, "not an ELF64"},
        ElfCorruption{"SectionTableBeyondTheFile", 0x28, {0, 0, 0, 0, 0, 0, 0, 0x40}, "outside the file"},
        ElfCorruption{
            "SectionTableAtTheLastByte", 0x28, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "outside the file"},
        ElfCorruption{"HugeSectionCount", 0x3c, {0xfe, 0xff}, "65534 section headers, more than"},
        ElfCorruption{"SectionCountBeyondTheFile", 0x3c, {0x00, 0x10}, "outside the file"},
        ElfCorruption{"NameTableIndexOutOfRange", 0x3e, {0xfe, 0xff}, "name table"},
        ElfCorruption{"WrongSectionHeaderSize", 0x3a, {0x20, 0}, "section headers of 32 bytes"},
        ElfCorruption{"NoSectionHeaders", 0x28, {0, 0, 0, 0, 0, 0, 0, 0}, "no section headers"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ElfSection, FindsTheResourceSectionOfTheModule) {
  const ElfSectionResult section = ReadElfSection(ReadFile(VELKO_DEFAULT_MODULE_PATH), ".ZOKL");
  ASSERT_TRUE(section.found) << section.error;
  EXPECT_EQ(section.data.size(), 358u);
  EXPECT_FALSE(ReadElfSection(ReadFile(VELKO_DEFAULT_MODULE_PATH), ".ZOK").found);
}

// --- The property list -----------------------------------------------------------

// A list built by hand: header, then properties given as (key, data).
std::vector<std::byte> MakeList(uint32_t declaredCount,
                                const std::vector<std::pair<std::string, std::string>>& properties) {
  std::vector<std::byte> bytes;
  auto put32 = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::byte>(value >> (8 * i)));
  };
  auto putCode = [&](const std::string& code) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<std::byte>(code[static_cast<size_t>(i)]));
  };
  bytes.push_back(std::byte{1});
  bytes.push_back(std::byte{0});
  put32(0);
  put32(declaredCount);
  for (const auto& [key, data] : properties) {
    putCode("ZVND");
    putCode(key);
    put32(0);
    put32(static_cast<uint32_t>(data.size()));
    for (char c : data) bytes.push_back(static_cast<std::byte>(c));
    while (bytes.size() % 4 != 2) bytes.push_back(std::byte{0});  // the header's 10 bytes keep lists at 2 mod 4
  }
  return bytes;
}

TEST(PropertyList, WalksPropertiesWithTheirPadding) {
  const auto bytes = MakeList(2, {{"eINF", std::string("\0\0", 2)}, {"8664", std::string("Entry\0", 6)}});
  const PropertyListResult list = ParsePropertyList(bytes);
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.properties.size(), 2u);
  EXPECT_EQ(list.properties[0].key, MakeFourCharCode("eINF"));
  EXPECT_EQ(list.properties[0].vendor, MakeFourCharCode("ZVND"));
  EXPECT_EQ(list.properties[0].data.size(), 2u);  // the two padding bytes are not data
  EXPECT_EQ(list.properties[1].key, MakeFourCharCode("8664"));
  EXPECT_EQ(list.properties[1].data.size(), 6u);
}

struct ListDamage {
  const char* name;
  std::vector<std::byte> bytes;
  const char* errorPart;
};

class PropertyListDamage : public ::testing::TestWithParam<ListDamage> {};

TEST_P(PropertyListDamage, IsReported) {
  const PropertyListResult list = ParsePropertyList(GetParam().bytes);
  EXPECT_NE(list.error.find(GetParam().errorPart), std::string::npos) << list.error;
  EXPECT_TRUE(list.properties.empty());
}

std::vector<std::byte> WithByte(std::vector<std::byte> bytes, size_t at, uint8_t value) {
  bytes[at] = std::byte{value};
  return bytes;
}

std::vector<std::byte> Cut(std::vector<std::byte> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

const std::vector<std::byte> OneProperty = MakeList(1, {{"eGLO", std::string("\x40\0\0\x02", 4)}});

INSTANTIATE_TEST_SUITE_P(
    Lists, PropertyListDamage,
    ::testing::Values(ListDamage{"ShorterThanHeader", Cut(OneProperty, 9), "shorter than its 10-byte header"},
                      ListDamage{"WrongFormatWord", WithByte(OneProperty, 0, 2), "header"},
                      ListDamage{"CountBeyondTheList", MakeList(2, {{"eGLO", "abcd"}}), "property 2 is cut off"},
                      ListDamage{"AbsurdCount", WithByte(OneProperty, 9, 0x7f), "claims"},
                      ListDamage{"LengthBeyondTheList", WithByte(OneProperty, 22, 5), "more than the list holds"},
                      ListDamage{"NonZeroPadding", WithByte(MakeList(1, {{"eINF", std::string("\0\0", 2)}}), 28, 1),
                                 "non-zero padding at byte 28"},
                      ListDamage{"TrailingBytes", MakeList(0, {{"eGLO", "abcd"}}), "end at byte 10 of 30"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(DecodeModuleProperties, NamesTheMissingProperty) {
  PropertyListResult list = ParsePropertyList(ReadElfSection(ReadFile(VELKO_DEFAULT_MODULE_PATH), ".ZOKL").data);
  ASSERT_EQ(list.error, "");
  for (const char* key : {"kind", "name", "catg", "8664", "eVER", "eGLO", "eGL2", "eMNA"}) {
    std::vector<Property> without;
    for (const Property& property : list.properties) {
      if (FourCharCodeText(property.key) != key) without.push_back(property);
    }
    ASSERT_EQ(without.size(), 11u) << key;
    EXPECT_NE(DecodeModuleProperties(without).error.find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace velko::sim
