// String tables, named services and the weighting function as the module
// reaches them, with their ledgers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

// A descriptor laid out as the module's: name, count, entries, zero; 32-byte
// entries whose first word points at "key=default". The last entry has no text.
struct Entry {
  const char* text;
  uint64_t words[3];
};
// The entries cover the ways a text can split: a plain pair, a default that itself holds "=", a
// text without "=", and a null text whose other words are not all zero.
Entry gEntries[] = {
    {"$$$/T/0=First text", {}}, {"$$$/T/1=a=b", {}}, {"no key at all", {}}, {nullptr, {~0ull, ~0ull, 0}}};
struct Descriptor {
  const char* name;
  uint64_t count;
  Entry* entries;
  uint64_t zero;
} gDescriptor = {"FX", 4, gEntries, 0};
static_assert(sizeof(Entry) == 32 && sizeof(Descriptor) == 32);

class StringTableTest : public ProbeHostTest {
 protected:
  // Registers the table inside GlobalSetup, as a module does, and hands back the
  // host's reference.
  StringTableRef Register() {
    // RegisterStringTable takes the address of this variable: it goes in pointing at the
    // descriptor and comes back holding the host's reference, the value that later lookups must
    // use.
    StringTableRef reference = &gDescriptor;
    EXPECT_EQ(Inside([&](HostCallRecord* in,
                         EffectReplyRecord*) { return in->RegisterStringTable(&reference, StringTableId); },
                     CmdGlobalSetup),
              0);
    return reference;
  }
  std::string Get(StringTableRef reference, int32_t index) {
    // The marker keeps a null answer apart from an empty text. The text is copied while the
    // command still runs, so no pointer from the host leaves the lambda.
    std::string text = "<null>";
    Inside([&](HostCallRecord* in, EffectReplyRecord*) {
      const char* got = in->GetString(reference, index, 0, 0);
      if (got != nullptr) text = got;
      return 0;
    });
    return text;
  }
};

TEST_F(StringTableTest, GivesTheDefaultTextsThroughTheHostsOwnReference) {
  const StringTableRef reference = Register();
  EXPECT_NE(reference, &gDescriptor);
  EXPECT_EQ(Get(reference, 0), "First text");
  EXPECT_EQ(Get(reference, 1), "a=b");  // only the first "=" ends the key
  EXPECT_EQ(Get(reference, 2), "no key at all");
  EXPECT_EQ(Get(reference, 3), "<null>");  // the entry without text
  EXPECT_EQ(host.ledgers().registeredStringTables, 1u);
  // A null for the entry without text is an ordinary answer and, unlike an index outside the
  // table, is not reported as a problem.
  EXPECT_TRUE(host.ledgers().problems.empty()) << host.LedgerReport();
}

TEST_F(StringTableTest, LocalizedTextsReplaceDefaults) {
  // This reference is taken before the localized text is set, yet finds it: setting a text also
  // reaches tables registered earlier. Index 0 gets no localized text and keeps its default.
  const StringTableRef before = Register();
  host.SetLocalizedText(1, "Ein sehr langer lokalisierter Name des Winkels");
  EXPECT_EQ(Get(before, 1), "Ein sehr langer lokalisierter Name des Winkels");
  EXPECT_EQ(Get(Register(), 1), "Ein sehr langer lokalisierter Name des Winkels");
  EXPECT_EQ(Get(before, 0), "First text");
}

TEST_F(StringTableTest, BadReferencesAndIndexesAreRefusedAndReported) {
  const StringTableRef reference = Register();
  EXPECT_EQ(Get(&gDescriptor, 0), "<null>");  // the module's own descriptor, not the host's reference
  EXPECT_EQ(Get(reference, 4), "<null>");
  EXPECT_EQ(Get(reference, -1), "<null>");
  Inside(
      [&](HostCallRecord* in, EffectReplyRecord*) {
        // ReleaseStringTable takes the reference by address, so the lambda passes a copy of the
        // const one. After the release the copy still lets the host tell a released table from a
        // reference it never gave.
        StringTableRef held = reference;
        EXPECT_EQ(in->ReleaseStringTable(&held), 0);
        EXPECT_EQ(in->ReleaseStringTable(&held), ErrBadHostCall);
        in->GetString(held, 0, 0, 0);
        return 0;
      },
      CmdGlobalSetdown);
  // Get turns each refusal into "<null>", so the ledger is what tells the causes apart. The order
  // counts: three lookups, then the second release and the lookup after it.
  const std::vector<std::string> expected = {
      "GetString on a reference that RegisterStringTable did not give",
      "GetString of index 4 in a table of 4",
      "GetString of index -1 in a table of 4",
      "ReleaseStringTable on a released string table",
      "GetString on a released string table",
  };
  EXPECT_EQ(host.ledgers().problems, expected);
  EXPECT_EQ(host.ledgers().registeredStringTables, 0u);
}

TEST_F(ProbeHostTest, ServicesAreHandedOutByNameAndVersionAndMustBeReleased) {
  int32_t unknownCode = 0;
  // Starts out non-null, so that the null checked below must come from the failed AcquireService.
  const void* unknownTable = &unknownCode;
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    const ServiceBroker& broker = *in->serviceBroker;
    const void* world = nullptr;
    const void* sampling = nullptr;
    EXPECT_EQ(broker.AcquireService(WorldSuiteName, WorldSuiteVersion, &world), 0);
    EXPECT_EQ(broker.AcquireService(SamplingFloatSuiteName, SamplingFloatSuiteVersion, &sampling), 0);
    EXPECT_NE(static_cast<const WorldSuite2*>(world)->GetPixelFormat, nullptr);
    EXPECT_NE(static_cast<const SamplingFloatSuite1*>(sampling)->AreaSampleFloat, nullptr);
    unknownCode = broker.AcquireService(WorldSuiteName, 3, &unknownTable);
    broker.ReleaseService(WorldSuiteName, WorldSuiteVersion);
    broker.ReleaseService(SamplingFloatSuiteName, SamplingFloatSuiteVersion);
    return 0;
  });
  EXPECT_EQ(unknownCode, ErrMissingService);
  EXPECT_EQ(unknownTable, nullptr);
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();

  // This command misuses the broker on purpose: it keeps the iterate service and releases a world
  // service it does not hold. The release is reported at the call and the leftover when the
  // command ends, which fixes the order below.
  Inside([](HostCallRecord* in, EffectReplyRecord*) {
    const void* table = nullptr;
    in->serviceBroker->AcquireService(IterateFloatSuiteName, IterateFloatSuiteVersion, &table);
    in->serviceBroker->ReleaseService(WorldSuiteName, WorldSuiteVersion);
    return 0;
  });
  const std::vector<std::string> expected = {
      "ReleaseService of \"PF World Suite\" version 2 that is not held",
      "command 1000 left \"PF iterateFloat Suite\" version 1 acquired 1 time(s) more than released",
  };
  EXPECT_EQ(host.ledgers().problems, expected);
}

TEST_F(ProbeHostTest, TheBrokerCanBeAbsent) {
  host.SetServiceBroker(false);
  EXPECT_EQ(Inside([](HostCallRecord* in, EffectReplyRecord*) { return in->serviceBroker == nullptr ? 0 : 1; }), 0);
}

// Ignores its argument, so 0.5 instead of 1 at zero shows that the substitute answered.
double Half(double) { return 0.5; }

TEST_F(ProbeHostTest, TheWeightingFunctionIsABellThatStaysFinite) {
  // Kept outside the lambdas because two later commands call through the same pointer without
  // fetching it again.
  WeightFunction weight = nullptr;
  int32_t otherCode = 0;
  auto fetch = [&](HostCallRecord* in, EffectReplyRecord*) {
    HostFunction function = nullptr;
    const int32_t code = in->utilities->GetCallbackAddress(in->effectRef, 1, 0, CallbackIdWeight, &function);
    weight = reinterpret_cast<WeightFunction>(function);
    HostFunction other = nullptr;
    otherCode = in->utilities->GetCallbackAddress(in->effectRef, 1, 0, -4, &other);
    return code;
  };
  ASSERT_EQ(Inside(fetch), 0);
  EXPECT_EQ(otherCode, ErrBadHostCall);
  ASSERT_NE(weight, nullptr);
  // The module calls it during its commands; so do these checks.
  Inside([&](HostCallRecord*, EffectReplyRecord*) {
    EXPECT_EQ(weight(0), 1.0);
    EXPECT_LT(weight(1), 0.02);
    EXPECT_GT(weight(0.5), weight(0.75));
    EXPECT_EQ(weight(-0.5), weight(0.5));
    constexpr double inf = std::numeric_limits<double>::infinity();
    // 1e300 is finite but its square overflows to infinity, so a formula that squares x first has
    // to cope with it as with the infinities.
    for (double x : {std::nan(""), inf, -inf, 1e300}) {
      EXPECT_TRUE(std::isfinite(weight(x))) << x;
      EXPECT_GE(weight(x), 0.0) << x;
    }
    return 0;
  });
  // Six calls come from the four checks before the loop (1 + 1 + 2 + 2) and eight from the loop,
  // two for each of its four inputs.
  EXPECT_EQ(host.callCount(sim::Op::WeightFunction), 14u);
  host.SetWeightFunction(&Half);
  double substituted = 0;
  Inside([&](HostCallRecord*, EffectReplyRecord*) {
    substituted = weight(0);  // the pointer handed out earlier now reaches the substitute
    return 0;
  });
  EXPECT_EQ(substituted, 0.5);
}

}  // namespace
}  // namespace velko::test
