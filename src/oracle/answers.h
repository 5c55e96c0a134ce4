// The oracle's fixed repertoire of answers, and the draw that picks one from the clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace omenix {

inline constexpr std::uint32_t kAnswerCount = 29;

/// The answers in their fixed order; the draw selects by index.
extern const std::array<std::u16string_view, kAnswerCount> AnswerTable;

/// The generator's state: replaced by every reseed, advanced by every step.
extern std::uint32_t RandomSeed;

/// Sets RandomSeed from the clock: the low 32 bits of the performance counter, or the
/// tick count when the counter is not available.
void ReseedGenerator();

/// Advances RandomSeed one step and scales it to a value in 0 ... range - 1.
std::uint32_t NextIndex(std::uint32_t range);

/// Reseeds from the clock and returns a copy of one answer. The question plays no part.
std::u16string DrawAnswer();

}  // namespace omenix
