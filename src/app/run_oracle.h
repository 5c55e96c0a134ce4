// The oracle's one pass from greeting to exit.
#pragma once

#include <string_view>

namespace omenix {

/// What the oracle says besides its answer: the two greeting lines and the exit prompt.
inline constexpr std::u16string_view kWelcomeText = u"Welcome,";
inline constexpr std::u16string_view kAskText = u"Ask your question...Press Enter for my answer";
inline constexpr std::u16string_view kExitPromptText = u"Enter to exit.";

/// Greets, reads the question, thinks aloud in dots, answers and waits for Enter. Never
/// returns: the process ends with status 0, or earlier at a failed stream check.
[[noreturn]] void RunOracle();

}  // namespace omenix
