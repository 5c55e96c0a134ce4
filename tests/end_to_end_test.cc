// The real program as a separate process, on real files, pipes, devices, closed
// descriptors and a pseudo-terminal, its output compared byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "oracle/answers.h"

extern char** environ;

namespace omenix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kProgram = OMENIX_EXECUTABLE;

constexpr std::string_view kGreeting =
    "Welcome,\r\nAsk your question...Press Enter for my answer\r\n";
constexpr std::string_view kClosing = "\r\n\r\nEnter to exit.\r\n";
constexpr std::string_view kQuestion = "Will it rain?\r\n\r\n";

// A run takes 1.3 s; only one that hangs comes near this.
constexpr auto kRunTimeLimit = std::chrono::seconds(20);

// --- Descriptors and processes -------------------------------------------------------------

/// A descriptor of the test's own, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// Takes a new descriptor into a guard, moved above 0-2 and closed on exec. Where the test
/// itself was started with one of 0-2 closed, a new descriptor can land there, and handing
/// it to the child as its standard input or output would then close or replace it.
Fd Keep(int fd) {
  if (fd < 0) {
    ADD_FAILURE() << "could not open a descriptor: " << std::strerror(errno);
    return Fd();
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return Fd(moved);
}

std::pair<Fd, Fd> MakePipe() {
  int ends[2] = {-1, -1};
  if (pipe(ends) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  return {Keep(ends[0]), Keep(ends[1])};
}

/// Writes all of `bytes`; the test's pipes are far from full, so once is enough.
void WriteAll(int fd, std::string_view bytes) {
  if (bytes.empty()) return;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
      << std::strerror(errno);
}

/// A file of its own holding `bytes`, read from its start; its name is already gone.
Fd FileHolding(std::string_view bytes) {
  std::string name = testing::TempDir() + "omenix_end_to_end_XXXXXX";
  Fd file = Keep(mkstemp(name.data()));
  unlink(name.c_str());
  WriteAll(file.Get(), bytes);
  lseek(file.Get(), 0, SEEK_SET);
  return file;
}

std::string ReadWholeFile(int fd) {
  std::string bytes;
  char chunk[512];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, chunk, sizeof chunk, at);
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
}

/// Starts the program with `in` and `out` as its standard input and output; -1 starts it
/// with that descriptor closed. Returns the process id, or -1.
pid_t Start(int in, int out, char** environment = environ) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [fd, target] : {std::pair{in, STDIN_FILENO}, std::pair{out, STDOUT_FILENO}}) {
    if (fd < 0) {
      posix_spawn_file_actions_addclose(&actions, target);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  }
  // SIGPIPE starts at its default, whatever this test ignores: keeping a vanished reader
  // from killing it is the program's own job.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  char* arguments[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, kProgram, &actions, &attributes, arguments, environment);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << kProgram << ": " << std::strerror(error);
    return -1;
  }
  return pid;
}

/// How the process ended, in words: "exited with N", "killed by signal N", or "still
/// running" when it had not ended by the deadline (it is killed then).
std::string WaitForEnd(pid_t pid, Clock::time_point deadline) {
  if (pid < 0) return "never started";
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
      return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (ended < 0 && errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "still running";
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::string ExitedWith(int status) { return "exited with " + std::to_string(status); }

// --- What came out ----------------------------------------------------------------------

/// Bytes read from a pipe or a terminal, with the moment each read returned them.
struct Transcript {
  struct Piece {
    std::size_t end;  ///< offset just past the piece's last byte
    Clock::time_point arrival;
  };
  std::string text;
  std::vector<Piece> pieces;

  /// The index of the piece holding the byte at `offset`.
  std::size_t PieceOf(std::size_t offset) const {
    std::size_t index = 0;
    while (index < pieces.size() && pieces[index].end <= offset) ++index;
    return index;
  }
  Clock::time_point ArrivalOf(std::size_t offset) const {
    return pieces.at(PieceOf(offset)).arrival;
  }
};

/// Reads from `fd` until the text ends with `ending` (with no ending: until the other end
/// has gone), or until the deadline. Returns whether it got there.
bool ReadUntil(int fd, Transcript& transcript, Clock::time_point deadline,
               std::string_view ending = {}) {
  for (;;) {
    if (!ending.empty() && transcript.text.ends_with(ending)) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[512];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of file on a pipe; EIO on a terminal whose slave side has been closed.
    if (got <= 0) return ending.empty();
    transcript.text.append(chunk, static_cast<std::size_t>(got));
    transcript.pieces.push_back({transcript.text.size(), Clock::now()});
  }
}

/// The bytes shown with control characters spelled out, for failure messages.
std::string Visible(std::string_view bytes) {
  std::string shown;
  for (const unsigned char c : bytes) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      constexpr char kHex[] = "0123456789ABCDEF";
      shown += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

constexpr std::string_view kAnyAnswer = "{answer}";
constexpr std::string_view kAnySite = "{site}";

/// Whether the rest of `actual` is the rest of `pattern`, where "{answer}" stands for any
/// one of the oracle's answers and "{site}" for eight upper-case hexadecimal digits.
bool FitsPattern(std::string_view pattern, std::string_view actual) {
  const std::size_t mark = pattern.find('{');
  if (mark == std::string_view::npos) return pattern == actual;
  if (actual.substr(0, mark) != pattern.substr(0, mark)) return false;
  pattern.remove_prefix(mark);
  actual.remove_prefix(mark);
  if (pattern.starts_with(kAnySite)) {
    if (actual.size() < 8) return false;
    for (const char c : actual.substr(0, 8)) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return FitsPattern(pattern.substr(kAnySite.size()), actual.substr(8));
  }
  // Some answers begin with others ("Yes"), so each candidate is followed to the end.
  for (const std::u16string_view answer : AnswerTable) {
    const std::string bytes(answer.begin(), answer.end());  // the answers are ASCII
    if (actual.starts_with(bytes) &&
        FitsPattern(pattern.substr(kAnyAnswer.size()), actual.substr(bytes.size()))) {
      return true;
    }
  }
  return false;
}

testing::AssertionResult MatchesPattern(std::string_view pattern, std::string_view actual) {
  if (FitsPattern(pattern, actual)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expected \"" << Visible(pattern) << "\"\n"
                                     << "     got \"" << Visible(actual) << "\"";
}

/// A whole run that got its answer: `dots` are four for a question, three for none.
std::string Answered(std::string_view dots) {
  return std::string(kGreeting) + std::string(dots) + std::string(kAnyAnswer) +
         std::string(kClosing);
}

/// A run stopped by a failed read of the question: the greeting, then the report.
std::string StoppedAtTheQuestion(std::string_view number) {
  return std::string(kGreeting) + "Runtime error " + std::string(number) + " at " +
         std::string(kAnySite) + "\r\n";
}

// --- Redirected runs --------------------------------------------------------------------

enum class Input { kFile, kPipeWriterGone, kPipeWriterOpen, kClosed, kDirectory };
enum class Output { kFile, kPipe, kFullDevice, kClosed, kPipeReaderGone };

struct RedirectedCase {
  const char* name;
  Input input;
  std::string_view input_bytes;
  Output output;
  int exit_status;
  /// What standard output holds afterwards; empty where nothing of it can be seen.
  std::string output_pattern;
};

void PrintTo(const RedirectedCase& c, std::ostream* out) { *out << c.name; }

const RedirectedCase kRedirectedCases[] = {
    {"CrLfLines", Input::kFile, kQuestion, Output::kFile, 0, Answered(".... ")},
    {"LfLines", Input::kFile, "Will it rain?\n\n", Output::kFile, 0, Answered(".... ")},
    {"IntoAPipe", Input::kFile, kQuestion, Output::kPipe, 0, Answered(".... ")},
    {"EmptyFile", Input::kFile, "", Output::kFile, 0, Answered("... ")},
    {"EmptyPipeWhoseWriterHasGone", Input::kPipeWriterGone, "", Output::kFile, 0,
     Answered("... ")},
    // The writer stays: only the 0x1A byte can end the question, and the rest of that
    // line has to serve as the exit line, or the run never ends.
    {"EndOfInputByteOnAnOpenPipe", Input::kPipeWriterOpen, "ab\x1A" "cd\r\n", Output::kFile, 0,
     Answered(".... ")},
    {"OutputToAFullDevice", Input::kFile, kQuestion, Output::kFullDevice, 28, ""},
    {"OutputClosed", Input::kFile, kQuestion, Output::kClosed, 105, ""},
    {"OutputPipeWithoutReader", Input::kFile, kQuestion, Output::kPipeReaderGone, 32, ""},
    {"InputClosed", Input::kClosed, "", Output::kFile, 9, StoppedAtTheQuestion("  9")},
    {"InputADirectory", Input::kDirectory, "", Output::kFile, 21, StoppedAtTheQuestion(" 21")},
};

/// What one redirected run left behind.
struct Outcome {
  std::string end;     ///< how the process ended, as WaitForEnd tells it
  std::string output;  ///< what reached the output file or pipe
  /// Into a pipe: when its first byte came, counted from the start.
  Clock::duration first_output{};
};

Outcome RunRedirected(const RedirectedCase& c) {
  Fd in;
  Fd in_writer;
  switch (c.input) {
    case Input::kFile:
      in = FileHolding(c.input_bytes);
      break;
    case Input::kPipeWriterGone:
    case Input::kPipeWriterOpen:
      std::tie(in, in_writer) = MakePipe();
      WriteAll(in_writer.Get(), c.input_bytes);
      if (c.input == Input::kPipeWriterGone) in_writer.Reset();
      break;
    case Input::kClosed:
      break;
    case Input::kDirectory:
      in = Keep(open(testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY));
      break;
  }
  Fd out;
  Fd out_reader;
  switch (c.output) {
    case Output::kFile:
      out = FileHolding("");
      break;
    case Output::kPipe:
    case Output::kPipeReaderGone:
      std::tie(out_reader, out) = MakePipe();
      if (c.output == Output::kPipeReaderGone) out_reader.Reset();
      break;
    case Output::kFullDevice:
      out = Keep(open("/dev/full", O_WRONLY));
      break;
    case Output::kClosed:
      break;
  }

  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + kRunTimeLimit;
  const pid_t pid = Start(in.Get(), out.Get());
  Outcome outcome;
  if (c.output == Output::kPipe) {
    out.Reset();  // the child's copy must be the last writer, so its exit ends the pipe
    Transcript transcript;
    ReadUntil(out_reader.Get(), transcript, deadline);
    outcome.output = transcript.text;
    if (!transcript.pieces.empty()) outcome.first_output = transcript.pieces[0].arrival - started;
  }
  outcome.end = WaitForEnd(pid, deadline);
  if (c.output == Output::kFile) outcome.output = ReadWholeFile(out.Get());
  return outcome;
}

class RedirectedRunTest : public testing::TestWithParam<RedirectedCase> {};

TEST_P(RedirectedRunTest, EndsWithItsStatusAndExactOutput) {
  const RedirectedCase& c = GetParam();
  const Outcome outcome = RunRedirected(c);
  EXPECT_EQ(outcome.end, ExitedWith(c.exit_status));
  if (!c.output_pattern.empty()) {
    EXPECT_TRUE(MatchesPattern(c.output_pattern, outcome.output));
  }
  if (c.output == Output::kPipe) {
    // Everything, the greeting too, stays in the buffer until the end of the run.
    EXPECT_GE(outcome.first_output, milliseconds(1300));
  }
}

INSTANTIATE_TEST_SUITE_P(Redirected, RedirectedRunTest, testing::ValuesIn(kRedirectedCases),
                         [](const testing::TestParamInfo<RedirectedCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RuntimeErrorReportTest, NamesTheSameCheckOnEveryRun) {
  // Both failures happen reading the question, so both stop at the same check, and the
  // report must name it alike however the program was loaded.
  std::vector<std::string> sites;
  for (const Input input : {Input::kClosed, Input::kClosed, Input::kDirectory}) {
    const Outcome outcome = RunRedirected({"", input, "", Output::kFile, 0, ""});
    const std::size_t at = outcome.output.rfind(" at ");
    ASSERT_NE(at, std::string::npos) << Visible(outcome.output);
    sites.push_back(outcome.output.substr(at + 4));
  }
  EXPECT_EQ(sites[0], sites[1]);
  EXPECT_EQ(sites[0], sites[2]);
}

// --- On a terminal ----------------------------------------------------------------------

TEST(TerminalRunTest, EachStepShowsWhenItIsDueAndEnterEndsTheRun) {
  int master_fd = -1;
  int slave_fd = -1;
  ASSERT_EQ(openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  const Fd master = Keep(master_fd);
  Fd slave = Keep(slave_fd);
  // No echo and no output translation, so the master reads exactly the bytes the program
  // wrote. Line editing stays: it holds the question until Enter, and turns the CR that
  // Enter types into the LF that ends the line.
  termios modes;
  ASSERT_EQ(tcgetattr(slave.Get(), &modes), 0);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ASSERT_EQ(tcsetattr(slave.Get(), TCSANOW, &modes), 0);

  // A dumb terminal is sent no control sequences (those have tests of their own): what
  // comes out is the program's text alone.
  std::vector<std::string> variables = {"TERM=dumb"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("TERM=")) variables.emplace_back(*entry);
  }
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  const Clock::time_point deadline = Clock::now() + kRunTimeLimit;
  const pid_t pid = Start(slave.Get(), slave.Get(), environment.data());
  ASSERT_GT(pid, 0);
  slave.Reset();

  // The greeting shows while the program waits for the question.
  Transcript transcript;
  EXPECT_TRUE(ReadUntil(master.Get(), transcript, deadline, kGreeting));
  EXPECT_EQ(transcript.text, kGreeting);

  const Clock::time_point asked = Clock::now();
  WriteAll(master.Get(), "Will it rain?\r");
  EXPECT_TRUE(ReadUntil(master.Get(), transcript, deadline, "Enter to exit.\r\n"))
      << Visible(transcript.text);
  WriteAll(master.Get(), "\r");
  EXPECT_EQ(WaitForEnd(pid, deadline), ExitedWith(0));
  ReadUntil(master.Get(), transcript, deadline);  // nothing more may follow the prompt
  EXPECT_TRUE(MatchesPattern(Answered(".... "), transcript.text));

  // No step shows before it is due, counted from the moment the question went in.
  const std::size_t first_dot = kGreeting.size();
  const struct {
    std::size_t offset;
    milliseconds due;
  } steps[] = {
      {first_dot, milliseconds(0)},          {first_dot + 1, milliseconds(100)},
      {first_dot + 2, milliseconds(400)},    {first_dot + 3, milliseconds(800)},
      {first_dot + 5, milliseconds(1300)},  // the answer, after the fourth dot and its space
  };
  ASSERT_GT(transcript.text.size(), first_dot + 5);
  for (const auto& step : steps) {
    EXPECT_GE(transcript.ArrivalOf(step.offset) - asked, step.due) << "byte " << step.offset;
  }
  // And the first dot shows at once, not with the answer 1.3 s later.
  EXPECT_LT(transcript.PieceOf(first_dot), transcript.PieceOf(first_dot + 5));
}

}  // namespace
}  // namespace omenix
