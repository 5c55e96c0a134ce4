// The console window the program runs in: its shape, its title and the colour of text.
// None of the shaping calls is checked; a console that refuses one keeps that property as
// it was.
//
// A console of the program's own (started from Explorer or a shortcut) is shaped as it
// is and left so: it closes with the program. A console shared with a shell is the
// user's, with their scroll-back in it: the run gets a screen buffer of its own there,
// and everything is given back to the shell at the end.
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
/// boxes, titled "Omenix". In a console shared with a shell this happens in a screen
/// buffer of the program's own, made the active one and standard output; where there can
/// be none, the shell's window is left as it is and only the colours change.
void PrepareConsoleWindow();

/// Sets the colour attribute of everything written to standard output after it, and of
/// the console's echo of typed input.
void SetTextAttribute(std::uint16_t attribute);

/// Gives a shared console back to the shell: its own screen buffer active and standard
/// output again, its title, its window style and its text colour. Every way out of the
/// program runs it; it does nothing in a console of the program's own, and nothing the
/// second time.
void GiveConsoleBack();

}  // namespace omenix
