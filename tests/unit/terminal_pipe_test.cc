#include "console/terminal_pipe.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"

namespace omenix {
namespace {

using fake::Fake;

std::string Narrow(std::u16string_view text) { return {text.begin(), text.end()}; }

TEST(TerminalPipeTest, OnlyTheFamilysPrefixThenAPtyAndADirectionNameATerminal) {
  const struct {
    const char16_t* name;
    bool terminal;
  } cases[] = {
      // Git Bash's and MSYS2's mintty, and Cygwin's terminals, as FileNameInfo gives them.
      {u"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {u"\\msys-1888ae32e00d56aa-pty0-from-master", true},
      {u"\\cygwin-e022582115c10879-pty12-to-master", true},
      // The names a Windows program gets since Cygwin 3.2.
      {u"\\msys-1888ae32e00d56aa-pty3-to-master-nat", true},
      {u"\\cygwin-e022582115c10879-pty0-from-master-nat", true},
      // The same pipe as an object's path.
      {u"\\Device\\NamedPipe\\msys-1888ae32e00d56aa-pty0-to-master", true},
      // The family's ordinary pipes, `a | b` between its own programs.
      {u"\\msys-1888ae32e00d56aa-4711-pipe-nt-0x2A", false},
      {u"\\cygwin-e022582115c10879-4711-pipe-nt-0x2A", false},
      // The prefix has to start the name, and the pty and a direction follow it.
      {u"\\omenix-msys-1888ae32e00d56aa-pty0-to-master", false},
      {u"\\pty0-to-master-msys-1888ae32e00d56aa", false},
      {u"\\msys-1888ae32e00d56aa-to-master", false},
      {u"\\msys-1888ae32e00d56aa-pty0", false},
      {u"\\msys-1888ae32e00d56aa-pty0-to-slave", false},
      {u"\\MSYS-1888AE32E00D56AA-PTY0-TO-MASTER", false},
      // Anonymous pipes, another program's, none.
      {u"\\Win32Pipes.000012a4.00000002", false},
      {u"\\omenix-test-pty0-to-master", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminalPipeName(c.name), c.terminal) << Narrow(c.name);
  }
}

TEST(TerminalPipeTest, OnlyAPipeIsAskedItsNameAndANameThatDoesNotFitIsNone) {
  const std::u16string name = u"\\msys-1888ae32e00d56aa-pty0-to-master";
  const struct {
    const char* what;
    os::DWORD type;
    std::u16string name;
    bool terminal;
  } cases[] = {
      {"a terminal's pipe", os::FILE_TYPE_PIPE, name, true},
      {"a file of the same name", os::FILE_TYPE_DISK, name, false},
      {"a console", os::FILE_TYPE_CHAR, name, false},
      {"a pipe without a name", os::FILE_TYPE_PIPE, u"", false},
      {"a name longer than a path", os::FILE_TYPE_PIPE,
       name + std::u16string(os::MAX_PATH, u'0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    Fake().stdout_type = c.type;
    Fake().stdout_name = c.name;
    EXPECT_EQ(IsTerminalPipe(fake::kStdOutput), c.terminal);
    EXPECT_EQ(Fake().CallsNamed({"GetFileInformationByHandleEx"}).size(),
              c.type == os::FILE_TYPE_PIPE ? 1u : 0u);
  }
}

}  // namespace
}  // namespace omenix
