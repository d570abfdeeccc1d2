// The list as its own journal: a handled line's first byte becomes "~" in
// place, and a line that stays after all gets its own first byte back.
// Nothing else of the list is ever written while the pass reads it.
#ifndef TARV_FLOW_JOURNAL_H_
#define TARV_FLOW_JOURNAL_H_

#include <vector>

#include "flow/entry.h"
#include "platform/status.h"

struct Stream;

// The mark of a line that was handled; mailers mark what they sent so.
enum { HANDLED_MARK = '~' };

class Journal {
  public:
    explicit Journal(Stream* list) : list_(list) {}

    // The marks of every entry at Stage::Marking of entries, the list's own
    // in the order of the list.
    bool write_marks(const std::vector<const Entry*>& entries);
    // Writes the line's own first byte back over its mark.
    bool put_back(const Entry& entry);
    // Whether the line's first byte reads, now, as it was read.
    bool reads_as_read(const Entry& entry);
    // fsync of the list: every mark and put-back byte written so far.
    bool commit();
    // Why a write or the commit of the list failed.
    Status failure() const;

  private:
    bool write_mark(int64_t start);
    bool write_span(const std::vector<const Entry*>& batch, size_t from, size_t to);

    Stream* list_;
    std::vector<char> span_;
};

#endif  // TARV_FLOW_JOURNAL_H_
