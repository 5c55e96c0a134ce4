#include "oracle/answers.h"

#include "platform/platform.h"

namespace omenix {

// The texts come from answers.txt beside this file, one a line, turned into string
// literals when the build is configured.
const std::array<std::u16string_view, kAnswerCount> AnswerTable = {
#include "answer_table.inc"
};

std::uint32_t RandomSeed = 0;

namespace {
constexpr std::uint32_t kSeedMultiplier = 134775813;  // 0x08088405
}  // namespace

void ReseedGenerator() {
  std::int64_t counter = 0;
  if (os::QueryPerformanceCounter(&counter)) {
    RandomSeed = static_cast<std::uint32_t>(counter);  // only the low 32 bits count
  } else {
    RandomSeed = os::GetTickCount();
  }
}

std::uint32_t NextIndex(std::uint32_t range) {
  RandomSeed = RandomSeed * kSeedMultiplier + 1;  // wraps modulo 2^32
  // Scale rather than take a remainder: the upper half of the 64-bit product.
  return static_cast<std::uint32_t>((std::uint64_t{RandomSeed} * range) >> 32);
}

std::u16string DrawAnswer() {
  ReseedGenerator();
  return std::u16string(AnswerTable[NextIndex(kAnswerCount)]);
}

}  // namespace omenix
