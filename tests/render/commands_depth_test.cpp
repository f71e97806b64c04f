// The render commands' depth switch: a depth that is none of 8, 16 and 32
// renders nothing and answers ErrBadHostCall, whatever the host left in the
// records (here none of its tables: a render that ran would crash on them).
#include <gtest/gtest.h>

#include <cstring>

#include "host/codes.h"
#include "render/commands.h"

namespace velko {
namespace {

TEST(RenderAtDepth, RefusesEveryDepthButTheThree) {
  for (const int32_t depth : {0, 1, 7, 9, 15, 24, 31, 33, 64, -8}) {
    SCOPED_TRACE(depth);
    HostCallRecord in{};
    EffectReplyRecord out{};
    EffectWorld input{};
    EffectWorld output{};
    EXPECT_EQ(RenderAtDepth(depth, &in, &out, &input, &output), ErrBadHostCall);
    const EffectReplyRecord untouched{};
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << "the reply was written";
  }
}

}  // namespace
}  // namespace velko
