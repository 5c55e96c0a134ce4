// The oracle's one pass from greeting to exit.
#pragma once

namespace omenix {

/// Greets, reads the question, thinks aloud in dots, answers and waits for Enter. Never
/// returns: the process ends with status 0, or earlier at a failed stream check.
[[noreturn]] void RunOracle();

}  // namespace omenix
