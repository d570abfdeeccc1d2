// The activity log and the reports: every message goes to the console and,
// while the log is open, to the log, in the order the run made it.
#ifndef TARV_LOG_LOG_H_
#define TARV_LOG_LOG_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "log/messages.h"

void open_log();
void close_log();

// Writes message msg with its argument: its console text, then its log twin.
void report(Message msg, const char* arg);
// The same for an argument of size bytes that may hold a NUL (a list line).
void report_bytes(Message msg, const char* arg, size_t size);
// The same for a message that shows a count; never held.
void report_count(Message msg, int64_t count);

// Reports held back rather than written: those of an entry that waits for
// the commit of its batch travel with it, and go out once it is done, each
// log entry stamped with the time it is written.
class HeldReports {
  public:
    void add(Message msg, const char* arg, size_t size);
    // Writes them all, in the order made, and forgets them.
    void write();
    void clear();
    bool empty() const {
        return held_.empty();
    }

  private:
    struct Held {
        Message msg;
        std::string arg;
    };
    std::vector<Held> held_;
};

// While held is set, every report goes there rather than out; null writes
// reports at once again.
void hold_reports_in(HeldReports* held);

#endif  // TARV_LOG_LOG_H_
