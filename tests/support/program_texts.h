// The program's own texts, as the bytes it writes: tests compare against these rather
// than spell the greeting and the prompt out again.
#pragma once

#include <string>
#include <string_view>

#include "app/run_oracle.h"

namespace omenix::texts {

/// `text`, plain ASCII as every text of the program is, as bytes.
inline std::string Bytes(std::u16string_view text) {
  return std::string(text.begin(), text.end());
}

inline const std::string kWelcome = Bytes(kWelcomeText);
inline const std::string kAsk = Bytes(kAskText);
inline const std::string kExitPrompt = Bytes(kExitPromptText);

/// The two greeting lines as they leave the program.
inline const std::string kGreeting = kWelcome + "\r\n" + kAsk + "\r\n";
/// From the end of the answer to the end of the run: the line break, the empty line and
/// the exit prompt.
inline const std::string kClosing = "\r\n\r\n" + kExitPrompt + "\r\n";

}  // namespace omenix::texts
