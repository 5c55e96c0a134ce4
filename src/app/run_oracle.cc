#include "app/run_oracle.h"

#include <cstdint>
#include <string>

#include "console/console_stream.h"
#include "console/console_window.h"
#include "oracle/answers.h"
#include "platform/platform.h"

namespace omenix {

namespace {

// When each dot, and then the answer, is due, counted from the moment the question was
// read: pauses of 100, 300, 400 and 500 ms.
constexpr std::uint32_t kSecondDotMs = 100;
constexpr std::uint32_t kThirdDotMs = 400;
constexpr std::uint32_t kFourthDotMs = 800;
constexpr std::uint32_t kAnswerMs = 1300;

/// A reading of the performance counter, kept to time the pauses from.
struct ClockMark {
  std::int64_t count = 0;
  std::int64_t frequency = 1;
};

ClockMark ReadClock() {
  ClockMark mark;
  if (!os::QueryPerformanceFrequency(&mark.frequency) || mark.frequency <= 0 ||
      !os::QueryPerformanceCounter(&mark.count)) {
    mark = ClockMark{static_cast<std::int64_t>(os::GetTickCount()), 1000};
  }
  return mark;
}

/// Microseconds since `start`, or -1 when the two readings cannot be compared (the
/// counter went backwards, or one reading had to fall back on the tick count).
std::int64_t MicrosecondsSince(const ClockMark& start) {
  const ClockMark now = ReadClock();
  if (now.frequency != start.frequency || now.count < start.count) return -1;
  return (now.count - start.count) * 1'000'000 / start.frequency;
}

/// Sleeps until `deadline_ms` after `start`. Each pause runs to a deadline rather than for
/// a fixed time, so the time spent writing the dots never adds up.
void PauseUntil(const ClockMark& start, std::uint32_t deadline_ms) {
  const std::int64_t deadline_us = std::int64_t{deadline_ms} * 1000;
  const std::int64_t elapsed_us = MicrosecondsSince(start);
  if (elapsed_us < 0) {
    os::Sleep(deadline_ms);  // no usable clock: at least the dot never comes early
    return;
  }
  const std::int64_t remaining_us = deadline_us - elapsed_us;
  if (remaining_us >= 1000) os::Sleep(static_cast<os::DWORD>(remaining_us / 1000));
  // Sleep counts whole milliseconds. Rounding the remainder either way would carry a
  // fraction of a millisecond into every later dot, so it is waited out here, giving
  // the processor away meanwhile.
  for (std::int64_t now_us = MicrosecondsSince(start); now_us >= 0 && now_us < deadline_us;
       now_us = MicrosecondsSince(start)) {
    os::Sleep(0);
  }
}

}  // namespace

void RunOracle() {
  PrepareConsoleWindow();
  WriteLine(u"Welcome,");
  CheckIo();
  WriteLine(u"Ask your question...Press Enter for my answer");
  CheckIo();
  SetTextAttribute(kQuestionColour);

  // Only whether a question was typed matters: it decides the first dot, nothing else.
  std::u16string question;
  ReadLine(question);
  CheckIo();
  const ClockMark asked = ReadClock();

  if (!question.empty()) {
    WriteText(u".");
    CheckIo();
  }
  PauseUntil(asked, kSecondDotMs);
  WriteText(u".");
  CheckIo();
  PauseUntil(asked, kThirdDotMs);
  WriteText(u".");
  CheckIo();
  PauseUntil(asked, kFourthDotMs);
  WriteText(u". ");
  CheckIo();
  PauseUntil(asked, kAnswerMs);

  {
    const std::u16string answer = DrawAnswer();
    WriteText(answer);
    CheckIo();
  }
  WriteLine();  // ends the answer line
  CheckIo();
  WriteLine();  // and leaves one empty line
  CheckIo();

  SetTextAttribute(kExitPromptColour);
  WriteLine(u"Enter to exit.");
  CheckIo();
  SkipLine();
  CheckIo();
  EndProgram();
}

}  // namespace omenix
