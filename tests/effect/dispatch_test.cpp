// The entry point: the one export of the module file, and the commands without
// a handler.
#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell_fixture.h"

namespace velko::shell_test {
namespace {

TEST(ModuleFile, LoadsWithEveryReferenceBoundAndFindsTheEntryPoint) {
  // RTLD_NOW resolves function references during dlopen, so an unresolved one fails here and not
  // at its first call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
  void* library = dlopen(VELKO_DEFAULT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, EffectMainName), nullptr);
  EXPECT_EQ(dlclose(library), 0);
}

// These are 23 codes: 2, 5 to 10, 12 to 22, 25, and four about the sign bit and the top of the
// range. A command that gains a handler must leave this list.
std::vector<uint32_t> CommandsWithoutHandler() {
  std::vector<uint32_t> codes = {2};
  for (uint32_t code = 5; code <= 10; ++code) codes.push_back(code);
  for (uint32_t code = 12; code <= 22; ++code) codes.push_back(code);
  codes.insert(codes.end(), {25, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xffffffffu});
  return codes;
}

class CommandWithoutHandler : public ShellTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CommandWithoutHandler, ReturnsZeroAndTouchesNothing) {
  SetUpGlobals();
  // Every pointer argument addresses bytes that must stay as they are.
  std::array<std::byte, 512> params{}, output{}, extra{};
  // The three fills differ, so bytes copied from one block to another would show as well as bytes
  // overwritten.
  params.fill(std::byte{0x5a});
  output.fill(std::byte{0x6b});
  extra.fill(std::byte{0x7c});
  const auto paramsBefore = params, outputBefore = output, extraBefore = extra;
  const auto callRecordBefore = BytesOf(host->callRecord());
  const auto replyBefore = BytesOf(host->reply());

  EXPECT_EQ(host->Call(GetParam(), reinterpret_cast<ParamList>(params.data()),
                       reinterpret_cast<EffectWorld*>(output.data()), extra.data()),
            ErrNone);

  EXPECT_EQ(BytesOf(host->callRecord()), callRecordBefore);
  EXPECT_EQ(BytesOf(host->reply()), replyBefore);
  EXPECT_EQ(params, paramsBefore);
  EXPECT_EQ(output, outputBefore);
  EXPECT_EQ(extra, extraBefore);
  EXPECT_TRUE(host->callLog().empty());
  EXPECT_TRUE(host->ledgers().problems.empty()) << host->LedgerReport();
}

// Test names may hold only letters, digits and underscores, so the code is printed in decimal:
// 0xffffffff becomes Code4294967295.
INSTANTIATE_TEST_SUITE_P(UnknownCodes, CommandWithoutHandler, ::testing::ValuesIn(CommandsWithoutHandler()),
                         [](const auto& testInfo) { return "Code" + std::to_string(testInfo.param); });

}  // namespace
}  // namespace velko::shell_test
