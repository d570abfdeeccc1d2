/*
 * Holds the texts to the rules that sweep_text and sweep_print depend on, then checks the output
 * itself. The first test asks sweep_message for each enumerator below Count and examines its
 * format. The others fill in a few texts, comparing them with snprintf and with wording written
 * out in full, and capture both streams to see where each text lands.
 */
#include "run/sweep_messages.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// sweep_text fills in "%s" alone: any other conversion would be printed as
// it stands, not as printf would print it.
TEST(SweepMessages, EveryTextIsInOrderAndTakesOnlyStrings) {
    for (size_t i = 0; i < static_cast<size_t>(SweepText::Count); ++i) {
        const SweepMessage& m = sweep_message(static_cast<SweepText>(i));
        EXPECT_EQ(i, static_cast<size_t>(m.text)) << "out of order at " << i;
        // Fatal, unlike the other checks, because the lines below read through the pointer.
        ASSERT_NE(nullptr, m.format);
        EXPECT_NE('\0', m.format[0]) << i;
        EXPECT_EQ(nullptr, strchr(m.format, '\n')) << m.format;
        // Stepping two characters takes "%%" as one pair, so in "%%s" the second "%" does not
        // start a conversion.
        for (const char* p = strchr(m.format, '%'); p != nullptr; p = strchr(p + 2, '%'))
            EXPECT_TRUE(p[1] == 's' || p[1] == '%') << m.format;
    }
}

// As printf would fill them in; but an argument's own "%" is its text, and a
// missing argument is nothing.
TEST(SweepMessages, TextsAreFilledInAsPrintfWould) {
    char printed[256];
    const SweepMessage& m = sweep_message(SweepText::NotReadable);
    snprintf(printed, sizeof printed, m.format, "/o/00c9014a.flo", "ftn", "0600");
    EXPECT_EQ(printed, sweep_text(SweepText::NotReadable, {"/o/00c9014a.flo", "ftn", "0600"}));
    EXPECT_EQ("/o/00c9014a.flo: cannot be read (owner ftn, mode 0600), left alone",
              sweep_text(SweepText::NotReadable, {"/o/00c9014a.flo", "ftn", "0600"}));
    // The second argument finds no "%s" left and is dropped.
    EXPECT_EQ("/o/%s%d.flo: a symbolic link, left alone",
              sweep_text(SweepText::Link, {"/o/%s%d.flo", "more than it takes"}));
    // Two "%s" and one argument: the log's path comes out empty, hence "(see )".
    EXPECT_EQ("/o/a.flo: 1 line stays (see )", sweep_text(SweepText::OneLineStays, {"/o/a.flo"}));
    EXPECT_EQ("stopped; the next sweep goes on from here", sweep_text(SweepText::Stopped));
}

TEST(SweepMessages, EachTextGoesToItsStream) {
    struct Case {
        SweepText text;
        // Exact bytes, line end included; "" means that nothing may reach that stream.
        const char* out;
        const char* err;
    } cases[] = {
        {SweepText::Busy, "/o/a.flo: the node is busy, left to the next sweep\n", ""},
        {SweepText::NotRegular, "", "tarv-outbound: /o/a.flo: not a regular file, left alone\n"},
        {SweepText::Usage, "", "usage: tarv-outbound [-n] [-c config]\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        sweep_print(c.text, {"/o/a.flo"});
        fflush(stdout);
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
    }
    testing::internal::CaptureStderr();
    sweep_print_error("outbound.conf: names no outbound");
    EXPECT_EQ("tarv-outbound: outbound.conf: names no outbound\n",
              testing::internal::GetCapturedStderr());
}

}  // namespace
