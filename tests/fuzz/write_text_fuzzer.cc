// Fuzzes the output stream: a sequence of WriteText and WriteLine with texts of any
// length, once on a console and once into a pipe, on the fake system. Whatever the texts,
// the handle must receive exactly their concatenation (CR LF after each line); into a pipe
// only in writes of exactly 128 bytes until the end, where the rest leaves in one write;
// on a console everything an operation wrote leaves before it returns, in at most one
// write per 128 bytes.
//
// Layout of a fuzz input (the seed files in corpus/write_text_fuzzer follow it), records
// one after another until the input ends:
//   1 byte       bit 0: WriteLine rather than WriteText; bit 1: 256 more bytes of text
//   1 byte       text length, low eight bits
//   length bytes the text, one character per byte (U+0000 to U+00FF), cut short by the
//                end of the input
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/console_stream.h"
#include "fake_platform.h"
#include "platform/platform.h"

namespace {

using omenix::fake::Fake;

constexpr std::size_t kBuffer = omenix::kStreamBufferBytes;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "write_text_fuzzer: %s\n", what);
  std::abort();
}

struct Operation {
  bool line;
  std::string text;  // one byte per character
};

void RunOn(omenix::os::DWORD output_type, const std::vector<Operation>& operations) {
  omenix::fake::Reset();
  Fake().stdout_type = output_type;
  omenix::StartConsoleStreams();
  const bool console = output_type == omenix::os::FILE_TYPE_CHAR;

  std::string expected;
  for (const Operation& operation : operations) {
    std::u16string text;
    for (const char byte : operation.text) text.push_back(static_cast<unsigned char>(byte));
    const std::size_t writes_before = Fake().writes.size();
    if (operation.line) {
      omenix::WriteLine(text);
      expected += operation.text + "\r\n";
    } else {
      omenix::WriteText(text);
      expected += operation.text;
    }
    Require(omenix::PendingIoError == 0, "a failure was stored without any failed write");
    const std::size_t bytes = operation.text.size() + (operation.line ? 2 : 0);
    const std::size_t writes = Fake().writes.size() - writes_before;
    if (console) {
      Require(Fake().output == expected, "a console did not get an operation's text at once");
      Require(writes <= (bytes + kBuffer - 1) / kBuffer, "a console got too many writes");
    } else {
      Require(Fake().writes.size() == expected.size() / kBuffer,
              "a pipe was not written each time the buffer became full");
      Require(Fake().output == expected.substr(0, Fake().writes.size() * kBuffer),
              "a pipe got other bytes than the text");
    }
  }
  for (const std::string& write : Fake().writes) {
    Require(write.size() == kBuffer || console, "a pipe got a write of another size");
  }
  const std::size_t writes_before_end = Fake().writes.size();

  Require(omenix::fake::ExitStatusOf([] { omenix::EndProgram(); }) == 0u,
          "the program did not end with status 0");
  Require(Fake().output == expected, "the output is not the concatenated text");
  const std::size_t final_writes = Fake().writes.size() - writes_before_end;
  if (console) {
    Require(final_writes == 0, "a console still had output left at the end");
  } else {
    Require(final_writes == (expected.size() % kBuffer != 0 ? 1 : 0),
            "the rest did not leave in one write at the end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Operation> operations;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::uint8_t kind = data[at];
    std::size_t length = data[at + 1] + ((kind & 2) != 0 ? 256u : 0u);
    at += 2;
    if (length > size - at) length = size - at;
    operations.push_back(
        {(kind & 1) != 0, std::string(reinterpret_cast<const char*>(data) + at, length)});
    at += length;
  }
  RunOn(omenix::os::FILE_TYPE_CHAR, operations);
  RunOn(omenix::os::FILE_TYPE_PIPE, operations);
  return 0;
}
