// The handle registry: exact-size blocks reachable at once, and every misuse
// (double disposal, unknown or null handles, leaks, handles left locked)
// reported as a problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "sim/host/handles.h"
#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

// Looks for a part of a problem text, so a case may give just the fixed beginning and leave out
// details such as the block size.
bool HasProblem(const sim::Host& host, const std::string& part) {
  for (const std::string& problem : host.ledgers().problems) {
    if (problem.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ProbeHostTest, HandleBlocksAreZeroedReachableAtOnceAndGivenBack) {
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    const UtilityCallbacks& u = *in->utilities;
    HostHandle handle = u.NewHandle(24);
    EXPECT_NE(handle, nullptr);
    // A handle points to the pointer to its block, so one dereference reaches the bytes; no
    // LockHandle call is needed first.
    auto* bytes = static_cast<unsigned char*>(*handle);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(bytes[i], 0) << i;
    std::memset(bytes, 0xab, 24);  // usable before any lock
    EXPECT_EQ(host.ledgers().liveHandles, 1u);
    EXPECT_EQ(u.LockHandle(handle), 0);
    EXPECT_EQ(host.ledgers().lockedHandles, 1u);
    EXPECT_EQ(u.UnlockHandle(handle), 0);
    EXPECT_EQ(u.UnlockHandle(handle), 0);  // unlocking an unlocked handle is part of the protocol
    EXPECT_EQ(u.DisposeHandle(handle), 0);
    // The second handle shows that an unlock without any earlier lock also returns 0 and is not
    // reported as misuse.
    HostHandle neverLocked = u.NewHandle(8);
    EXPECT_EQ(u.UnlockHandle(neverLocked), 0);
    EXPECT_EQ(u.DisposeHandle(neverLocked), 0);
    return 0;
  });
  const sim::Ledgers ledgers = host.ledgers();
  EXPECT_EQ(ledgers.liveHandles, 0u);
  // Both totals keep growing over the life of the host, while liveHandles is what remains: 2
  // allocated less 2 disposed gives 0.
  EXPECT_EQ(ledgers.handlesAllocated, 2u);
  EXPECT_EQ(ledgers.handlesDisposed, 2u);
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

struct Misuse {
  const char* name;
  // Makes the faulty call last and returns its code; calls that only prepare the misuse have their
  // results dropped.
  std::function<int32_t(const UtilityCallbacks&)> act;
  const char* problem;
};

class HandleMisuse : public ProbeHostTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(HandleMisuse, IsRefusedAndReported) {
  int32_t code = 0;
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    code = GetParam().act(*in->utilities);
    return 0;
  });
  EXPECT_EQ(code, ErrBadHostCall);
  EXPECT_TRUE(HasProblem(host, GetParam().problem)) << host.LedgerReport();
  // The host is unbalanced even where no handle stays live, as after a double disposal, so a
  // recorded problem alone is enough to upset the balance.
  EXPECT_FALSE(host.Balanced());
}

// Its address has the type of a handle but never came from NewHandle, which makes it an unknown
// handle for the registry.
void* gNotAHandleBlock = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Misuses, HandleMisuse,
    ::testing::Values(Misuse{"DoubleDisposal",
                             [](const UtilityCallbacks& u) {
                               HostHandle handle = u.NewHandle(16);
                               u.DisposeHandle(handle);
                               // The expected report names 16 bytes, so the registry has to
                               // remember a block's size after its disposal.
                               return u.DisposeHandle(handle);
                             },
                             "DisposeHandle of a disposed handle (16 bytes)"},
                      Misuse{"LockAfterDisposal",
                             [](const UtilityCallbacks& u) {
                               HostHandle handle = u.NewHandle(4);
                               u.DisposeHandle(handle);
                               return u.LockHandle(handle);
                             },
                             "LockHandle of a disposed handle"},
                      Misuse{"UnknownHandle",
                             [](const UtilityCallbacks& u) { return u.DisposeHandle(&gNotAHandleBlock); },
                             "DisposeHandle of an unknown handle"},
                      Misuse{"NullHandle", [](const UtilityCallbacks& u) { return u.UnlockHandle(nullptr); },
                             "UnlockHandle of a null handle"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ProbeHostTest, HandlesLeftAfterACommandAreReportedOnce) {
  HostHandle leaked = nullptr;
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    leaked = in->utilities->NewHandle(40);
    // The lock is left in place as well, so this one handle must give two reports, one for the
    // block and one for the lock.
    in->utilities->LockHandle(leaked);
    return 0;
  });
  // An empty second command: the same handle is still live when it ends, and must not be reported
  // again.
  Inside([](HostCallRecord*, EffectReplyRecord*) { return 0; });
  const auto problems = host.ledgers().problems;
  // Compares whole texts and counts them, where HasProblem would be satisfied by one match and
  // could not see a duplicate.
  EXPECT_EQ(
      std::count_if(problems.begin(), problems.end(),
                    [](const std::string& p) { return p == "command 1000 left a handle of 40 bytes undisposed"; }),
      1)
      << host.LedgerReport();
  EXPECT_TRUE(HasProblem(host, "command 1000 left 1 handle(s) locked"));
  EXPECT_EQ(host.ledgers().liveHandles, 1u);  // the Host frees it when it goes
}

TEST_F(ProbeHostTest, NewHandleRefusesBlocksAboveTheLimit) {
  host.SetHandleSizeLimit(16);
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    // The limit is inclusive: with 16 set, 17 bytes are refused and 16 are granted.
    EXPECT_EQ(in->utilities->NewHandle(17), nullptr);
    HostHandle handle = in->utilities->NewHandle(16);
    EXPECT_NE(handle, nullptr);
    in->utilities->DisposeHandle(handle);
    return 0;
  });
  host.SetHandleSizeLimit(uint64_t{1} << 40);
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    // 2^63 bytes lie above even the raised limit of 2^40, so null is expected again. Such refusals
    // are ordinary answers and leave the host balanced.
    EXPECT_EQ(in->utilities->NewHandle(uint64_t{1} << 63), nullptr);
    return 0;
  });
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

#if defined(__SANITIZE_ADDRESS__)
#define VELKO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested #if because a preprocessor without __has_feature could
// not parse it in the same condition as defined().
#define VELKO_TEST_ASAN 1
#endif
#endif

#ifdef VELKO_TEST_ASAN
// The block has no slack: one byte past the requested size is already outside.
TEST(HandleRegistryDeathTest, AWritePastTheRequestedSizeIsCaught) {
  // In this style gtest starts the test binary anew for the child process instead of running the
  // statement straight after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Of 13 bytes the valid indexes are 0 to 12, so index 13 is the first outside. The volatile
  // access keeps the compiler from dropping a store that nothing reads, and the text is matched
  // against what the child prints to stderr.
  EXPECT_DEATH(
      {
        sim::Problems problems;
        sim::HandleRegistry registry(problems);
        HostHandle handle = registry.New(13);
        static_cast<volatile unsigned char*>(*handle)[13] = 1;
      },
      "heap-buffer-overflow");
}
#endif

}  // namespace
}  // namespace velko::test
