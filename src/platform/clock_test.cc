/*
 * Compares whole stamps for a few chosen times, then runs through all twelve months checking only
 * length and month name.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(Clock, StampIsFifteenCharactersWithEnglishMonths) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // mon counts from 0, so 11 expects Dec; values below 10 show the zero padding, as 9, 7, 3
    // gives 09:07:03.
    struct Case {
        int mday, mon, hour, min, sec;
        const char* expected;
    } cases[] = {
        {5, 0, 9, 7, 3, "05 Jan 09:07:03"},
        {1, 1, 0, 0, 0, "01 Feb 00:00:00"},
        {31, 11, 23, 59, 59, "31 Dec 23:59:59"},
        {3, 1, 9, 15, 7, "03 Feb 09:15:07"},
    };
    for (const Case& c : cases) {
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_mday = c.mday;
        t.tm_mon = c.mon;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        char buf[80];
        format_stamp(&t, buf, sizeof buf);
        EXPECT_STREQ(c.expected, buf);
    }
    for (int m = 0; m < 12; ++m) {
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_mday = 10;
        t.tm_mon = m;
        char buf[80];
        format_stamp(&t, buf, sizeof buf);
        // Day 2, space 1, month 3, space 1, time 8: 15 in all.
        EXPECT_EQ(15u, strlen(buf));
        // The month starts at offset 3, after "10 "; the time follows it, hence the bounded
        // compare.
        EXPECT_EQ(0, strncmp(buf + 3, months[m], 3));
    }
}

}  // namespace
