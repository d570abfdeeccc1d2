// The fault double fails only calls that exist: a misspelt one fails the
// test that names it, rather than never firing.
#include "support/fault_fs.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

TEST(FaultFs, AMisspeltCallFailsTheTest) {
    FaultFs fs;
    EXPECT_NONFATAL_FAILURE(fs.fail("fsync", "hub.flo"), "no file system call is named \"fsync\"");
    EXPECT_NONFATAL_FAILURE(fs.count("unlink", "a.pkt"), "\"unlink\"");
}

TEST(FaultFs, EveryCallItCountsCanBeFailed) {
    FaultFs fs;
    fs.fail("sync_dir_of", "x");
    fs.fail("sync_volume", "x");
    fs.fail("start_writeback", "x");
    EXPECT_EQ(0, fs.count("link_new", "x"));
}

}  // namespace
