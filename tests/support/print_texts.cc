// Prints every text of tarv's and tarv-outbound's tables, as the programs
// print them, for the test that holds the manual pages to them
// (tests/manual). One text a line:
//
//   <program> TAB <number> TAB <where> TAB <text>
//
// where <where> is "console" or "log" for tarv, "out", "err" (after the
// program's name) or "err-alone" for tarv-outbound, and the text's
// backslashes, line ends and tabs are written as \\, \n and \t.
#include <stdio.h>

#include <string>

#include "log/messages.h"
#include "run/sweep_messages.h"

namespace {

std::string escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\')
            out += "\\\\";
        else if (*p == '\n')
            out += "\\n";
        else if (*p == '\t')
            out += "\\t";
        else
            out += *p;
    }
    return out;
}

void line(const char* program, int number, const char* where, const char* text) {
    printf("%s\t%d\t%s\t%s\n", program, number, where, escaped(text).c_str());
}

}  // namespace

int main() {
    for (int i = 0; i < MSG_COUNT; ++i) {
        const MessageText& text = message_text(static_cast<Message>(i));
        if (text.console != nullptr)
            line("tarv", i, "console", text.console);
        if (text.log != nullptr)
            line("tarv", i, "log", text.log);
    }
    for (int i = 0; i < static_cast<int>(SweepText::Count); ++i) {
        const SweepMessage& m = sweep_message(static_cast<SweepText>(i));
        const char* where = m.stream == SweepStream::Out   ? "out"
                            : m.stream == SweepStream::Err ? "err"
                                                           : "err-alone";
        line("tarv-outbound", i, where, m.format);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
