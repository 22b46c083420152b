#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

namespace mornaly::test
{

/*  A test that hangs is only ended by CTest's time limit, which kills the program and leaves nothing to tell where it
    stood. This listener watches the running test from a thread of its own: when one test has run for longer than the
    limit (MORNALY_TEST_HANG_SECONDS, 240 s unless set: under CTest's 300 s), it prints the stacks of every thread of
    this program (through gdb, when installed) and aborts, so that a hang fails with the place it hangs in.
*/
class HangWatch final : public testing::EmptyTestEventListener
{
public:
    HangWatch();
    ~HangWatch() override;

    void OnTestStart (const testing::TestInfo&) override;
    void OnTestEnd (const testing::TestInfo&) override;

private:
    struct State;
    State* state;
};

/** Prints the stacks of every thread of a process (this one, or one it started) to the error output, through gdb when
    it is installed; gives up on gdb after a minute.
*/
void printStacksOf (pid_t process);

} // namespace mornaly::test
