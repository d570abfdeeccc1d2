#include "log/messages.h"

#include <gtest/gtest.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "log/log.h"
#include "support/scratch.h"
#include "tarv.h"

namespace {

// A text's conversion must be what report() or report_count() passes, and
// there may be one at the most, or the output is undefined.
TEST(Messages, EveryTextTakesTheArgumentItIsGiven) {
    for (int msg = 0; msg < MSG_COUNT; ++msg) {
        const MessageText& text = message_text(static_cast<Message>(msg));
        EXPECT_EQ(msg, text.msg) << "out of order at " << msg;
        EXPECT_TRUE(text.console != nullptr || text.log != nullptr) << msg;
        const char* wanted = msg == MSG_FILES_PROCESSED ? "%" PRId64 : "%s";
        for (const char* t : {text.console, text.log}) {
            if (t == nullptr)
                continue;
            const char* first = strchr(t, '%');
            if (first == nullptr)
                continue;
            EXPECT_EQ(0, strncmp(first, wanted, strlen(wanted))) << t;
            EXPECT_EQ(nullptr, strchr(first + 1, '%')) << t;
        }
    }
}

// The log's entries without their time stamps, one a line.
std::string entries(const std::string& log) {
    std::string out;
    size_t at = 0;
    while ((at = log.find("\r\n_ ", at)) != std::string::npos) {
        size_t text = log.find(" Tarv ", at) + 6;
        size_t end = log.find("\r\n_ ", text);
        out += log.substr(text, end == std::string::npos ? end : end - text) + "\n";
        at = text;
    }
    return out;
}

TEST(Messages, HeldReportsComeOutAsTheyWereMade) {
    Scratch scratch;
    ListRun run;
    strcpy(run.run_config.log_name, "t.log");
    run.run_config.log_enabled = 1;
    open_log(&run);
    testing::internal::CaptureStdout();
    // Each entry's reports are held in its own set: one set is dropped
    // while another is still held, and goes out after what came between.
    HeldReports dropped, kept;
    char arg[16] = "dropped";
    ReportTo{&run, &dropped}(MSG_PROCESSING, arg);
    strcpy(arg, "first");
    ReportTo{&run, &kept}(MSG_PROCESSING, arg);
    strcpy(arg, "second");
    ReportTo{&run, &kept}(MSG_UPDATING_LIST, arg);  // console only
    ReportTo{&run, &kept}(MSG_LIST_UPDATED, arg);   // log only
    dropped.clear();
    strcpy(arg, "third");
    ReportTo{&run, nullptr}(MSG_SOURCE_COPIED, arg);
    kept.write(&run);
    EXPECT_TRUE(kept.empty());
    close_log(&run);
    fflush(stdout);
    EXPECT_EQ(
        "Source file copied to: third\n"
        "Processing: first\n"
        "Updating input file: second\n",
        testing::internal::GetCapturedStdout());
    EXPECT_EQ(
        "Begin 1.0 10-27-95\n"
        "Source file copied to: third\n"
        "Processing: first\n"
        "Updated input file: second\n"
        "End\n",
        entries(scratch.read("t.log")));
}

}  // namespace
