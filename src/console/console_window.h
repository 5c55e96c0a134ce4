// The console window the program runs in: its shape, its title and the colour of text.
// None of these calls is checked; a console that refuses one keeps that property as it was.
#pragma once

#include <cstdint>

namespace omenix {

/// The visible window, and the screen buffer with it: no scroll-back.
inline constexpr std::int16_t kWindowColumns = 50;
inline constexpr std::int16_t kWindowRows = 8;

/// Bright white on black: the question, the dots and the answer.
inline constexpr std::uint16_t kQuestionColour = 15;
/// Dark grey on black: the exit prompt.
inline constexpr std::uint16_t kExitPromptColour = 8;

/// Once, before anything is written: a 50 by 8 window without minimise and maximise
/// boxes, titled "Omenix".
void PrepareConsoleWindow();

/// Sets the colour attribute of everything written to standard output after it, and of
/// the console's echo of typed input.
void SetTextAttribute(std::uint16_t attribute);

}  // namespace omenix
