// The run: banner, options, log, the pass over the list, summary, shutdown.
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

RunConfig run_config;
int16_t test_mode;
int64_t files_processed;
const char program_version[] = "1.0 10-27-95";
const char KEEP_FILE_NAME[] = "tmpflo.$$$";

namespace {

void shut_down() {
    stream_flush_all();
    stream_close_all();
}

}  // namespace

int64_t run_tarv(int argc, char** argv) {
    platform_init();
    memory_reserve();
    stop_signals_watch();
    files_processed = 0;
    test_mode = 0;
    console_clear();
    report(MSG_BANNER, program_version);

    if (parse_args(argc, argv, &run_config) == 1) {
        show_usage();
        shut_down();
        return 1;
    }
    open_log();
    if (process_flo_list() == PassEnd::NoList) {
        shut_down();
        return 0;
    }
    report_count(MSG_FILES_PROCESSED, files_processed);
    if (log_fp != nullptr)
        close_log();
    shut_down();
    return files_processed;
}

int exit_status_of(int64_t result) {
    // The result is a count, never below 0.
    return result > 255 ? 255 : static_cast<int>(result);
}
