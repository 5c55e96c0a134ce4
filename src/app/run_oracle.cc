#include "app/run_oracle.h"

#include <cstdint>
#include <new>
#include <string>

#include "console/console_stream.h"
#include "console/console_window.h"
#include "oracle/answers.h"
#include "platform/platform.h"

namespace omenix {

namespace {

/// A pause: its length, and when it ends, counted from the moment the question was read.
struct Pause {
  std::uint32_t length_ms;
  std::uint32_t ends_ms;
};
constexpr Pause kBeforeSecondDot{100, 100};
constexpr Pause kBeforeThirdDot{300, 400};
constexpr Pause kBeforeFourthDot{400, 800};
constexpr Pause kBeforeAnswer{500, 1300};

/// When the question was read, on the performance counter, and the counter's rate.
struct ClockMark {
  bool usable = false;
  std::int64_t count = 0;
  std::int64_t frequency = 0;
};

ClockMark ReadClock() {
  ClockMark mark;
  mark.usable = os::QueryPerformanceFrequency(&mark.frequency) && mark.frequency > 0 &&
                os::QueryPerformanceCounter(&mark.count);
  return mark;
}

/// Sleeps until the pause ends. Each pause runs to a deadline rather than for a fixed
/// time, so the time spent writing the dots never adds up, and a pause whose moment has
/// passed (the program was stopped meanwhile) does not wait at all.
void PauseUntil(const ClockMark& start, const Pause& pause) {
  if (!start.usable) {
    os::Sleep(pause.length_ms);  // no clock to measure by: at least no dot comes early
    return;
  }
  // Split so that no counter rate can overflow the product.
  const std::int64_t counts = start.frequency / 1000 * pause.ends_ms +
                              start.frequency % 1000 * pause.ends_ms / 1000;
  os::SleepUntilCounter(start.count + counts);
}

}  // namespace

void RunOracle() {
  PrepareConsoleWindow();
  WriteLine(kWelcomeText);
  CheckIo();
  WriteLine(kAskText);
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
  PauseUntil(asked, kBeforeSecondDot);
  WriteText(u".");
  CheckIo();
  PauseUntil(asked, kBeforeThirdDot);
  WriteText(u".");
  CheckIo();
  PauseUntil(asked, kBeforeFourthDot);
  WriteText(u". ");
  CheckIo();
  PauseUntil(asked, kBeforeAnswer);

  {
    std::u16string answer;
    try {
      answer = DrawAnswer();
    } catch (const std::bad_alloc&) {
      // Stored like any failed step: the check below stops with the report.
      PendingIoError = os::NotEnoughMemoryError();
    }
    WriteText(answer);
    CheckIo();
  }
  WriteLine();  // ends the answer line
  CheckIo();
  WriteLine();  // and leaves one empty line
  CheckIo();

  SetTextAttribute(kExitPromptColour);
  WriteLine(kExitPromptText);
  CheckIo();
  SkipLine();
  CheckIo();
  EndProgram();
}

}  // namespace omenix
