// The state of one list's run of Tarv, the flow-list mover, and the calls
// between its three parts.
//
// The run driver (src/run) fills a ListRun's run_config and test_mode and
// runs the pass over the list (src/flow), which reports every step through
// the activity log (src/log) and counts the entries it processed in the
// run's files_processed. Nothing of a run is global: every part takes the
// run it works for. The declarations of each subject are in the header
// beside its code: src/flow/naming.h, src/flow/busy_flag.h, src/log/log.h.
#ifndef TARV_TARV_H_
#define TARV_TARV_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

struct Stream;

// Every text field holds at most 79 characters and its terminator.
enum { FIELD_SIZE = 80 };

struct RunConfig {
    char dest_dir[FIELD_SIZE];  // always ends in a backslash once accepted
    char flo_name[FIELD_SIZE];
    char log_name[FIELD_SIZE];
    int16_t log_enabled;
};

// A list line is one entry of at most ENTRY_MAX bytes: paths on today's
// hosts are far longer than DOS's. A longer line can name no file.
enum { ENTRY_MAX = 4096 };
// Room for any host path Tarv forms.
enum { HOST_PATH_SIZE = 4096 + 16 };

extern const char program_version[];
extern const char KEEP_FILE_NAME[];

// Where a run's reports go (log.h): whether its console lines go to
// standard output, and whether they are gathered, to go out in one write
// when an entry is done; and how its log is shared with other runs.
struct ReportSink {
    bool console = true;
    bool gathering = false;
    // The log stream is the run's own, closed as its block ends; else it is
    // another's (a sweep's), and the block ends without closing it.
    bool owns_log = true;
    // A block of the log is open: its entries are written, or wait.
    bool logging = false;
    // While set, the log's entries wait here rather than go to the log, to
    // be written once the blocks before this run's are whole.
    std::string* waiting = nullptr;
    // The system's reasons for the run's failures, one line each
    // ("<what failed>: <reason>\n"), where there is no console to give them
    // on standard error: for a sweep to tell with the list.
    std::string reasons;
};

// One list's run: the run-wide names as its members, and where its reports
// go. tarv's run makes one; a sweep of many lists makes one for each.
struct ListRun {
    RunConfig run_config = {};
    int16_t test_mode = 0;
    // The activity log, while it is open; null for none.
    Stream* log_fp = nullptr;
    // The keep file, held from the start of the pass (locked, emptied when
    // the first line stays); null when it could not be opened.
    Stream* keep_fp = nullptr;
    // The entries of the list that the run tried to transfer, whatever
    // became of them: the summary's count and the exit status. 64 bits, so
    // that no list can wrap it to a negative number.
    int64_t files_processed = 0;
    // The keep file's name, in the current directory: KEEP_FILE_NAME, or one
    // of a sweep's own for each of its lists.
    const char* keep_name = KEEP_FILE_NAME;
    ReportSink sink;
};

// Run control (src/run).
int64_t run_tarv(int argc, char** argv);
// Fills run->run_config and run->test_mode from the arguments: 0 when they
// are accepted, 1 when the run must not go on (reported).
int parse_args(int argc, char** argv, ListRun* run);
void show_usage(ListRun* run);
// The process's exit status for run_tarv's result: at most 255.
int exit_status_of(int64_t result);

// The pass over the list (src/flow): Done once the list has been processed;
// NoList when the run stopped before it, its list not taken (reported), and
// no summary follows.
enum class PassEnd { Done, NoList };
PassEnd process_flo_list(ListRun* run);

#endif  // TARV_TARV_H_
