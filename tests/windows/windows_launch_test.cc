// The Windows build's failure paths: starts omenix.exe with the standard handles each
// case needs (none, an invalid one, a file opened the wrong way, a pipe whose other end
// has gone) and checks its exit status and what it wrote. Built for Windows only, and
// run once under the emulator in the build directory, where omenix.exe is.
#include <string>

#include "windows_test_support.h"

namespace {

/// An inheritable handle closed at the end of its scope.
class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE Get() const { return handle_; }
  void Set(HANDLE handle) {
    Reset();
    handle_ = handle;
  }
  void Reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

SECURITY_ATTRIBUTES Inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

HANDLE OpenInheritable(const std::wstring& path, DWORD access) {
  SECURITY_ATTRIBUTES attributes = Inheritable();
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

constexpr char kQuestion[] = "Will it rain?\r\n\r\n";

/// What one standard handle of the program is.
enum class End {
  kFile,              ///< a file opened the way the program uses it
  kNull,              ///< no handle at all
  kInvalid,           ///< INVALID_HANDLE_VALUE
  kFileTheWrongWay,   ///< a file opened only for the other direction
  kPipeOtherEndGone,  ///< a pipe whose other end is already closed
};

/// Makes the handle `end` describes, on the file at `path`, for standard input or output;
/// `owner` closes it afterwards.
HANDLE MakeEnd(End end, const std::wstring& path, bool for_input, Handle& owner) {
  const DWORD right_way = for_input ? GENERIC_READ : GENERIC_WRITE;
  const DWORD wrong_way = for_input ? GENERIC_WRITE : GENERIC_READ;
  switch (end) {
    case End::kFile:
      owner.Set(OpenInheritable(path, right_way));
      return owner.Get();
    case End::kNull:
      return nullptr;
    case End::kInvalid:
      return INVALID_HANDLE_VALUE;
    case End::kFileTheWrongWay:
      owner.Set(OpenInheritable(path, wrong_way));
      return owner.Get();
    case End::kPipeOtherEndGone: {
      SECURITY_ATTRIBUTES attributes = Inheritable();
      HANDLE reader = nullptr, writer = nullptr;
      if (!CreatePipe(&reader, &writer, &attributes, 0)) {
        ADD_FAILURE() << "cannot make a pipe: error " << GetLastError();
        return nullptr;
      }
      CloseHandle(for_input ? writer : reader);
      owner.Set(for_input ? reader : writer);
      return owner.Get();
    }
  }
  return nullptr;
}

TEST(WindowsLaunchTest, StandardHandlesThatCannotBeUsedStopWithTheirCodes) {
  const struct {
    const char* name;
    End input;
    End output;
    DWORD status;
    /// What the output file holds after the greeting; nullptr where there is no file.
    const char* after_greeting;
  } cases[] = {
      {"no standard output", End::kFile, End::kNull, 105, nullptr},
      {"an invalid standard output", End::kFile, End::kInvalid, 105, nullptr},
      {"a read-only file as output", End::kFile, End::kFileTheWrongWay, 5, nullptr},
      {"a pipe whose reader has gone", End::kFile, End::kPipeOtherEndGone, 232, nullptr},
      {"no standard input", End::kNull, End::kFile, 6, "Runtime error   6 at "},
      {"an invalid standard input", End::kInvalid, End::kFile, 6, "Runtime error   6 at "},
      {"a write-only file as input", End::kFileTheWrongWay, End::kFile, 5,
       "Runtime error   5 at "},
      // A broken pipe on input is its end: an empty question, three dots, no failure.
      {"a pipe whose writer has gone", End::kPipeOtherEndGone, End::kFile, 0, "... "},
  };
  const std::wstring question = ScratchFile(L"omenix_launch_question.txt", kQuestion);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring output_path = ScratchFile(L"omenix_launch_output.txt", "");
    Handle input;
    Handle output;
    const HANDLE input_handle = MakeEnd(c.input, question, true, input);
    const HANDLE output_handle = MakeEnd(c.output, output_path, false, output);
    EXPECT_EQ(StartOmenix(input_handle, output_handle, nullptr).ExitStatus(), c.status);
    output.Reset();
    if (c.after_greeting != nullptr) {
      const std::string after_greeting = c.after_greeting;
      EXPECT_EQ(ContentsOf(output_path).substr(0, texts::kGreeting.size() + after_greeting.size()),
                texts::kGreeting + after_greeting);
    }
    DeleteFileW(output_path.c_str());
  }
  DeleteFileW(question.c_str());
}

}  // namespace
