// Omenix: a fortune-telling oracle for the console.
#include "app/run_oracle.h"
#include "console/console_stream.h"
#include "platform/platform.h"

int main() {
  omenix::os::PrepareProcess();
  omenix::StartConsoleStreams();
  omenix::RunOracle();
}
