// The run: banner, options, log, the pass over the list, summary, shutdown.
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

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
    ListRun run;
    console_clear();
    report(&run, MSG_BANNER, program_version);

    if (parse_args(argc, argv, &run) == 1) {
        show_usage(&run);
        shut_down();
        return 1;
    }
    open_log(&run);
    if (process_flo_list(&run) == PassEnd::NoList) {
        shut_down();
        return 0;
    }
    report_count(&run, MSG_FILES_PROCESSED, run.files_processed);
    if (log_open(&run))
        close_log(&run);
    shut_down();
    return run.files_processed;
}

int exit_status_of(int64_t result) {
    // The result is a count, never below 0.
    return result > 255 ? 255 : static_cast<int>(result);
}
