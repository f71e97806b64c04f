// ParamsSetup: three declarations in one reused record, and how names that do
// not fit the record's name field are bounded.
#include <optional>
#include <string>
#include <string_view>

#include "effect/string_index.h"
#include "shell_fixture.h"

namespace velko::shell_test {
namespace {

using sim::Op;
using DeclBytes = std::array<std::byte, sizeof(ParamDecl)>;

// The offsets are plain numbers and not taken from ParamDecl, so a change to the record's layout
// fails these tests instead of moving the expectation along with it.
constexpr size_t KindOffset = 0x0c;
constexpr size_t NameOffset = 0x10;
// 0x38 - 0x10 is 40 bytes, room for 39 characters and the terminator.
constexpr size_t NameCapacity = 0x38 - NameOffset;
// Fixed point with 16 fraction bits: 30 becomes 0x001e0000.
constexpr uint32_t FixedWhole(uint32_t value) { return value << 16; }

// Writes the low byte first, as a little-endian machine holds it: 3 becomes 03 00 00 00.
void PutWord(DeclBytes& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

// Bytes after the terminator keep what they held, as in the reused record. The length is not
// checked: a name over 39 characters would run into the word at 0x38.
void PutName(DeclBytes& bytes, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) bytes[NameOffset + i] = static_cast<std::byte>(name[i]);
  bytes[NameOffset + name.size()] = std::byte{0};
}

// What the host must see, written down by offset: each declaration starts from
// the bytes of the one before.
struct ExpectedDecls {
  DeclBytes angle{}, radius{}, center{};
};

ExpectedDecls Expected() {
  // All bytes start at zero, so whatever is not written below is expected to be zero in the first
  // declaration.
  ExpectedDecls e;
  PutWord(e.angle, KindOffset, 3);
  PutName(e.angle, "Angle");

  e.radius = e.angle;
  PutWord(e.radius, KindOffset, 2);
  PutName(e.radius, "Velko Radius");
  PutWord(e.radius, 0x38, FixedWhole(30));
  PutWord(e.radius, 0x7c, 0);
  PutWord(e.radius, 0x80, FixedWhole(100));
  PutWord(e.radius, 0x84, 0);
  PutWord(e.radius, 0x88, FixedWhole(100));
  PutWord(e.radius, 0x8c, FixedWhole(30));
  PutWord(e.radius, 0x90, 1);

  // The copy brings along the radius's words from 0x7c to 0x90. Of its values, only the kind, the
  // name and the word at 0x38 are overwritten, the last going from 30 to 50.
  e.center = e.radius;
  PutWord(e.center, KindOffset, 6);
  PutName(e.center, "Velko Center");
  PutWord(e.center, 0x38, FixedWhole(50));
  PutWord(e.center, 0x3c, FixedWhole(50));
  PutWord(e.center, 0x44, FixedWhole(50));
  PutWord(e.center, 0x48, FixedWhole(50));
  return e;
}

// memcpy reads the word without alignment or aliasing trouble. The offset must leave four bytes
// before the end of the record.
uint32_t WordAt(const ParamDecl& decl, size_t offset) {
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const std::byte*>(&decl) + offset, sizeof word);
  return word;
}

TEST_F(ShellTest, ParamsSetupDeclaresAngleRadiusAndCenterInOneReusedRecord) {
  SetUpGlobals();
  const sim::CommandResult setup = host->ParamsSetup();
  EXPECT_EQ(setup.code, ErrNone);
  // Three declared parameters plus the input layer, which takes index 0; the declared ones
  // therefore start at 1.
  EXPECT_EQ(host->reply().paramCount, 4);
  EXPECT_FALSE(setup.showsMessage());

  // The host keeps one copy per AddParam call. The module's single record could not show the
  // earlier declarations, since later ones overwrite it.
  const std::vector<sim::DeclaredParam>& declared = host->declaredParams();
  ASSERT_EQ(declared.size(), 3u);
  const ExpectedDecls expected = Expected();
  EXPECT_EQ(BytesOf(declared[0].declaration), expected.angle);
  EXPECT_EQ(BytesOf(declared[1].declaration), expected.radius);
  EXPECT_EQ(BytesOf(declared[2].declaration), expected.center);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(declared[static_cast<size_t>(i)].index, i + 1);

  // The point's declaration still carries the slider's words behind its own.
  const ParamDecl& center = declared[2].declaration;
  EXPECT_EQ(WordAt(center, 0x80), FixedWhole(100));
  EXPECT_EQ(WordAt(center, 0x88), FixedWhole(100));
  EXPECT_EQ(WordAt(center, 0x8c), FixedWhole(30));
  EXPECT_EQ(WordAt(center, 0x90), 1u);

  size_t addParamCalls = 0;
  for (const sim::CallEntry& entry : host->callLog()) {
    if (entry.op != Op::AddParam) continue;
    ++addParamCalls;
    // The module asks for appending and gives no position, so the indexes 1 to 3 follow from the
    // order of its calls.
    EXPECT_EQ(entry.index, ParamAppend);
  }
  EXPECT_EQ(addParamCalls, 3u);
}

struct AddParamFailure {
  const char* name;
  // Serves twice: as the number of the call that fails and as the total of AddParam calls
  // expected, because the module must stop there. Failing call 2 means the center is not declared.
  uint64_t failingCall;
  int32_t code;
};

class ParamsSetupFailure : public ShellTest, public ::testing::WithParamInterface<AddParamFailure> {};

TEST_P(ParamsSetupFailure, StopsAtTheFailingDeclarationAndLeavesTheCountAlone) {
  SetUpGlobals();
  // A value that is neither 0 nor 4, so both clearing the count and setting it would be noticed.
  host->reply().paramCount = 0x5a5a;
  host->InjectFault({Op::AddParam, GetParam().failingCall, GetParam().code});

  EXPECT_EQ(host->Call(CmdParamsSetup), GetParam().code);

  EXPECT_EQ(host->callCount(Op::AddParam), GetParam().failingCall);
  EXPECT_EQ(host->reply().paramCount, 0x5a5a);
  // Unlike a failed GlobalSetup, a failed declaration is reported by its code alone.
  EXPECT_EQ(host->reply().flags & FlagShowMessage, 0u);
  EXPECT_STREQ(host->reply().message, "");
}

INSTANTIATE_TEST_SUITE_P(HostFaults, ParamsSetupFailure,
                         ::testing::Values(AddParamFailure{"Angle", 1, 1001}, AddParamFailure{"Radius", 2, 1002},
                                           AddParamFailure{"Center", 3, -1003}),
                         CaseName());

struct NameCase {
  const char* name;
  std::optional<std::string> localized;  // nullopt: GetString gives null
  std::string expectedName;
};

class LocalizedAngleName : public ShellTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LocalizedAngleName, IsCutToTheNameFieldAndTerminated) {
  const NameCase& c = GetParam();
  if (c.localized) {
    host->SetLocalizedText(StrAngle, *c.localized);
  }
  SetUpGlobals();
  // The angle's name is the first text ParamsSetup asks for, so this fault hits it and leaves the
  // radius's name intact, as checked below.
  if (!c.localized) host->InjectFault({Op::GetString, 1});

  ASSERT_EQ(host->ParamsSetup().code, ErrNone);
  const std::vector<sim::DeclaredParam>& declared = host->declaredParams();
  ASSERT_EQ(declared.size(), 3u);

  const DeclBytes angle = BytesOf(declared[0].declaration);
  EXPECT_EQ(declared[0].name, c.expectedName);
  // For a name of 39 characters this is byte 0x37, the last of the field.
  EXPECT_EQ(angle[NameOffset + c.expectedName.size()], std::byte{0});
  // Nothing outside the name field differs from an ordinary declaration.
  const DeclBytes ordinary = Expected().angle;
  EXPECT_TRUE(std::equal(angle.begin(), angle.begin() + NameOffset, ordinary.begin()));
  EXPECT_TRUE(
      std::equal(angle.begin() + NameOffset + NameCapacity, angle.end(), ordinary.begin() + NameOffset + NameCapacity));

  // The radius's shorter name leaves the rest of the angle's name behind its terminator.
  const DeclBytes radius = BytesOf(declared[1].declaration);
  EXPECT_EQ(declared[1].name, "Velko Radius");
  // sizeof counts the terminator, so this is 0x10 + 13 = 0x1d, the first byte that writing the
  // radius's name leaves alone.
  constexpr size_t radiusNameEnd = NameOffset + sizeof("Velko Radius");
  EXPECT_TRUE(std::equal(radius.begin() + radiusNameEnd, radius.begin() + NameOffset + NameCapacity,
                         angle.begin() + radiusNameEnd));
}

// One character more than fits beside the terminator; substr(1) drops one and gives the longest
// name that is kept whole.
const std::string FortyCharacters(40, 'w');

INSTANTIATE_TEST_SUITE_P(Lengths, LocalizedAngleName,
                         ::testing::Values(NameCase{"Empty", "", ""}, NameCase{"Short", "Winkel", "Winkel"},
                                           NameCase{"FillsTheField", FortyCharacters.substr(1),
                                                    FortyCharacters.substr(1)},
                                           NameCase{"OneTooLong", FortyCharacters, FortyCharacters.substr(1)},
                                           NameCase{"FarTooLong", std::string(300, 'x') + "tail", std::string(39, 'x')},
                                           NameCase{"NullFromTheHost", std::nullopt, ""}),
                         CaseName());

}  // namespace
}  // namespace velko::shell_test
