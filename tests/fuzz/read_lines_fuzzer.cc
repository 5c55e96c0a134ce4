// Fuzzes the input stream's line rules. The fuzz input chooses the input bytes, how the
// reads cut them up and a sequence of ReadLine and SkipLine; the stream runs on the fake
// system, and every line it returns, every place it stops and every read it makes is
// compared with a model that works on the whole input at once.
//
// Layout of a fuzz input (the seed files in corpus/read_lines_fuzzer follow it):
//   byte 0       operation count k: byte % 32 + 1
//   k bytes      the operations: an even byte is ReadLine, an odd one SkipLine ('R', 'S')
//   1 byte       read-size count m: byte % 8 + 1
//   m bytes      read sizes, taken in turn until the input is cut up: 1..254 give
//                1 + (byte - 1) % 128 bytes; 0 is an empty read and 255 a broken pipe, both
//                an end of input with more input after it
//   the rest     the input bytes
// After the operations, lines are read until the model has nothing left, so the place the
// last operation stopped at is checked too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "console/console_stream.h"
#include "fake_platform.h"
#include "platform/platform.h"

namespace {

using omenix::fake::Fake;

/// In the model's input: an end of input that more input follows.
constexpr int kEndToken = -1;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "read_lines_fuzzer: %s\n", what);
  std::abort();
}

/// The line rules, on the whole input: the tokens, a position in them, and whether the end
/// of all input has been met (and so asked for) since it was last passed over.
class LineModel {
 public:
  explicit LineModel(std::vector<int> tokens) : tokens_(std::move(tokens)) {}

  std::string ReadLine() {
    std::string text;
    while (!AtEnd() && tokens_[next_] != '\n') {
      if (tokens_[next_] != '\r') text.push_back(static_cast<char>(tokens_[next_]));
      ++next_;
    }
    SkipLine();
    return text;
  }

  void SkipLine() {
    for (;;) {
      if (AtEnd()) {
        PassOverEnd();
        return;
      }
      if (tokens_[next_++] == '\n') return;
    }
  }

  bool Exhausted() const { return next_ == tokens_.size(); }
  /// How far into the tokens the model has looked: the stream must have read that far.
  std::size_t Reached() const { return reached_; }
  /// How often the end of all input was asked for anew.
  int EndAsks() const { return end_asks_; }

 private:
  bool AtEnd() {
    if (next_ == tokens_.size()) {
      if (!end_met_) ++end_asks_;
      end_met_ = true;
      return true;
    }
    if (next_ + 1 > reached_) reached_ = next_ + 1;
    return tokens_[next_] == kEndToken || tokens_[next_] == 0x1A;
  }

  // An end inside the input is passed by moving past it (the 0x1A byte or the empty read);
  // the end of all input stays where it is, but is asked for again next time.
  void PassOverEnd() {
    if (next_ < tokens_.size()) {
      ++next_;
    } else {
      end_met_ = false;
    }
  }

  std::vector<int> tokens_;
  std::size_t next_ = 0;
  std::size_t reached_ = 0;
  bool end_met_ = false;
  int end_asks_ = 0;
};

std::string Narrow(const std::u16string& text) {
  std::string bytes;
  for (const char16_t c : text) {
    Require(c <= 0xFF, "the fake's code page gave a character beyond one byte");
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto next_byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };

  std::vector<bool> skips;  // true: SkipLine, false: ReadLine
  for (int k = next_byte() % 32 + 1; k > 0; --k) skips.push_back((next_byte() & 1) != 0);
  std::vector<std::uint8_t> sizes;
  for (int m = next_byte() % 8 + 1; m > 0; --m) sizes.push_back(next_byte());
  const std::string input(reinterpret_cast<const char*>(data) + at, size - at);

  omenix::fake::Reset();
  omenix::StartConsoleStreams();

  // Cut the input into reads, and lay out the same input as the model's tokens; each read
  // starts at a known token, so the model can tell how many reads reaching a token takes.
  std::vector<int> tokens;
  std::vector<std::size_t> read_starts;
  int ends_left = 16;  // so sizes of only 0 and 255 still cut up the input
  for (std::size_t taken = 0, turn = 0; taken < input.size(); ++turn) {
    const std::uint8_t choice = sizes[turn % sizes.size()];
    read_starts.push_back(tokens.size());
    if ((choice == 0 || choice == 255) && ends_left-- > 0) {
      Fake().reads.push_back(
          {"", choice == 0 ? omenix::os::DWORD{0} : omenix::os::ERROR_BROKEN_PIPE});
      tokens.push_back(kEndToken);
      continue;
    }
    const std::size_t count =
        std::min<std::size_t>(choice == 0 || choice == 255 ? 128 : 1 + (choice - 1) % 128,
                              input.size() - taken);
    Fake().reads.push_back({input.substr(taken, count)});
    for (std::size_t i = 0; i < count; ++i) {
      tokens.push_back(static_cast<unsigned char>(input[taken + i]));
    }
    taken += count;
  }

  LineModel model(tokens);
  auto read_line = [&] {
    std::u16string line = u"stale";
    omenix::ReadLine(line);
    Require(Narrow(line) == model.ReadLine(), "ReadLine returned another line than the model");
  };
  for (const bool skip : skips) {
    if (skip) {
      omenix::SkipLine();
      model.SkipLine();
    } else {
      read_line();
    }
  }
  // Each step consumes at least one token, so this ends.
  while (!model.Exhausted()) read_line();

  std::size_t reads_taken = 0;
  while (reads_taken < read_starts.size() && read_starts[reads_taken] < model.Reached()) {
    ++reads_taken;
  }
  Require(Fake().read_count == static_cast<int>(reads_taken) + model.EndAsks(),
          "the stream made another number of reads than the model");
  Require(omenix::PendingIoError == 0, "a failure was stored without any failed read");
  return 0;
}
