#include "console/console_window.h"

namespace omenix {

void PrepareConsoleWindow() {}

void SetTextAttribute(std::uint16_t) {}

}  // namespace omenix
