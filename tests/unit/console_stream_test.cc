#include "console/console_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "out_of_memory.h"

namespace omenix {
namespace {

using fake::ExitStatusOf;
using fake::Fake;
using Strings = std::vector<std::string>;

class ConsoleStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    StartConsoleStreams();
  }

  static std::string Narrow(const std::u16string& text) { return {text.begin(), text.end()}; }
};

// --- Reading lines ----------------------------------------------------------------------

struct LineCase {
  const char* name;
  std::vector<std::string> reads;  // what each ReadFile delivers
  std::string operations;          // R = ReadLine, S = SkipLine
  Strings lines;                   // the text of each ReadLine
  int read_calls;                  // ReadFile calls made in all
};

TEST_F(ConsoleStreamTest, ReadsLinesByTheLineRules) {
  const std::string long_line(300, 'q');
  const LineCase cases[] = {
      {"CR LF and LF end lines alike", {"abc\r\ndef\nghi\r\n"}, "RRR", {"abc", "def", "ghi"}, 1},
      {"an empty line is the empty string", {"\r\nnext\r\n"}, "RR", {"", "next"}, 1},
      {"a CR inside a line is dropped", {"ab\rc\r\n"}, "R", {"abc"}, 1},
      {"NUL is a character like any other", {std::string("\0a\0\r\n\0\n", 7)}, "RR",
       {std::string("\0a\0", 3), std::string(1, '\0')}, 1},
      {"CR CR LF ends the line once", {"ab\r\r\nz\n"}, "RR", {"ab", "z"}, 1},
      {"a CR before end of input is dropped", {"last\r"}, "R", {"last"}, 2},
      {"a line end split between reads", {"ab\r", "\ncd\n"}, "RR", {"ab", "cd"}, 2},
      {"a line far longer than a buffer", {long_line + "\r\nz\n"}, "RR", {long_line, "z"}, 3},
      {"SkipLine takes a whole line", {"skip me\r\nkeep\r\n"}, "SR", {"keep"}, 1},
      // 0x1A ends the text; passing over it leaves the rest of its line for the next
      // operation, which needs no further read.
      {"0x1A ends the line's text", {"ab\x1A" "cd\r\nef\n"}, "RR", {"ab", "cd"}, 1},
      {"SkipLine after 0x1A takes the rest", {"ab\x1A" "cd\r\nef\n"}, "RSR", {"ab", "ef"}, 1},
      {"0x1A alone", {"\x1A"}, "RR", {"", ""}, 2},
      // An empty read is end of input for this request only; the next line asks again.
      {"end of input, then more", {"", "later\n"}, "RR", {"", "later"}, 2},
      {"end of input twice", {}, "RSR", {"", ""}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    StartConsoleStreams();
    for (const auto& bytes : c.reads) Fake().reads.push_back({bytes});
    Strings lines;
    for (const char op : c.operations) {
      if (op == 'S') {
        SkipLine();
        continue;
      }
      std::u16string line = u"stale";
      ReadLine(line);
      lines.push_back(Narrow(line));
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(Fake().CallsNamed({"ReadFile"}).size(), static_cast<std::size_t>(c.read_calls));
    EXPECT_EQ(PendingIoError, 0u);
  }
}

TEST_F(ConsoleStreamTest, ReadsAskForOneBufferAtATime) {
  Fake().reads.push_back({std::string(200, 'x') + "\n"});
  std::u16string line;
  ReadLine(line);
  EXPECT_EQ(line.size(), 200u);
  EXPECT_EQ(Fake().CallsNamed({"ReadFile"}), (Strings{"ReadFile(in,128)", "ReadFile(in,128)"}));
}

TEST_F(ConsoleStreamTest, AFailedReadIsStoredAndEndsTheLine) {
  Fake().reads = {{"ab"}, {"", 6}, {"next\n"}};
  std::u16string line;
  ReadLine(line);
  EXPECT_EQ(line, u"ab");
  EXPECT_EQ(PendingIoError, 6u);
  // The failure ends the line: the handle is not asked again for its line end, so no
  // input is swallowed before the failure can be reported.
  EXPECT_EQ(Fake().CallsNamed({"ReadFile"}).size(), 2u);
  // A later operation does ask again.
  ReadLine(line);
  EXPECT_EQ(line, u"next");
}

TEST_F(ConsoleStreamTest, InputUsesTheConsoleOrTheAnsiCodePage) {
  for (const auto& [type, code_page] :
       {std::pair{os::FILE_TYPE_CHAR, "850"}, std::pair{os::FILE_TYPE_PIPE, "1252"}}) {
    fake::Reset();
    Fake().stdin_type = type;
    StartConsoleStreams();
    Fake().reads.push_back({"\xE9t\xE9\n"});
    std::u16string line;
    ReadLine(line);
    EXPECT_EQ(line, u"\u00E9t\u00E9");
    EXPECT_EQ(Fake().CallsNamed({"MultiByteToWideChar"}).front(),
              std::string("MultiByteToWideChar(") + code_page + ")");
  }
}

// --- Writing --------------------------------------------------------------------------

TEST_F(ConsoleStreamTest, OnAConsoleEachOperationIsOneWrite) {
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  WriteText(u"ab");
  WriteText(u"");
  WriteLine(u"cd");
  WriteLine();
  EXPECT_EQ(Fake().writes, (Strings{"ab", "cd\r\n", "\r\n"}));
  EXPECT_EQ(Fake().CallsNamed({"WideCharToMultiByte"}).front(), "WideCharToMultiByte(437)");
}

TEST_F(ConsoleStreamTest, LongTextsLeaveInFullBuffers) {
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  const std::u16string text(130, u'x');
  WriteLine(text);
  EXPECT_EQ(Fake().writes, (Strings{std::string(128, 'x'), "xx\r\n"}));
}

TEST_F(ConsoleStreamTest, IntoFilesAndPipesOutputWaitsForFullBuffersOrTheEnd) {
  for (const os::DWORD type : {os::FILE_TYPE_PIPE, os::FILE_TYPE_DISK}) {
    fake::Reset();
    Fake().stdout_type = type;
    StartConsoleStreams();
    WriteLine(u"one line");
    EXPECT_TRUE(Fake().writes.empty());
    WriteText(std::u16string(125, u'y'));  // 10 + 125 bytes: one full buffer leaves
    EXPECT_EQ(Fake().writes, Strings{"one line\r\n" + std::string(118, 'y')});
    EXPECT_EQ(ExitStatusOf([] { EndProgram(); }), 0u);
    EXPECT_EQ(Fake().writes.back(), std::string(7, 'y'));
    EXPECT_EQ(Fake().CallsNamed({"WideCharToMultiByte"}).front(), "WideCharToMultiByte(1252)");
  }
}

TEST_F(ConsoleStreamTest, OnATerminalsPipeEachOperationIsOneWriteAndOtherPipesWaitAsFilesDo) {
  const std::u16string terminal = fake::kTerminalPipeName;
  const struct {
    const char* what;
    os::DWORD type;
    std::u16string name;
    Strings before_end;  // the writes before the end of the program
  } cases[] = {
      {"a terminal's pipe", os::FILE_TYPE_PIPE, terminal, {"ab", "cd\r\n", "\r\n"}},
      {"the family's ordinary pipe", os::FILE_TYPE_PIPE,
       u"\\msys-1888ae32e00d56aa-4711-pipe-nt-0x2A", {}},
      {"an anonymous pipe", os::FILE_TYPE_PIPE, u"", {}},
      {"a file named as a terminal's pipe", os::FILE_TYPE_DISK, terminal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Reset();
    Fake().stdout_type = c.type;
    Fake().stdout_name = c.name;
    StartConsoleStreams();
    WriteText(u"ab");
    WriteText(u"");
    WriteLine(u"cd");
    WriteLine();
    EXPECT_EQ(Fake().writes, c.before_end);
    EXPECT_EQ(ExitStatusOf([] { EndProgram(); }), 0u);
    EXPECT_EQ(Fake().output, "abcd\r\n\r\n");
    // A pipe is no console: its bytes are in the ANSI code page, whoever reads them.
    EXPECT_EQ(Fake().CallsNamed({"WideCharToMultiByte"}).front(), "WideCharToMultiByte(1252)");
  }
}

TEST_F(ConsoleStreamTest, AFailedWriteLosesItsBytesAndTheOperationGoesOn) {
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  Fake().failing_writes = {{1, 28}};
  WriteLine(std::u16string(130, u'x'));
  EXPECT_EQ(PendingIoError, 28u);
  EXPECT_EQ(Fake().output, "xx\r\n");  // the line break still went out after the failure
}

TEST_F(ConsoleStreamTest, UnusableOutputFailsEveryWriteAndStillGetsTheReport) {
  Fake().stdout_type = os::FILE_TYPE_UNKNOWN;
  WriteLine(u"one line");
  EXPECT_EQ(PendingIoError, kUnusableOutputError);
  WriteText(u".");  // each write tries to open the stream again
  EXPECT_EQ(Fake().CallsNamed({"GetFileType", "CloseHandle", "WriteFile"}),
            (Strings{"GetFileType(out)", "CloseHandle(out)", "GetFileType(out)",
                     "CloseHandle(out)"}));
  EXPECT_EQ(ExitStatusOf([] { CheckIo(); }), 105u);
  ASSERT_EQ(Fake().writes.size(), 2u);
  EXPECT_EQ(Fake().writes[0].substr(0, 21), "Runtime error 105 at ");
  EXPECT_EQ(Fake().writes[1], "\r\n");
}

// --- Stopping -------------------------------------------------------------------------
// The stop after every failed read and write of a run, its status and where its report
// goes, is swept whole in fault_sweep_test.cc; here, the report line and the check sites.

TEST_F(ConsoleStreamTest, TheReportLineHasItsFixedShape) {
  struct {
    std::uint32_t code, site;
    const char* line;
  } const cases[] = {
      {6, 0x1234ABCD, "Runtime error   6 at 1234ABCD"},
      {995, 0xF, "Runtime error 227 at 0000000F"},
      {28, 0xFFFFFFFF, "Runtime error  28 at FFFFFFFF"},
      {105, 0, "Runtime error 105 at 00000000"},
      {0x10000 + 42, 0xA0, "Runtime error  42 at 000000A0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRuntimeErrorReport(c.code, c.site), c.line);
  }
}

TEST_F(ConsoleStreamTest, EachCheckSiteHasItsOwnStableValue) {
  const auto first = std::source_location::current();
  const auto second = std::source_location::current();
  EXPECT_NE(CheckSiteOf(first), CheckSiteOf(second));
  // The upper half comes from this file's base name alone, the same in every checkout
  // and build; a report names the same check on every run.
  EXPECT_EQ(CheckSiteOf(first), 0x6BE70000u | first.line());
}

// --- Conversions --------------------------------------------------------------------------

TEST_F(ConsoleStreamTest, ALineLongerThanOneConversionIsDecodedInPiecesCutWhereDecodingRestarts) {
  // The fake's code page 932 has Shift-JIS's lead bytes; 1252 has none.
  std::string shift_jis_lead_bytes;
  for (int value = 0x81; value <= 0xFC; ++value) {
    if (value <= 0x9F || value >= 0xE0) shift_jis_lead_bytes.push_back(static_cast<char>(value));
  }
  struct {
    const char* name;
    os::UINT code_page;
    int most;  // bytes one conversion call takes
    std::string line;
    Strings pieces;
  } const cases[] = {
      // Cut after a space or punctuation below 0x30, which no code page uses inside a
      // multibyte character.
      {"words", 932, 8, "Will it rain tomorrow, or not?",
       {"Will it ", "rain ", "tomorrow", ", or ", "not?"}},
      // No such byte: where the code page says its last whole character ends.
      {"UTF-8 two-byte characters", 65001, 9,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}},
      // Bytes that all look like UTF-8 continuations, at an odd offset: only the double-byte
      // page's own lead bytes keep its characters whole.
      {"Shift-JIS at an odd offset", 932, 8, "a\x82\xA0\x82\xA0\x82\xA0\x82\xA0\x82\xA0",
       {"a\x82\xA0\x82\xA0\x82\xA0", "\x82\xA0\x82\xA0"}},
      {"single bytes", 1252, 4, "\x82\xA0\x82\xA0\x82\xA0", {"\x82\xA0\x82\xA0", "\x82\xA0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    Fake().ansi_cp = c.code_page;
    Fake().lead_bytes = c.code_page == 932 ? shift_jis_lead_bytes : "";
    StartConsoleStreams();
    Fake().max_conversion_count = c.most;
    Fake().reads = {{c.line + "\r\n"}};
    std::u16string line;
    ReadLine(line);
    EXPECT_EQ(PendingIoError, 0u);
    EXPECT_EQ(Narrow(line), c.line);
    EXPECT_EQ(Fake().decoded_pieces, c.pieces);
  }
}

TEST_F(ConsoleStreamTest, TextLongerThanOneConversionIsEncodedInPiecesKeepingSurrogatePairs) {
  // Sixteen bytes at most, so four UTF-16 units, which give at most four bytes each; the
  // pair of U+1F52E never parts.
  Fake().max_conversion_count = 16;
  WriteText(u"abc\U0001F52E defgh");
  EXPECT_EQ(PendingIoError, 0u);
  EXPECT_EQ(Fake().encoded_pieces,
            (std::vector<std::u16string>{u"abc", u"\U0001F52E d", u"efgh"}));
  EXPECT_EQ(ExitStatusOf([] { EndProgram(); }), 0u);
  EXPECT_EQ(Fake().output, "abc?? defgh");
}

TEST_F(ConsoleStreamTest, AFailedConversionIsStoredAndTheOperationGoesOn) {
  struct {
    const char* name;
    void (*operation)();
    std::string output;  // what reaches the handle of what was written
  } const cases[] = {
      {"WriteText", [] { WriteText(u"lost"); }, ""},
      {"WriteLine", [] { WriteLine(u"lost"); }, "\r\n"},
      {"ReadLine", [] {
         std::u16string line = u"old";
         ReadLine(line);
         EXPECT_EQ(line, u"");
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    Fake().stdout_type = os::FILE_TYPE_CHAR;
    StartConsoleStreams();
    Fake().reads = {{"question\r\nnext\r\n"}};
    Fake().conversion_error = 1113;  // ERROR_NO_UNICODE_TRANSLATION
    c.operation();
    EXPECT_EQ(PendingIoError, 1113u);
    EXPECT_EQ(Fake().output, c.output);
  }
  // The line end was still consumed: the next read is the next line.
  Fake().conversion_error = 0;
  PendingIoError = 0;
  std::u16string next;
  ReadLine(next);
  EXPECT_EQ(next, u"next");
}

TEST_F(ConsoleStreamTest, RunningOutOfMemoryIsStoredNotThrown) {
  // No block of 64 KiB: neither a 1 MiB line nor the bytes of a 100 KiB text fit.
  Fake().reads = {{std::string(1 << 20, 'q') + "\r\nnext\r\n"}};
  const std::u16string text(100 << 10, u'w');
  std::u16string line;
  std::uint32_t reading = 0;
  std::uint32_t writing = 0;
  {
    const FailingAllocations failing(64 << 10);
    ReadLine(line);
    reading = PendingIoError;
    PendingIoError = 0;
    WriteText(text);
    writing = PendingIoError;
  }
  EXPECT_EQ(reading, 8u);  // ERROR_NOT_ENOUGH_MEMORY
  EXPECT_EQ(writing, 8u);
  EXPECT_TRUE(line.empty());
  EXPECT_TRUE(Fake().writes.empty());
}

}  // namespace
}  // namespace omenix
