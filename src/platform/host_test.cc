#include "platform/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t wall_ns() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The start is told from the boot time, which the host gives in whole
// seconds, and the kernel's ticks since: up to a second and a tick early,
// never late.
const int64_t kEarly = 1000000000LL + 20000000LL;
const int64_t kLate = 5000000LL;

TEST(ProcessStart, AProcessStartedNowIsDatedNow) {
    int64_t before = wall_ns();
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int64_t after = wall_ns();
    int64_t started = 0;
    bool known = process_start_time(child, &started);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(known);
    EXPECT_GE(started, before - kEarly);
    EXPECT_LE(started, after + kLate);
}

TEST(ProcessStart, ThisProcessStartedBeforeTheTestAndNoneIsNotDated) {
    int64_t started = 0;
    ASSERT_TRUE(process_start_time(process_id(), &started));
    EXPECT_LE(started, wall_ns() + kLate);
    EXPECT_GT(started, wall_ns() - 24LL * 3600 * 1000000000);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    for (long none : {static_cast<long>(child), 0L, -1L}) {
        started = 7;
        EXPECT_FALSE(process_start_time(none, &started)) << none;
        EXPECT_EQ(7, started) << none;
    }
}

}  // namespace
