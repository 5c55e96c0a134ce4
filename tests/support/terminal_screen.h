// What a terminal shows, for tests on every system: a screen that takes in bytes as a
// terminal does (text, line ends, cursor moves, erasing, colours, titles and size
// requests) and keeps every row it has shown, scroll-back included, each character with
// the colours it was drawn in. Beside it, the colour schemes a screen may be shown in and
// the contrast of text drawn in given colours under one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contrast.h"

namespace omenix::testing_terminal {

// --- Colours ---------------------------------------------------------------------------

/// Colours as a terminal holds them: -1 is the terminal's own, 0-15 the palette, 16-255
/// the 256-colour cube and grey ramp.
struct Colours {
  int foreground = -1;
  int background = -1;
  bool bold = false;
  bool operator==(const Colours&) const = default;
};

inline void PrintTo(const Colours& colours, std::ostream* out) {
  *out << "foreground " << colours.foreground << ", background " << colours.background
       << (colours.bold ? ", bold" : "");
}

/// A colour scheme: the terminal's own foreground and background and its 16 colours.
struct Palette {
  std::uint32_t foreground;
  std::uint32_t background;
  std::array<std::uint32_t, 16> colours;
};

/// xterm's standard 16 colours.
inline constexpr std::array<std::uint32_t, 16> kXtermColours = {
    0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
    0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff};
/// Black text on white, and the X11 colour "grey" (#bebebe) on black.
inline constexpr Palette kLightTheme{0x000000, 0xffffff, kXtermColours};
inline constexpr Palette kDarkTheme{0xbebebe, 0x000000, kXtermColours};

/// Colour `index` of a 256-colour terminal: the palette's 16, then the 6x6x6 cube and the
/// grey ramp, which themes leave as they are.
inline std::uint32_t ColourOf(int index, const Palette& palette) {
  if (index < 16) return palette.colours[static_cast<std::size_t>(index)];
  if (index >= 232) {
    const std::uint32_t grey = 8 + 10 * static_cast<std::uint32_t>(index - 232);
    return grey << 16 | grey << 8 | grey;
  }
  const int cube = index - 16;
  const auto level = [](int step) -> std::uint32_t { return step == 0 ? 0 : 55 + 40 * step; };
  return level(cube / 36) << 16 | level(cube / 6 % 6) << 8 | level(cube % 6);
}

/// The contrast of text drawn in `colours` under `palette`. As xterm does by default,
/// bold brightens colours 0-7 and leaves the terminal's own foreground as it is.
inline double ContrastOf(const Colours& colours, const Palette& palette) {
  int index = colours.foreground;
  if (colours.bold && index >= 0 && index < 8) index += 8;
  const std::uint32_t text = index < 0 ? palette.foreground : ColourOf(index, palette);
  const std::uint32_t ground =
      colours.background < 0 ? palette.background : ColourOf(colours.background, palette);
  return ContrastRatio(text, ground);
}

// --- The screen --------------------------------------------------------------------------

/// A terminal's screen of `rows` by `columns`, as an xterm-like terminal draws it: text
/// wraps at the right margin and scrolls off the top into the scroll-back; CR, LF, BS and
/// tab; cursor moves, erasing, colours (SGR), titles (OSC 0 and 2, and the title stack of
/// CSI 22 and 23 t) and size requests (CSI 8 t, granted at once). Other sequences are read
/// whole and noted as unknown; APC strings (ESC _ ... ESC \) are passed over, as terminals
/// that know none do.
class TerminalScreen {
 public:
  explicit TerminalScreen(int rows = 24, int columns = 80, std::string title = "")
      : rows_(rows), columns_(columns), title_(std::move(title)) {}

  /// Takes in bytes as the terminal receives them.
  void Feed(std::string_view bytes) {
    for (const char c : bytes) Take(static_cast<unsigned char>(c));
    changed_ = true;
  }

  /// Every row shown so far, the scroll-back first, each ended by '\n' but for a row that
  /// ran on past the right margin. A row holds its text without the blanks at its end,
  /// except the cursor's row, whose text goes up to the cursor: a prompt "$ " keeps its
  /// space while the cursor stands after it.
  const std::string& Text() const {
    Lay();
    return text_;
  }
  bool Shows(std::string_view text) const { return Text().find(text) != std::string::npos; }

  /// The colours `text` was drawn in, at its first place in Text(); nothing when it is
  /// not there or when its visible characters were drawn in different colours.
  std::optional<Colours> ColoursOf(std::string_view text) const {
    const std::size_t at = Text().find(text);
    if (at == std::string::npos) return std::nullopt;
    std::optional<Colours> found;
    for (std::size_t i = at; i < at + text.size(); ++i) {
      if (text_[i] == ' ' || text_[i] == '\n') continue;
      if (found && !(*found == text_colours_[i])) return std::nullopt;
      found = text_colours_[i];
    }
    return found;
  }

  /// Row `row` of the screen, from 0 at the top, as Text() holds it.
  std::string Row(int row) const {
    std::string text;
    AppendRow(top_ + row, text, nullptr);
    return text;
  }
  /// The colours of the character at `row` and `column` of the screen; the terminal's own
  /// where nothing was drawn.
  Colours ColoursAt(int row, int column) const {
    const std::size_t line = static_cast<std::size_t>(top_ + row);
    if (line >= lines_.size() || column >= static_cast<int>(lines_[line].cells.size())) {
      return Colours{};
    }
    return lines_[line].cells[static_cast<std::size_t>(column)].colours;
  }

  /// Makes the screen `rows` by `columns`, as a size request does or the user dragging the
  /// window's edge. Rows that no longer fit above the cursor go into the scroll-back; rows
  /// already drawn keep their text.
  void Resize(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
    if (row_ >= rows_) {
      top_ += row_ - rows_ + 1;
      row_ = rows_ - 1;
    }
    column_ = std::min(column_, columns_);
    changed_ = true;
  }

  /// The colours the next character would be drawn in.
  const Colours& Current() const { return current_; }
  const std::string& Title() const { return title_; }
  std::size_t TitleStackDepth() const { return title_stack_.size(); }
  /// Every title set, in order.
  const std::vector<std::string>& Titles() const { return titles_; }
  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  /// Every control sequence received, in order, spelled "CSI 1;39;49m", "OSC 2;title" or
  /// "ESC =".
  const std::vector<std::string>& Sequences() const { return sequences_; }
  /// The sequences this screen does not follow, and SGR numbers it does not know.
  const std::vector<std::string>& Unknown() const { return unknown_; }

 private:
  struct Cell {
    std::string character = " ";  ///< one character, in the bytes it came in
    Colours colours;
  };
  struct Line {
    std::vector<Cell> cells;
    bool runs_on = false;  ///< filled to the right margin, and the text went on below
  };
  enum class State { kText, kEscape, kEscapeMore, kCsi, kOsc, kOscEscape, kApc, kApcEscape };

  void Take(unsigned char c) {
    switch (state_) {
      case State::kText:
        TakeText(c);
        return;
      case State::kEscape:
        sequence_.clear();
        if (c == '[') {
          state_ = State::kCsi;
        } else if (c == ']') {
          state_ = State::kOsc;
        } else if (c == '_') {
          state_ = State::kApc;
        } else if (c >= 0x20 && c <= 0x2F) {  // an intermediate: ESC ( B and the like
          sequence_ += static_cast<char>(c);
          state_ = State::kEscapeMore;
        } else {
          Note("ESC " + std::string(1, static_cast<char>(c)), false);
          state_ = State::kText;
        }
        return;
      case State::kEscapeMore:
        sequence_ += static_cast<char>(c);
        if (c < 0x20 || c > 0x2F) {
          // Choosing US ASCII as the character set changes nothing here.
          Note("ESC " + sequence_, sequence_ == "(B");
          state_ = State::kText;
        }
        return;
      case State::kCsi:
        if (c >= 0x40 && c <= 0x7E) {
          Csi(static_cast<char>(c));
          state_ = State::kText;
        } else {
          sequence_ += static_cast<char>(c);
        }
        return;
      case State::kOsc:
        if (c == 0x07) {
          Osc();
        } else if (c == 0x1B) {
          state_ = State::kOscEscape;
        } else {
          sequence_ += static_cast<char>(c);
        }
        return;
      case State::kOscEscape:  // the backslash of ESC backslash
        Osc();
        return;
      case State::kApc:
        if (c == 0x1B) state_ = State::kApcEscape;
        return;
      case State::kApcEscape:
        state_ = c == '\\' ? State::kText : State::kApc;
        return;
    }
  }

  void TakeText(unsigned char c) {
    if (c == 0x1B) {
      state_ = State::kEscape;
    } else if (c == '\r') {
      column_ = 0;
    } else if (c == '\n' || c == '\v' || c == '\f') {
      LineFeed();
    } else if (c == '\b') {
      // From the right margin, where the next character would wrap, BS goes back from
      // the last column.
      column_ = std::max(std::min(column_, columns_ - 1) - 1, 0);
    } else if (c == '\t') {
      column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1);
    } else if ((c & 0xC0) == 0x80) {
      // The rest of a character of several UTF-8 bytes goes into its first byte's cell.
      if (last_line_ >= 0) {
        lines_[static_cast<std::size_t>(last_line_)].cells[last_column_].character +=
            static_cast<char>(c);
      }
    } else if (c >= 0x20 && c != 0x7F) {
      Put(static_cast<char>(c));
    }
  }

  /// The line at `row` of the screen, made if the screen has not reached it yet.
  Line& LineAt(int row) {
    const std::size_t line = static_cast<std::size_t>(top_ + row);
    if (lines_.size() <= line) lines_.resize(line + 1);
    return lines_[line];
  }

  void Put(char character) {
    if (column_ >= columns_) {  // a row that was filled wraps at the next character
      LineAt(row_).runs_on = true;
      column_ = 0;
      LineFeed();
    }
    std::vector<Cell>& cells = LineAt(row_).cells;
    last_line_ = top_ + row_;
    last_column_ = static_cast<std::size_t>(column_);
    if (cells.size() <= last_column_) cells.resize(last_column_ + 1);
    cells[last_column_] = Cell{std::string(1, character), current_};
    ++column_;
  }

  void LineFeed() {
    last_line_ = -1;
    if (row_ + 1 < rows_) {
      ++row_;
    } else {
      ++top_;  // the top row goes into the scroll-back
    }
    LineAt(row_);
  }

  /// Blanks columns `from` to `to` (not included) of `row`; to the end of the row, they
  /// are gone.
  void Erase(int row, int from, int to) {
    last_line_ = -1;
    Line& line = LineAt(row);
    const int size = static_cast<int>(line.cells.size());
    if (to >= columns_) {
      line.cells.resize(static_cast<std::size_t>(std::min(from, size)));
      line.runs_on = false;
      return;
    }
    for (int column = from; column < to && column < size; ++column) {
      line.cells[static_cast<std::size_t>(column)] = Cell{" ", current_};
    }
  }

  /// The numbers of a CSI sequence, split at ';'; an empty one is 0.
  std::vector<int> Numbers() const {
    std::vector<int> numbers{0};
    for (const char c : sequence_) {
      if (c == ';') {
        numbers.push_back(0);
      } else if (c >= '0' && c <= '9') {
        numbers.back() = numbers.back() * 10 + (c - '0');
      }
    }
    return numbers;
  }

  void Csi(char final) {
    const std::string spelled = "CSI " + sequence_ + final;
    // Private modes (a shell's line editor sends some, a pseudo-console hides the
    // cursor) are not followed.
    if (!sequence_.empty() && (sequence_[0] < '0' || sequence_[0] > ';')) {
      Note(spelled, false);
      return;
    }
    const std::vector<int> p = Numbers();
    const int count = std::max(p[0], 1);
    bool known = true;
    switch (final) {
      case 'H':
      case 'f':
        row_ = std::clamp(p[0], 1, rows_) - 1;
        column_ = std::clamp(p.size() > 1 ? p[1] : 1, 1, columns_) - 1;
        break;
      case 'A': row_ = std::max(row_ - count, 0); break;
      case 'B': row_ = std::min(row_ + count, rows_ - 1); break;
      case 'C': column_ = std::min(column_ + count, columns_ - 1); break;
      case 'D': column_ = std::max(std::min(column_, columns_ - 1) - count, 0); break;
      case 'G': column_ = std::min(count, columns_) - 1; break;
      case 'd': row_ = std::min(count, rows_) - 1; break;
      case 'X': Erase(row_, column_, column_ + count); break;
      case 'K':  // 0: from the cursor on, 1: up to it, 2: all of the row
        if (p[0] == 0) Erase(row_, column_, columns_);
        if (p[0] == 1) Erase(row_, 0, column_ + 1);
        if (p[0] == 2) Erase(row_, 0, columns_);
        break;
      case 'J':  // 0: from the cursor on, 1: up to it, 2 and 3: all of the screen
        for (int row = 0; row < rows_; ++row) {
          if (p[0] >= 2 || (p[0] == 0 && row > row_) || (p[0] == 1 && row < row_)) {
            Erase(row, 0, columns_);
          }
        }
        if (p[0] == 0) Erase(row_, column_, columns_);
        if (p[0] == 1) Erase(row_, 0, column_ + 1);
        break;
      case 'm':
        Sgr(p);
        break;
      case 't':
        known = WindowOperation(p);
        break;
      default:
        known = false;
        break;
    }
    if (final != 'm') last_line_ = -1;
    Note(spelled, known);
  }

  /// Applies the numbers of one SGR sequence to the colours in force.
  void Sgr(const std::vector<int>& numbers) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const int n = numbers[i];
      if ((n == 38 || n == 48) && i + 2 < numbers.size() && numbers[i + 1] == 5) {
        // One of 256 colours: 38 or 48, 5, and its number.
        (n == 38 ? current_.foreground : current_.background) = numbers[i + 2];
        i += 2;
        continue;
      }
      if (n == 0) current_ = Colours{};
      else if (n == 1) current_.bold = true;
      else if (n == 22) current_.bold = false;
      else if (n >= 30 && n <= 37) current_.foreground = n - 30;
      else if (n == 39) current_.foreground = -1;
      else if (n >= 40 && n <= 47) current_.background = n - 40;
      else if (n == 49) current_.background = -1;
      else if (n >= 90 && n <= 97) current_.foreground = n - 90 + 8;
      else if (n >= 100 && n <= 107) current_.background = n - 100 + 8;
      else unknown_.push_back("SGR " + std::to_string(n));
    }
  }

  /// The window operations of CSI t: a size request, granted at once as a terminal that
  /// allows window operations does, and the title stack. Returns whether it knew it.
  bool WindowOperation(const std::vector<int>& p) {
    if (p[0] == 8 && p.size() == 3 && p[1] > 0 && p[2] > 0) {
      Resize(p[1], p[2]);
      return true;
    }
    if (p[0] == 22) {
      title_stack_.push_back(title_);
      return true;
    }
    if (p[0] == 23) {
      if (!title_stack_.empty()) {
        title_ = title_stack_.back();
        title_stack_.pop_back();
      }
      return true;
    }
    return false;
  }

  void Osc() {
    const bool title = sequence_.starts_with("0;") || sequence_.starts_with("2;");
    if (title) {
      title_ = sequence_.substr(2);
      titles_.push_back(title_);
    }
    Note("OSC " + sequence_, title);
    state_ = State::kText;
  }

  void Note(const std::string& spelled, bool known) {
    sequences_.push_back(spelled);
    if (!known) unknown_.push_back(spelled);
  }

  /// Appends line `line` as Text() holds it to `text`, and with `colours` the colours of
  /// each byte.
  void AppendRow(int line, std::string& text, std::vector<Colours>* colours) const {
    if (line < 0 || static_cast<std::size_t>(line) >= lines_.size()) return;
    const std::vector<Cell>& cells = lines_[static_cast<std::size_t>(line)].cells;
    std::size_t end = cells.size();
    if (!lines_[static_cast<std::size_t>(line)].runs_on) {
      while (end > 0 && cells[end - 1].character == " ") --end;
    }
    if (line == top_ + row_) end = std::max(end, static_cast<std::size_t>(column_));
    for (std::size_t column = 0; column < end; ++column) {
      const Cell cell = column < cells.size() ? cells[column] : Cell{};
      text += cell.character;
      if (colours != nullptr) colours->insert(colours->end(), cell.character.size(), cell.colours);
    }
  }

  /// Lays out Text() and the colours of its bytes again, if anything came since.
  void Lay() const {
    if (!changed_) return;
    changed_ = false;
    text_.clear();
    text_colours_.clear();
    const int cursor = top_ + row_;
    const int last = std::max(cursor, static_cast<int>(lines_.size()) - 1);
    for (int line = 0; line <= last; ++line) {
      AppendRow(line, text_, &text_colours_);
      const bool runs_on = static_cast<std::size_t>(line) < lines_.size() &&
                           lines_[static_cast<std::size_t>(line)].runs_on;
      if (line < last && !runs_on) {
        text_ += '\n';
        text_colours_.emplace_back();
      }
    }
  }

  int rows_;
  int columns_;
  /// The scroll-back and the screen: the screen's top row is lines_[top_]. Lines are made
  /// when the cursor first comes to them.
  std::vector<Line> lines_;
  int top_ = 0;
  int row_ = 0;     ///< the cursor, on the screen
  int column_ = 0;  ///< columns_ where the next character wraps
  /// The cell of the last character put, where the bytes after a UTF-8 lead byte go;
  /// -1 when the cursor has moved since.
  int last_line_ = -1;
  std::size_t last_column_ = 0;
  Colours current_;
  std::string title_;
  std::vector<std::string> title_stack_;
  std::vector<std::string> titles_;
  std::vector<std::string> sequences_;
  std::vector<std::string> unknown_;

  State state_ = State::kText;
  std::string sequence_;

  mutable bool changed_ = true;
  mutable std::string text_;
  mutable std::vector<Colours> text_colours_;
};

}  // namespace omenix::testing_terminal
