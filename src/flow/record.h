// The record of a batch: what a run is about to name and destroy, committed
// before any of it is done, so that a run killed, or a machine that lost its
// power, in the middle of a batch is finished by the next run rather than
// left half done.
//
// It lies beside the list as "<base>.tvr" and holds, for every entry of the
// batch being committed, its line as read and where it lies, its source with
// the identity, size and time the copy began with, its target, and the
// identity of the copy that is to take the target name. Each batch is added
// before its first barrier, which commits it with the copies; the record
// keeps the batches of the run until their destructions are committed too
// (when it grows large, and at the end of the pass), and goes at the end.
#ifndef TARV_FLOW_RECORD_H_
#define TARV_FLOW_RECORD_H_

#include <string>
#include <vector>

#include "flow/entry.h"

struct Stream;

class BatchRecord {
  public:
    // The record of the list open in list, at its place list_at (null in
    // test mode, where nothing is recorded).
    BatchRecord(Stream* list, Place* list_at);

    // What a run that stopped left: the recorded sources whose lines are
    // marked, that are still as recorded and whose copies are whole are
    // destroyed (reported); a copy of the record's that lies under its
    // target name while its line reads as before, and differs from its
    // source, is removed, so that the line is copied again (one whose source
    // is gone stays, holding its bytes). The sources destroyed are
    // added to *destroyed, to be committed before finish_dropped drops the
    // record.
    void finish_stopped_run(std::vector<const CopiedEntry*>* destroyed);
    void finish_dropped();
    // Adds the batch's entries, to be committed with the copies: false when
    // it cannot (the batch is then not committed).
    bool write(const std::vector<Entry>& batch);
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
    bool on_volume_of(Place* dir);
    // Closes the record and removes it: only once every destruction it
    // records is committed.
    void let_go();

  private:
    struct Recorded;
    bool parse(const std::string& bytes, std::vector<Recorded>* entries) const;
    bool finish(const Recorded& r, CopiedEntry* c);
    bool open();

    Stream* list_;
    PlacePtr at_;  // the record's place, beside the list
    FileMark list_id_ = {};
    bool list_known_ = false;
    Stream* file_ = nullptr;
    int64_t size_ = 0;
    int on_volume_ = -1;  // on_volume_of's answer, once known
    // The entries a stopped run left that were finished, and their sources.
    std::vector<CopiedEntry> finished_;
    std::vector<std::string> sources_;
    std::string text_;
};

#endif  // TARV_FLOW_RECORD_H_
