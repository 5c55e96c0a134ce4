#include "oracle/answers.h"

#include "platform/platform.h"

namespace omenix {

// Some entries differ by a single character ("Ask again later" with and without its full
// stop, "point"/"points"). They are separate entries on purpose: each is drawn as often as
// any other.
const std::array<std::u16string_view, kAnswerCount> AnswerTable = {
    u"It is certain",
    u"It is decidedly so",
    u"Without a doubt",
    u"Yes, definitely",
    u"You may rely on it",
    u"As I see it, Yes",
    u"Are you kidding me?",
    u"Absolutely NO WAY",
    u"Yes in due time",
    u"Outlook good",
    u"Ask again later.",
    u"Signs point to yes",
    u"Yes",
    u"My sources say no",
    u"Definitely Not",
    u"Signs points to yes",
    u"Very doubtful",
    u"Concentrate and ask again",
    u"Most likely",
    u"Reply hazy, try again",
    u"Id rather not say",
    u"You can count on it",
    u"You wanna bet?",
    u"Well I would say No",
    u"The answer is unclear",
    u"Ask again later",
    u"Better not tell you now",
    u"Cannot predict now",
    u"Outlook not so good",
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
