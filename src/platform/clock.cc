/*
 * Builds the stamp with snprintf from a fixed month table.
 */
#include "platform/clock.h"

#include <stdio.h>

void format_stamp(const struct tm* t, char* buf, size_t size) {
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A month outside 0 to 11 would index past the table, so it becomes Jan.
    int month = t->tm_mon >= 0 && t->tm_mon < 12 ? t->tm_mon : 0;
    snprintf(buf, size, "%02d %s %02d:%02d:%02d", t->tm_mday, kMonths[month], t->tm_hour, t->tm_min,
             t->tm_sec);
}
