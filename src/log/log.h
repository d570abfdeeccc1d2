// The activity log and the reports: every message goes to the run's console
// and, while the run's log is open, to its log, in the order the run made
// it.
#ifndef TARV_LOG_LOG_H_
#define TARV_LOG_LOG_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "log/messages.h"
#include "platform/status.h"
#include "tarv.h"

// Opens the run's log when its configuration asks for one, and writes the
// head of its block; closes it with the block's end (a log the run does not
// own is only let go of).
void open_log(ListRun* run);
void close_log(ListRun* run);
// Whether the run's block of the log is open: its entries go to the log, or
// wait for it.
bool log_open(const ListRun* run);
// The head of a block in the log the run is given open, which it does not
// own; or, for a null log, of a block whose entries wait in sink.waiting.
void start_log_block(ListRun* run, Stream* log);
// Writes what the run's log entries held while they waited (sink.waiting)
// to the log, and lets the rest of its block, if it is still open, go there
// at once.
void release_log(ListRun* run, Stream* log);

// Writes message msg with its argument: its console text, then its log twin;
// for a failure, then its cause why: on standard error, as
// "tarv: <arg>: <reason>", standard output and the log keeping their texts
// as they are (in the run's sink.reasons where it has no console).
void report(ListRun* run, Message msg, const char* arg, const Status& why = Status());
// The same for an argument of size bytes that may hold a NUL (a list line).
void report_bytes(ListRun* run, Message msg, const char* arg, size_t size,
                  const Status& why = Status());
// The same for a message that shows a count.
void report_count(ListRun* run, Message msg, int64_t count);

// While on, the run's console lines wait, to go out in one write when it is
// turned off again (an entry's lines, once its source is done).
void console_gather(ListRun* run, bool on);

// Reports held back rather than written: those of an entry that waits for
// the commit of its batch travel with it, and go out once it is done, each
// log entry stamped with the time it is written. Once they are out, what the
// entry reports after them goes out at once.
class HeldReports {
  public:
    void add(Message msg, const char* arg, size_t size, const Status& why = Status());
    void add(Message msg, const char* arg, const Status& why = Status());
    // Writes them all to the run, in the order made, and forgets them; from
    // then on every report goes to the run at once.
    void write(ListRun* run);
    void clear();
    bool empty() const {
        return held_.empty();
    }

  private:
    struct Held {
        Message msg;
        std::string arg;
        Status why;
    };
    std::vector<Held> held_;
    ListRun* out_ = nullptr;  // the run they went out to
};

// Where a report goes: held with an entry's own, or straight to its run.
struct ReportTo {
    ListRun* run;
    HeldReports* held;  // null: written at once
    void operator()(Message msg, const char* arg, const Status& why = Status()) const;
};

#endif  // TARV_LOG_LOG_H_
