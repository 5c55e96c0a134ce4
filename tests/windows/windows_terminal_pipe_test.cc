// The Windows build as Git Bash's mintty runs it without the pseudo-console: standard
// input and output are named pipes called as that terminal calls them
// (`msys-<key>-pty<N>-from-master` and `-to-master`), and this program plays the terminal
// at their far ends. It reads what arrives and when, types the question once it has seen
// the greeting and the exit line once it has seen the prompt. omenix.exe runs once with
// a console without a window (CREATE_NO_WINDOW) and once with none (DETACHED_PROCESS), and
// once more on a pair of ordinary named pipes, which must get what a file gets.
//
// Runs once under the emulator, in the build directory, where omenix.exe is.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows_test_support.h"

namespace {

/// When each dot and the answer may come at the earliest, in ms after the question was
/// read: the first dot at once, then after pauses of 100, 300, 400 and 500 ms.
constexpr std::int64_t kDotMomentsMs[] = {0, 100, 400, 800};
constexpr std::int64_t kAnswerMomentMs = 1300;

/// The pipe names of one run: a terminal's as mintty makes them, with a key of this
/// process's own in place of the installation's, or ordinary ones.
struct PipeNames {
  std::wstring output;
  std::wstring input;
};

PipeNames TerminalPipeNames(int pty) {
  wchar_t key[17];
  std::swprintf(key, 17, L"%08lx%08lx", GetCurrentProcessId(), GetTickCount());
  const std::wstring stem = L"\\\\.\\pipe\\msys-" + std::wstring(key) + L"-pty" +
                            std::to_wstring(pty);
  return {stem + L"-to-master", stem + L"-from-master"};
}

PipeNames OrdinaryPipeNames() {
  const std::wstring stem = L"\\\\.\\pipe\\omenix-test-" + std::to_wstring(GetCurrentProcessId());
  return {stem + L"-out", stem + L"-in"};
}

std::int64_t Counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t CountsPerMs() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart / 1000;
}

/// What one read of the terminal side delivered, and when.
struct Piece {
  std::int64_t at;  // on the performance counter
  std::string bytes;
};

/// The terminal side of a pair of named pipes, with omenix.exe started on their other
/// ends: the constructor makes the pipes and starts it, Finish() waits for its end. A
/// run that is still going when the object goes is ended.
class PipeTerminal {
 public:
  PipeTerminal(const PipeNames& names, DWORD creation_flags) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // As the terminal makes them: the end that reads is the pipe's server, the end that
    // writes opens it by name. The program gets the writing end of the output pipe and
    // the reading end of the input pipe; the ends kept here are not inherited.
    display_ = CreateNamedPipeW(names.output.c_str(), PIPE_ACCESS_INBOUND,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                65536, 0, nullptr);
    const HANDLE program_output = CreateFileW(names.output.c_str(), GENERIC_WRITE, 0,
                                              &inheritable, OPEN_EXISTING, 0, nullptr);
    const HANDLE program_input = CreateNamedPipeW(
        names.input.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
        1, 65536, 65536, 0, &inheritable);
    keyboard_ = CreateFileW(names.input.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    if (display_ == INVALID_HANDLE_VALUE || program_output == INVALID_HANDLE_VALUE ||
        program_input == INVALID_HANDLE_VALUE || keyboard_ == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot make the pipes: error " << GetLastError();
    } else {
      process_ = StartOmenix(program_input, program_output, program_output, creation_flags);
    }
    // The program holds its own ends now: the display ends when the program does.
    for (HANDLE handle : {program_output, program_input}) {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    if (display_ != INVALID_HANDLE_VALUE) reader_ = std::thread([this] { ReadDisplay(); });
  }

  PipeTerminal(const PipeTerminal&) = delete;
  PipeTerminal& operator=(const PipeTerminal&) = delete;

  /// A case that stopped early leaves the run waiting for keys: it is ended.
  ~PipeTerminal() {
    if (!finished_) process_ = Process();
    Finish();
    if (::testing::Test::HasFailure()) {
      std::printf("The terminal side received, piece by piece:\n");
      for (const Piece& piece : pieces_) {
        std::printf("  %7.1f ms: %s\n", static_cast<double>(piece.at - start_) / counts_per_ms_,
                    ::testing::PrintToString(piece.bytes).c_str());
      }
    }
  }

  /// Whether `text` arrives within a while.
  ::testing::AssertionResult WaitFor(std::string_view text) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::milliseconds(kTextWaitMs), [&] {
      return stream_.find(text) != std::string::npos || display_closed_;
    });
    if (stream_.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << ::testing::PrintToString(std::string(text)) << " did not arrive "
           << (display_closed_ ? "before the program closed its output"
                               : "within " + std::to_string(kTextWaitMs) + " ms");
  }

  /// Types `keys` and returns when, on the performance counter, just before.
  std::int64_t Type(std::string_view keys) {
    const std::int64_t at = Counter();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(keyboard_, keys.data(), static_cast<DWORD>(keys.size()), &written,
                          nullptr));
    return at;
  }

  /// Waits for the program's end and for everything it wrote; returns its exit status.
  DWORD Finish() {
    if (!finished_) {
      finished_ = true;
      status_ = process_.ExitStatus();
      if (reader_.joinable()) reader_.join();
      for (HANDLE handle : {display_, keyboard_}) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
      }
    }
    return status_;
  }

  // After Finish():
  const std::vector<Piece>& pieces() const { return pieces_; }
  const std::string& stream() const { return stream_; }

  /// The piece that holds byte `offset` of the stream.
  const Piece& PieceAt(std::size_t offset) const {
    for (const Piece& piece : pieces_) {
      if (offset < piece.bytes.size()) return piece;
      offset -= piece.bytes.size();
    }
    return pieces_.back();
  }

 private:
  /// Reads until the program's end of the pipe has closed.
  void ReadDisplay() {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(display_, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      const std::int64_t at = Counter();
      const std::lock_guard lock(mutex_);
      pieces_.push_back({at, std::string(chunk, got)});
      stream_.append(chunk, got);
      arrived_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    display_closed_ = true;
    arrived_.notify_all();
  }

  const std::int64_t start_ = Counter();
  const std::int64_t counts_per_ms_ = CountsPerMs();
  HANDLE display_ = INVALID_HANDLE_VALUE;   // what the program writes, read here
  HANDLE keyboard_ = INVALID_HANDLE_VALUE;  // what is typed here, the program reads
  Process process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Piece> pieces_;
  std::string stream_;
  bool display_closed_ = false;
  bool finished_ = false;
  DWORD status_ = 0xFFFFFFFF;
};

/// The answer in a run's text: what stands between the dots and the empty line.
std::string AnswerIn(const std::string& stream) {
  const std::size_t dots = stream.find(".... ");
  const std::size_t end = stream.find("\r\n", dots);
  if (dots == std::string::npos || end == std::string::npos) return "";
  return stream.substr(dots + 5, end - dots - 5);
}

/// A run on a terminal's pipes, as a console run shows it: the greeting before the
/// question is asked for, the dots one by one at their moments, the answer after the
/// last pause, in the terminal's colours, reset last, and nothing else.
void ExpectATerminalsRun(DWORD creation_flags, int pty) {
  PipeTerminal terminal(TerminalPipeNames(pty), creation_flags);
  // The greeting comes before the question is typed.
  ASSERT_TRUE(terminal.WaitFor(texts::kGreeting));
  const std::int64_t asked = terminal.Type("Will it rain?\n");
  ASSERT_TRUE(terminal.WaitFor(texts::kExitPrompt));
  terminal.Type("\n");
  EXPECT_EQ(terminal.Finish(), 0u);

  const std::string& stream = terminal.stream();
  const std::string answer = AnswerIn(stream);
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ(stream, texts::kGreeting + kQuestionColour + ".... " + answer + "\r\n\r\n" +
                        kExitPromptColour + texts::kExitPrompt + "\r\n" + kReset);
  EXPECT_EQ(std::count(stream.begin(), stream.end(), '\x1b'), 3)
      << "the three colour sequences and no other: no title, no size";

  // Each dot in a piece of its own, none before its moment; the answer after the last.
  const std::int64_t per_ms = CountsPerMs();
  const std::size_t first_dot = stream.find(".... ");
  ASSERT_NE(first_dot, std::string::npos);
  const Piece* before = nullptr;
  for (std::size_t dot = 0; dot < 4; ++dot) {
    const Piece& piece = terminal.PieceAt(first_dot + dot);
    EXPECT_NE(&piece, before) << "dot " << dot + 1 << " came with the one before it";
    EXPECT_GE(piece.at - asked, kDotMomentsMs[dot] * per_ms) << "dot " << dot + 1 << " early";
    before = &piece;
  }
  EXPECT_GE(terminal.PieceAt(first_dot + 5).at - asked, kAnswerMomentMs * per_ms)
      << "the answer early";
}

TEST(TerminalPipeTest, WithAConsoleWithoutAWindowTheRunShowsAsOnATerminal) {
  ExpectATerminalsRun(CREATE_NO_WINDOW, 0);
}

TEST(TerminalPipeTest, WithoutAConsoleTheRunShowsAsOnATerminal) {
  ExpectATerminalsRun(DETACHED_PROCESS, 1);
}

TEST(TerminalPipeTest, AnOrdinaryNamedPipeGetsTheWholeRunInOnePieceAtTheEnd) {
  PipeTerminal terminal(OrdinaryPipeNames(), CREATE_NO_WINDOW);
  // Nothing comes before the end to wait for: the question and the exit line go at once.
  const std::int64_t asked = terminal.Type("Will it rain?\n\n");
  EXPECT_EQ(terminal.Finish(), 0u);

  const std::string& stream = terminal.stream();
  EXPECT_EQ(stream, texts::kGreeting + ".... " + AnswerIn(stream) + texts::kClosing);
  EXPECT_EQ(stream.find('\x1b'), std::string::npos) << "a control sequence";
  ASSERT_EQ(terminal.pieces().size(), 1u) << "output came before the end";
  EXPECT_GE(terminal.pieces()[0].at - asked, kAnswerMomentMs * CountsPerMs());
}

}  // namespace
