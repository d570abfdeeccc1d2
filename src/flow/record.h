// The record of a batch: what a run is about to name and destroy, committed
// before any of it is done, so that a run killed, or a machine that lost its
// power, in the middle of a batch is finished by the next run rather than
// left half done.
//
// It lies beside the list as "<base>.tvr" and holds, for every entry of the
// batch being committed, its mode (the one its line's first byte gives, or
// 3 for a rename, which gives the source's very file its target name), its
// line as read and where it lies, its source with the identity, size and
// time the copy began with, and its target. Each batch is added before its
// first barrier, which commits it with the copies; the count of batches in
// its head is committed before the marks and the renames of a batch that
// destroys anything, so that a mark or a rename on disk is always covered
// by a batch the head counts. The record keeps the batches of the run until
// their destructions are committed too (when it grows large, and at the end
// of the pass), and goes at the end; where a renamed file waits to go back
// to its source and the list could not be replaced, it stays for the next
// run.
//
// What a next run reads back is a claim, never an order. The file must be
// Tarv's own (never reached through a link, a regular file of one name, owned
// by the run's user and writable by nobody else) and whole (every batch the
// head counts there, each with its checksum); and a recorded entry is acted
// on only where the list, at the recorded place, holds the recorded line
// whose own first byte gives the recorded mode ("^" for a rename); where the
// source is the file that line names, resolved now; and where the target is
// this run's destination under that line's 8.3 name. A marked line's source
// is destroyed only where the target is another file than the source (but
// the source's very file, a move by a second name stopped half way) that
// holds the source's whole bytes. A rename is committed before its mark is
// written, and a cut may keep it without the mark: its line unmarked, its
// source's name gone and the recorded file (number, size, time, one name)
// under its target name, the line is marked now. A rename's line found
// marked, its source still the recorded file (by number), has the rename
// made, never over a file (or, where both names hold that file, the
// source's name removed).
// Those checks alone make harmless a record every byte of which a writer of
// the outbound chose: it can only confirm what the list asks. A record or
// an entry that fails them is reported, kept aside as
// "<base>.tvr.refused" for the operator, and nothing is destroyed on its
// word.
#ifndef TARV_FLOW_RECORD_H_
#define TARV_FLOW_RECORD_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "flow/entry.h"
#include "platform/status.h"

struct Stream;

class BatchRecord {
  public:
    // The record of the list open in list, at its place list_at (null in
    // test mode, where nothing is recorded).
    BatchRecord(ListRun* run, Stream* list, Place* list_at);
    ~BatchRecord();
    BatchRecord(const BatchRecord&) = delete;
    BatchRecord& operator=(const BatchRecord&) = delete;

    // What a run that stopped left: the recorded sources whose lines are
    // marked and that pass every check are destroyed (reported), and those
    // already destroyed are noted too: all are added to *finished, to be
    // committed before finish_dropped drops the record. Targets are looked at
    // in the destination run holds. False (reported) when the record or what
    // it names could not be read: the run must then leave the list as it is,
    // record and all, to a later one.
    bool finish_stopped_run(TransferRun* run, std::vector<const CopiedEntry*>* finished);
    void finish_dropped();
    // Adds the entries of a batch that are this list's, to be committed with
    // the copies: false when it cannot (they are then not committed). The
    // first barrier is a volume commit of the directory volume, where it is
    // not null: a record on that volume is committed by it, name and all.
    bool write(const std::vector<const Entry*>& entries, const Place* volume);
    // Writes the count of the batches written into the head, to be committed
    // (with the stream's fsync) before any mark of theirs: false when it
    // cannot be written.
    bool write_count();
    // Why the last write, or the record's making, failed.
    const Status& failure() const {
        return failure_;
    }
    // Whether it has grown so large that the destructions it records should
    // be committed, and the record begun anew.
    bool full() const;
    void restart();
    // The record's stream, while it is written.
    Stream* stream() const {
        return file_;
    }
    // Whether the record lies on the volume that holds dir (a volume commit
    // of it then commits the record too).
    bool on_volume_of(const Place* dir);
    // Closes the record and removes it: only once every destruction it
    // records is committed.
    void let_go();
    // Closes it and leaves it for the next run, which finishes by it what
    // this one could not.
    void leave();

  private:
    struct Recorded;
    struct Parsed;
    static bool read_entry(struct Fields* f, Recorded* r);
    enum class Verdict;
    bool finish_one(TransferRun* run, Place* at, const char* shown, bool* left);
    bool parse(const std::string& bytes, Parsed* parsed) const;
    Verdict check_and_finish(TransferRun* run, const Recorded& r);
    Verdict finish_marked_destruction(CopiedEntry* c, uint64_t index);
    Verdict finish_unmarked_rename(CopiedEntry* c, const Recorded& r);
    Verdict finish_marked_rename(CopiedEntry* c, const Recorded& r);
    bool read_line(const Recorded& r, std::string* raw);
    void keep_aside(Place* at);
    bool open(const Place* volume);
    bool create(Place* at, const Place* volume);

    ListRun* run_;
    Stream* list_;
    Place* list_at_;
    PlacePtr at_;     // the record's place, beside the list
    PlacePtr other_;  // its second name, for when something else holds the first
    // Whether finish_stopped_run left a record of a stopped run under each
    // name, for finish_dropped to remove.
    bool left_ = false, other_left_ = false;
    PlacePtr near_;  // the last source's place, whose directory the next may share
    char shown_[HOST_PATH_SIZE] = "";
    char other_shown_[HOST_PATH_SIZE] = "";
    FileMark list_id_ = {};
    bool list_known_ = false;
    Stream* file_ = nullptr;
    Place* file_at_ = nullptr;  // at_ or other_, whichever file_ is
    Status failure_;            // why the last write failed
    bool refused_names_said_ = false;
    bool marked_now_ = false;  // lines of renames found done, marked by this run
    int64_t size_ = 0;
    uint32_t batches_ = 0;                  // written since the record was begun
    int on_volume_ = -1;                    // on_volume_of's answer, once known
    const Place* on_volume_dir_ = nullptr;  // ... for this directory
    // The entries a stopped run left that were finished, and their sources.
    std::vector<CopiedEntry> finished_;
    std::vector<std::string> sources_;
    std::string text_;
};

// Whether a name is one the record may have beside a list (a list must never
// be taken for one).
bool named_like_record(const char* name);

#endif  // TARV_FLOW_RECORD_H_
