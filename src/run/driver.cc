// The run: banner, options, log, the pass over the list, summary, shutdown.
#include <inttypes.h>

#include "platform/platform.h"
#include "tarv.h"

RunConfig run_config;
int16_t test_mode;
int64_t files_processed;
const char program_version[] = "1.0 10-27-95";
const char KEEP_FILE_NAME[] = "tmpflo.$$$";

namespace {

void print_banner() {
    console_printf("Tarv, %s\n", program_version);
    console_printf("%s", "Free software, provided as is, without warranty of any kind.\n");
    console_printf("%s", "Written and maintained by the Tarv developers;\n");
    console_printf("%s",
                   "send reports with the console output and the list to the Tarv tracker.\n");
    console_printf("\n");
}

void shut_down() {
    stream_flush_all();
    stream_close_all();
}

}  // namespace

int64_t run_tarv(int argc, char** argv) {
    platform_init();
    stop_signals_watch();
    files_processed = 0;
    test_mode = 0;
    keep_fp = nullptr;
    console_clear();
    print_banner();

    if (parse_args(argc, argv, &run_config) == 1) {
        show_usage();
        shut_down();
        return 1;
    }
    open_log();
    if (process_flo_list() == 1) {
        shut_down();
        return 0;
    }
    console_printf("\n\nFiles processed: %" PRId64 "\n", files_processed);
    if (log_fp != nullptr) {
        log_entry("Files processed: %" PRId64, files_processed);
        close_log();
    }
    shut_down();
    return files_processed;
}

int exit_status_of(int64_t result) {
    if (result > 255)
        return 255;
    return result < 0 ? 0 : static_cast<int>(result);
}
