// The Windows build's failure paths: starts omenix.exe with the standard handles each
// case needs (none, an invalid one, a file opened the wrong way, a pipe whose other end
// has gone) and checks its exit status and what it wrote. Built for Windows only, and
// run once under the emulator in the build directory, where omenix.exe is.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

/// An inheritable handle closed at the end of its scope.
class Handle {
 public:
  Handle() = default;
  // A copy would close the same handle a second time when it goes out of scope.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE Get() const { return handle_; }
  // Takes ownership: the caller must not close the handle itself. Whatever was held before is
  // closed first, so setting the handle already held would store a closed one.
  void Set(HANDLE handle) {
    Reset();
    handle_ = handle;
  }
  void Reset() {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so the result of a failed
    // open can be stored here and is simply dropped.
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

SECURITY_ATTRIBUTES Inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// Creates the file in the temporary directory, or empties one left there under the same name, and
// returns its path for the caller to delete. GetTempPathW ends the directory with a backslash, so
// the name is appended directly.
std::wstring ScratchFile(const wchar_t* name, const std::string& bytes) {
  wchar_t directory[MAX_PATH];
  GetTempPathW(MAX_PATH, directory);
  const std::wstring path = std::wstring(directory) + name;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // The file was opened without sharing, so it has to be closed before anything else can open it
  // by the returned path.
  CloseHandle(file);
  return path;
}

// The child can use a handle only if it is inheritable, and the access given here is what the
// child gets: the wrong-way cases rest on that.
HANDLE OpenInheritable(const std::wstring& path, DWORD access) {
  SECURITY_ATTRIBUTES attributes = Inheritable();
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads in chunks until ReadFile fails or delivers zero bytes, which is how the end of a file
// shows.
std::string ContentsOf(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string bytes;
  char chunk[512];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

/// Runs omenix.exe with these standard handles and returns its exit status.
DWORD RunOmenix(HANDLE input, HANDLE output) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag the three handles below would be ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, so this is an array and not a pointer to a
  // literal.
  wchar_t command_line[] = L"omenix.exe";
  if (!CreateProcessW(L"omenix.exe", command_line, nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start omenix.exe: error " << GetLastError();
    // No case expects this value, so a failed start also fails the caller's comparison.
    return 0xFFFFFFFF;
  }
  // Far longer than a run's 1.3 s of pauses.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD status = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

// The first line end completes the question, the second answers the exit prompt.
constexpr char kQuestion[] = "Will it rain?\r\n\r\n";
constexpr char kGreeting[] = "Welcome,\r\nAsk your question...Press Enter for my answer\r\n";

enum class Input { kQuestionFile, kNull, kInvalid, kWriteOnlyFile, kPipeWriterGone };
enum class Output { kFile, kNull, kInvalid, kReadOnlyFile, kPipeReaderGone };

TEST(WindowsLaunchTest, StandardHandlesThatCannotBeUsedStopWithTheirCodes) {
  const struct {
    const char* name;
    Input input;
    Output output;
    DWORD status;
    /// What the output file holds after the greeting; nullptr where there is no file.
    const char* after_greeting;
  } cases[] = {
      {"no standard output", Input::kQuestionFile, Output::kNull, 105, nullptr},
      {"an invalid standard output", Input::kQuestionFile, Output::kInvalid, 105, nullptr},
      {"a read-only file as output", Input::kQuestionFile, Output::kReadOnlyFile, 5, nullptr},
      {"a pipe whose reader has gone", Input::kQuestionFile, Output::kPipeReaderGone, 232,
       nullptr},
      {"no standard input", Input::kNull, Output::kFile, 6, "Runtime error   6 at "},
      {"an invalid standard input", Input::kInvalid, Output::kFile, 6, "Runtime error   6 at "},
      {"a write-only file as input", Input::kWriteOnlyFile, Output::kFile, 5,
       "Runtime error   5 at "},
      // A broken pipe on input is its end: an empty question, three dots, no failure.
      {"a pipe whose writer has gone", Input::kPipeWriterGone, Output::kFile, 0, "... "},
  };
  // One question file serves all cases, while the output file is made anew for each, so no case
  // reads an earlier one's text.
  const std::wstring question = ScratchFile(L"omenix_launch_question.txt", kQuestion);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring output_path = ScratchFile(L"omenix_launch_output.txt", "");
    Handle input;
    // Kept apart from the owner above, because the null and invalid cases pass a value that nobody
    // has to close.
    HANDLE input_handle = nullptr;
    switch (c.input) {
      case Input::kQuestionFile:
        input.Set(OpenInheritable(question, GENERIC_READ));
        input_handle = input.Get();
        break;
      case Input::kNull:
        break;
      case Input::kInvalid:
        input_handle = INVALID_HANDLE_VALUE;
        break;
      case Input::kWriteOnlyFile:
        // The open itself succeeds; only the right to read is missing, so the failure comes when
        // the program reads.
        input.Set(OpenInheritable(question, GENERIC_WRITE));
        input_handle = input.Get();
        break;
      case Input::kPipeWriterGone: {
        SECURITY_ATTRIBUTES attributes = Inheritable();
        HANDLE reader = nullptr, writer = nullptr;
        ASSERT_TRUE(CreatePipe(&reader, &writer, &attributes, 0));
        // Closed before the start: the writer is inheritable too, and a copy in the child would
        // keep the pipe open, so its read would wait instead of ending.
        CloseHandle(writer);
        input.Set(reader);
        input_handle = reader;
        break;
      }
    }
    Handle output;
    HANDLE output_handle = nullptr;
    switch (c.output) {
      case Output::kFile:
        output.Set(OpenInheritable(output_path, GENERIC_WRITE));
        output_handle = output.Get();
        break;
      case Output::kNull:
        break;
      case Output::kInvalid:
        output_handle = INVALID_HANDLE_VALUE;
        break;
      case Output::kReadOnlyFile:
        output.Set(OpenInheritable(output_path, GENERIC_READ));
        output_handle = output.Get();
        break;
      case Output::kPipeReaderGone: {
        SECURITY_ATTRIBUTES attributes = Inheritable();
        HANDLE reader = nullptr, writer = nullptr;
        ASSERT_TRUE(CreatePipe(&reader, &writer, &attributes, 0));
        // Closed before the start for the same reason: a reader inherited by the child would keep
        // the pipe writable.
        CloseHandle(reader);
        output.Set(writer);
        output_handle = writer;
        break;
      }
    }
    EXPECT_EQ(RunOmenix(input_handle, output_handle), c.status);
    // This handle does not share deletion, so DeleteFileW below would fail while it is open.
    output.Reset();
    if (c.after_greeting != nullptr) {
      const std::string written = ContentsOf(output_path);
      // The array's size counts its terminating null: 58 less 1 gives the 57 characters of the
      // greeting.
      EXPECT_EQ(written.substr(0, sizeof kGreeting - 1), kGreeting);
      // Compares only as many characters as expected, since the rest varies. For "... " that is
      // four, so a run with four dots would not match.
      EXPECT_EQ(written.substr(sizeof kGreeting - 1, std::string(c.after_greeting).size()),
                c.after_greeting);
    }
    DeleteFileW(output_path.c_str());
  }
  // The last case's input handle was closed at the end of its loop pass, so nothing here still
  // holds the file.
  DeleteFileW(question.c_str());
}

}  // namespace
