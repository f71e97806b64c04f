// Indexes into the effect's localized string table, as GetString takes them;
// the texts and their count are in resources/strings.h.
#pragma once

#include <cstdint>

namespace velko {

inline constexpr int32_t StrAbout = 0;
inline constexpr int32_t StrAngle = 1;
inline constexpr int32_t StrRadius = 2;
inline constexpr int32_t StrCenter = 3;
inline constexpr int32_t StrErrWeights = 4;
inline constexpr int32_t StrErrAntiAlias = 5;

}  // namespace velko
