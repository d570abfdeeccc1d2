// Shared state and declarations of Tarv, the flow-list mover.
//
// The program is one straight pass over a few globals: the run driver fills
// them, the flow-list pass and the entry transfer read them, and the activity
// log writes to log_fp while it is open.
#ifndef TARV_TARV_H_
#define TARV_TARV_H_

#include <stddef.h>
#include <stdint.h>

struct Stream;

// Every text field holds at most 79 characters and its terminator.
enum { FIELD_SIZE = 80 };

struct RunConfig {
    char dest_dir[FIELD_SIZE];  // always ends in a backslash once accepted
    char flo_name[FIELD_SIZE];
    char log_name[FIELD_SIZE];
    int16_t log_enabled;
};

// Transfer modes, chosen by the first character of a list line.
enum { XFER_COPY = 0, XFER_TRUNCATE = 1, XFER_DELETE = 2 };

// A list line is one entry of at most ENTRY_MAX bytes: paths on today's
// hosts are far longer than DOS's. A longer line can name no file.
enum { ENTRY_MAX = 4096 };
// Room for any host path Tarv forms.
enum { HOST_PATH_SIZE = 4096 + 16 };

extern RunConfig run_config;
extern int16_t test_mode;
extern Stream* log_fp;
extern Stream* keep_fp;
// The entries of the list that the run tried to transfer, whatever became of
// them: the summary's count and the exit status. 64 bits, so that no list
// can wrap it to a negative number.
extern int64_t files_processed;
extern const char program_version[];
extern const char KEEP_FILE_NAME[];

// Run control (src/run).
int64_t run_tarv(int argc, char** argv);
int parse_args(int argc, char** argv, RunConfig* config);
void show_usage();
// The process's exit status for run_tarv's result: at most 255.
int exit_status_of(int64_t result);

// Flow-list transfer (src/flow).
// PASS_DONE once the list has been processed; PASS_NO_LIST when the run
// stopped before it, its list not taken (reported), and no summary follows.
enum { PASS_DONE = 0, PASS_NO_LIST = 1 };
int process_flo_list();
// Results of transferring an entry: handled, its line dropped; or the line
// stays in the list for a later run.
enum { XFER_HANDLED = 0, XFER_STAYS = 1 };

// The mode of a list line by its first character, and where its source path
// begins: "#" truncates, "^" (or "-") deletes, "@" only copies, and any other
// character is the path's own first one, copied only.
int transfer_mode(const char* line, const char** source);
// Whether a line's first character says it was sent already ("~", or "!"),
// so that the line is dropped without a transfer.
bool is_sent_mark(char c);
void make_target_name(const char* source, char* name, unsigned size);
const char* name_part(const char* path);
// Forgets what the transfer learnt in this run, for tests that run many.
void transfer_reset();

// Busy flags (src/flow/busy_flag.cc). The name of the flag beside list with
// extension ext, in the case of the list's own extension.
void flag_name(const char* list, const char* ext, char* name, size_t size);
// Takes the busy flag of the list at host path list_host: 0 when taken; 1 when
// another program holds it (or the node's call flag); -1 when it cannot be
// created. *flag names the flag concerned.
int take_busy_flag(const char* list_host, const char** flag);
void release_busy_flag();

// Activity log (src/log).
void open_log();
void close_log();

// Writes message msg (one of MSG_*, src/log/messages.h) with its argument:
// its console text, then its log twin.
void report(int msg, const char* arg);
// The same for a message that shows a count; never held.
void report_count(int msg, int64_t count);
// While held, reports are kept, in order, rather than written; released, the
// reports numbered from to to (as held_reports counted them) are written.
void hold_reports(bool on);
size_t held_reports();
void release_reports(size_t from, size_t to);
// Drops the held reports numbered below to, or all of them.
void drop_held_reports_before(size_t to);
void drop_held_reports();

#endif  // TARV_TARV_H_
