#include "console/console_window.h"

#include "platform/platform.h"

namespace omenix {

namespace {
/// The window rectangle is in absolute buffer coordinates. Any non-zero BOOL is true; this
/// one has all bits set.
constexpr os::BOOL kAbsoluteCoordinates = -1;
}  // namespace

// The handles are fetched anew for every call, and no result is looked at: a console that
// refuses a size, or output that is no console at all, simply keeps what it had.

void PrepareConsoleWindow() {
  // A fixed small window: it cannot be minimised or maximised, only closed.
  os::LONG style = os::GetWindowLongW(os::GetConsoleWindow(), os::GWL_STYLE);
  style &= ~os::WS_MINIMIZEBOX;
  style &= ~os::WS_MAXIMIZEBOX;
  os::SetWindowLongW(os::GetConsoleWindow(), os::GWL_STYLE, style);

  // The window first: a buffer may not shrink below the window that shows it.
  const os::SMALL_RECT window{0, 0, kWindowColumns - 1, kWindowRows - 1};
  os::SetConsoleWindowInfo(os::GetStdHandle(os::STD_OUTPUT_HANDLE), kAbsoluteCoordinates,
                           &window);
  os::SetConsoleScreenBufferSize(os::GetStdHandle(os::STD_OUTPUT_HANDLE),
                                 os::COORD{kWindowColumns, kWindowRows});
  os::SetConsoleTitleW(u"Omenix");
}

void SetTextAttribute(std::uint16_t attribute) {
  os::SetConsoleTextAttribute(os::GetStdHandle(os::STD_OUTPUT_HANDLE), attribute);
}

}  // namespace omenix
