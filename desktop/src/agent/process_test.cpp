#include "desktop/src/agent/process.h"

#include <csignal>
#include <gtest/gtest.h>

#include "desktop/src/agent/test_support.h"

namespace corvella_desktop::agent {
namespace {

using namespace std::chrono_literals;
using testing::Scratch;

TEST(RunToEnd, ReadsBothStreamsWhateverTheirSize) {
  Scratch s;
  // A megabyte on each stream, interleaved: reading one stream to its end first would stall.
  ProcessCommand command;
  command.program = s.script("talker", "i=0\nwhile [ $i -lt 64 ]; do head -c 16384 /dev/zero | tr '\\0' o; "
                                       "head -c 16384 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done\nexit 3")
                        .string();
  command.out = Stream::capture;
  command.err = Stream::capture;
  auto done = run_to_end(command);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->exited);
  EXPECT_EQ(done->code, 3);
  EXPECT_EQ(done->out, std::string(1 << 20, 'o'));
  EXPECT_EQ(done->err, std::string(1 << 20, 'e'));
}

TEST(RunToEnd, AChildPastItsLimitIsKilled) {
  Scratch s;
  // The shell's own child keeps the streams open after the shell is killed.
  ProcessCommand command;
  command.program = s.script("hang", "sleep 1000 &\necho $! > \"$0.pid\"\nwait").string();
  command.out = Stream::capture;
  command.limit = 200ms;
  auto done = run_to_end(command);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->timed_out);
  EXPECT_FALSE(done->succeeded());
  EXPECT_EQ(done->signal, SIGKILL);
  if (auto pid = s.read(s.root / "bin" / "hang.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace corvella_desktop::agent
