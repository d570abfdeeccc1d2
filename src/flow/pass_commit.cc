// The batches of the pass: their commits, and every step that moves an
// entry of a batch on (the stages and invariants are in pass.h).
#include <utility>

#include "flow/pass.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

void Pass::settle(Entry* entry, Stage final_stage) {
    entry->move_to(final_stage);
    transfer_release(entry->copy());
    if (final_stage != Stage::Abandoned)
        ++entry->run->files_processed;
}

// Begins the batch's first barrier: each list's record of its entries and
// the copies' bytes made durable, while the next batch is copied. Where the
// volume commit is honoured that is one syncfs of the destination's volume
// (and the fsync of a record on another); elsewhere every copy is committed
// by an fsync of its own. A list whose record cannot be written has its
// entries of the batch fail.
void Pass::start_commit(Batch* batch) {
    if (batch->entries.empty())
        return;
    barrier_.clear();
    batch->recorded = true;
    for (PassList* l : batch->lists()) {
        // The record keeps every batch until its destructions are committed.
        if (l->record.full()) {
            commit_destructions();
            l->record.restart();
        }
        if (!l->record.write(batch->entries_of(l), volume_mode_ ? transfers_.dest : nullptr)) {
            for (Entry& e : batch->entries) {
                if (e.list == l)
                    e.fail_barrier(l->record.failure());
            }
            continue;
        }
        // The volume commit of the destination commits a record on its
        // volume.
        bool covered = volume_mode_ && l->record.on_volume_of(transfers_.dest);
        if (!covered)
            barrier_.add(l->record.stream(), nullptr, l);
    }
    for (Entry& e : batch->entries) {
        // A file of the very same bytes stands in for a copy that is about
        // to be trusted with them: it is committed like one.
        if (!volume_mode_ && !e.barrier_failed)
            add_copy(&e);
    }
    file_commit_start(transfers_.dest, barrier_.files, volume_mode_);
}

void Pass::Barrier::add(Stream* file, Entry* owner, PassList* list) {
    files.push_back(file);
    owners.push_back(owner);
    lists.push_back(list);
}

void Pass::Barrier::clear() {
    files.clear();
    owners.clear();
    lists.clear();
}

// Waits for the barrier begun: false when it failed as a whole (the
// volume's commit). An entry whose own file failed has failed on its own,
// and so has every entry of a list whose own file failed.
bool Pass::Barrier::wait(Batch* batch) {
    std::vector<Stream*> failed;
    Status why;
    bool whole = file_commit_wait(&failed, &why);
    for (Stream* s : failed) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i] != s)
                continue;
            if (owners[i] != nullptr) {
                owners[i]->fail_barrier(why);
                continue;
            }
            for (Entry& e : batch->entries) {
                if (e.list == lists[i])
                    e.fail_barrier(why);
            }
        }
    }
    if (!whole)
        batch->failure.keep_first(why);
    clear();
    return whole;
}

// Adds the entry's copy to the files the barrier commits: the stream it is
// still open in, or the file under its target name opened again (a move's,
// at its source until it is renamed). One that cannot be opened fails the
// entry, and no other.
void Pass::add_copy(Entry* e) {
    Stream* copy = e->copied.out;
    if (copy == nullptr) {
        bool at_source = e->kind == EntryKind::Renames && !e->copied.renamed;
        Status why;
        copy = transfer_open_to_commit(at_source ? e->copied.place : e->copied.to, &why);
        if (copy == nullptr) {
            e->fail_barrier(why);
            return;
        }
        reopened_.push_back(copy);
    }
    barrier_.add(copy, e, e->list);
}

// Copied -> CopiesDurable, Moving -> CopiesDurable, Linked -> Named: waits
// for the barrier that start_commit began, which made the batch's record
// durable, and the bytes of every copy and of every file to be renamed. A
// move's second name is committed with its data: by the volume commit, else
// by the destination directory's fsync after the file's own. An entry whose
// own part failed stays where it is, to be withdrawn.
bool Pass::commit_copies(Batch* batch) {
    bool ok = barrier_.wait(batch) && batch->recorded;
    for (Stream* s : reopened_)
        stream_close(s);
    reopened_.clear();
    bool moves = false;
    for (const Entry& e : batch->entries)
        moves = moves || e.stage == Stage::Linked;
    if (ok && moves && !volume_mode_) {
        Status synced = file_sync_at(transfers_.dest);
        batch->failure.keep_first(synced);
        ok = synced.ok();
    }
    if (ok) {
        for (Entry& e : batch->entries) {
            if (!e.barrier_failed)
                e.move_to(e.stage == Stage::Linked ? Stage::Named : Stage::CopiesDurable);
        }
    }
    return ok;
}

// CopiesDurable -> Named, or Withdrawn when the name cannot be had: only a
// durable copy gets a target name. False when a stop request came first:
// the copies not named yet keep no name.
bool Pass::name_copies(Batch* batch) {
    for (Entry& e : batch->entries) {
        if (e.stage != Stage::CopiesDurable || e.kind == EntryKind::Renames)
            continue;  // a move has its name, a rename waits for its record's count
        if (stop_requested() != nullptr)
            return false;
        bool named = transfer_name(&transfers_, &e.run->run_config, e.copy());
        e.move_to(named ? Stage::Named : Stage::Withdrawn);
    }
    return true;
}

// The batch's second barrier, for its names: the destination directory's
// fsync, and where the volume commit is not honoured every named copy's own
// fsync as well (a FUSE file system sees no directory's). That is spared
// where the file system logs its names in order and the lists are on the
// destination's volume: a list's own flush, which comes before any of its
// lines may go, then makes the names durable. A list whose entries of the
// batch destroy has its record's count of batches committed with it, so
// that no mark on disk is ever past what the record counts. Then the copies
// are let go of; one that may then not be whole is Withdrawn.
bool Pass::commit_names(Batch* batch) {
    bool ok = true;
    bool named = false;
    bool each = false;
    barrier_.clear();
    // The records on the destination's volume, whose counts its volume
    // commit may make durable with the names.
    std::vector<PassList*> on_volume;
    for (PassList* l : batch->lists()) {
        each = each || (!volume_mode_ && !(file_names_logged_in_order(transfers_.dest) &&
                                           l->record.on_volume_of(transfers_.dest)));
        if (!batch->destroys(l))
            continue;
        if (!l->record.write_count()) {
            for (Entry& e : batch->entries) {
                if (e.list == l)
                    e.fail_barrier(l->record.failure());
            }
            continue;
        }
        if (volume_mode_ && l->record.on_volume_of(transfers_.dest))
            on_volume.push_back(l);
        else
            barrier_.add(l->record.stream(), nullptr, l);
    }
    for (Entry& e : batch->entries) {
        if (e.stage != Stage::Named || e.kind == EntryKind::Moves)
            continue;
        named = true;
        if (each)
            add_copy(&e);
    }
    // The records of many lists are committed with the names by one volume
    // commit; one list's record by its own fsync, beside the directory's.
    bool whole = on_volume.size() > 1;
    if (!whole) {
        for (PassList* l : on_volume)
            barrier_.add(l->record.stream(), nullptr, l);
    }
    // The files' fsyncs run while the directory's is made.
    bool files = !barrier_.files.empty();
    if (files || whole)
        file_commit_start(transfers_.dest, barrier_.files, whole);
    if (named && !whole) {
        Status synced = file_sync_at(transfers_.dest);
        batch->failure.keep_first(synced);
        ok = synced.ok() && ok;
    }
    if (files || whole)
        ok = barrier_.wait(batch) && ok;
    for (Stream* s : reopened_)
        stream_close(s);
    reopened_.clear();
    for (Entry& e : batch->entries) {
        if (e.stage != Stage::Named || e.kind == EntryKind::Moves)
            continue;
        if (!transfer_close_copy(e.copy()))
            e.move_to(Stage::Withdrawn);
    }
    return ok;
}

// CopiesDurable -> Named, or Withdrawn, for a rename: its source's very
// file gets its target name now that the record's count is durable
// (commit_names), to be committed with the marks. Named -> Marking: every
// plain copy, every move, and every entry whose source is still the file
// that was copied, as it was. A source that changed is not destroyed. A
// move's source is looked at only as it is destroyed: its target is its
// very file, so nothing was copied that could differ. False
// when a stop request came before every source was looked at: then no
// entry is chosen, and no mark may be in any list.
bool Pass::choose_marks(Batch* batch, bool names) {
    if (!names)
        return true;
    std::vector<bool> chosen(batch->entries.size());
    for (size_t i = 0; i < batch->entries.size(); ++i) {
        Entry& e = batch->entries[i];
        if (e.kind == EntryKind::Renames && e.stage == Stage::CopiesDurable && !e.barrier_failed) {
            if (stop_requested() != nullptr)
                return false;
            e.move_to(transfer_rename(e.copy()) ? Stage::Named : Stage::Withdrawn);
        }
        if (e.stage != Stage::Named || e.barrier_failed)
            continue;
        if (e.kind == EntryKind::Destroys && stop_requested() != nullptr)
            return false;
        chosen[i] = e.kind != EntryKind::Destroys || transfer_source_unchanged(e.copy());
    }
    for (size_t i = 0; i < batch->entries.size(); ++i) {
        if (chosen[i])
            batch->entries[i].move_to(Stage::Marking);
    }
    return true;
}

void Pass::commit_marks(Batch* batch) {
    // The renames are made durable before any mark is written, the names in
    // the destination and the first names gone: a line that reads as done
    // on disk then has its file under its target name (invariant 4). A cut
    // after the renames leaves their lines unmarked, and a next run marks
    // them by the record. Where the renames cannot be committed, no list
    // that destroys gets its marks.
    std::vector<Place*> moved_from;
    for (Entry& e : batch->entries) {
        if (e.copied.renamed)
            moved_from.push_back(e.copied.place);
    }
    Status renames = moved_from.empty() ? Status() : commit_renames(moved_from);
    std::vector<PassList*> lists = batch->lists();
    std::vector<PassList*> to_commit;
    bool on_volume = volume_mode_;
    for (PassList* l : lists) {
        bool destroys = batch->destroys(l);
        if (destroys && !renames.ok()) {
            l->marks_failure = renames;
            continue;
        }
        bool written = l->journal.write_marks(batch->entries_of(l));
        l->marks_failure = written ? Status() : l->journal.failure();
        if (written && destroys) {
            to_commit.push_back(l);
            on_volume = on_volume && l->record.on_volume_of(transfers_.dest);
        }
    }
    if (on_volume && to_commit.size() > 1) {
        file_commit_start(transfers_.dest, {}, true);
        Status why;
        if (!file_commit_wait(nullptr, &why)) {
            for (PassList* l : to_commit)
                l->marks_failure = why;
        }
    } else {
        for (PassList* l : to_commit) {
            if (!l->journal.commit())
                l->marks_failure = l->journal.failure();
        }
    }
    for (Entry& e : batch->entries) {
        if (e.stage == Stage::Marking && e.list->marks_failure.ok() && batch->destroys(e.list))
            e.move_to(Stage::MarkDurable);
    }
}

// The directories a batch's moves changed: the destination's, and each
// source's once.
Status Pass::commit_renames(const std::vector<Place*>& from) {
    Status why = file_sync_at(transfers_.dest);
    std::vector<std::string> done;
    for (Place* at : from) {
        std::string host = place_host(at);
        std::string dir =
            host.substr(0, static_cast<size_t>(name_part(host.c_str()) - host.c_str()));
        bool seen = false;
        for (const std::string& d : done)
            seen = seen || d == dir;
        if (seen)
            continue;
        done.push_back(dir);
        why.keep_first(file_sync_at(at));
    }
    return why;
}

// True when the entry's work is done: its source destroyed (from
// MarkDurable, invariant 2), or a plain copy's name committed. Else it is to
// stay: *changed tells that its source changed after its mark was written.
bool Pass::finish_entry(Entry* e, const Batch& batch, bool copies, bool names, bool* changed) {
    if (e->stage == Stage::Withdrawn)
        return false;  // its copy could not be named (reported)
    if (!copies || !names || e->barrier_failed) {
        // A copy that may not be durable must not pass for the file. A
        // barrier the batch shared failed for each of its entries.
        transfer_discard(e->copy());
        Status why = e->barrier_why;
        why.keep_first(batch.failure);
        report(e->run, MSG_COPY_FAILED, e->copied.target, why);
        e->move_to(Stage::Withdrawn);
        return false;
    }
    if (e->stage == Stage::Named) {
        // Its source changed before its mark was chosen: its line was never
        // marked, whatever became of the others' marks, and its copy holds
        // bytes the source no longer has.
        transfer_source_changed(e->copy());
        e->move_to(Stage::Withdrawn);
        return false;
    }
    if (!e->list->marks_failure.ok()) {
        e->list->list_failure.keep_first(e->list->marks_failure);
        report(e->run, MSG_LIST_NOT_UPDATED, e->run->run_config.flo_name, e->list->marks_failure);
        // A moved file goes back to its source once its line reads as not
        // done.
        *changed = e->copied.renamed;
        return false;
    }
    if (e->kind == EntryKind::Plain) {
        transfer_report_copied(e->copy());
        return true;
    }
    FinishResult done = transfer_finish(e->copy());
    // A moved file whose first name cannot be removed would keep two names
    // for good, and what a tosser appends to the one would be in the other:
    // its second name goes, once its line reads as not done, as a changed
    // source's copy does.
    *changed = done == FinishResult::Changed ||
               (done == FinishResult::Stays && e->kind == EntryKind::Moves);
    // A rename is committed already, before its mark.
    if (done == FinishResult::Handled && !e->copied.renamed)
        note_destroyed(e->copied);
    return done == FinishResult::Handled;
}

// The directories whose files the pass destroyed, and the files it emptied:
// what must be on disk before the lists' new contents drop their lines.
void Pass::note_destroyed(const CopiedEntry& c) {
    const char* source = c.source;
    const char* name = name_part(source);
    std::string dir(source, static_cast<size_t>(name - source));
    // Where the source was destroyed: at its place, else (a run that
    // stopped before) where its path leads now.
    Place* at = c.place != nullptr ? place_copy(c.place) : place_open_source(source, nullptr);
    if (at == nullptr)
        return;  // nothing can be committed there: as a failed commit
    Destroyed* d = nullptr;
    for (Destroyed& known : destroyed_) {
        if (known.dir == dir)
            d = &known;
    }
    if (d == nullptr) {
        destroyed_.emplace_back();
        d = &destroyed_.back();
        d->dir = dir;
        d->at = place_copy(at);
    }
    if (c.mode == XferMode::XFER_TRUNCATE)
        d->emptied.push_back(at);
    else
        place_close(at);
}

Pass::Destroyed::~Destroyed() {
    place_close(at);
    for (Place* p : emptied)
        place_close(p);
}

// Commits the destructions: one volume commit of each directory's volume
// where it is honoured, else the directory's fsync and each emptied file's.
// A line is dropped only once its source's end is on disk too, so that a
// power cut cannot bring back a bundle whose line is gone, to be sent again.
void Pass::commit_destructions() {
    for (const Destroyed& d : destroyed_) {
        if (file_volume_commit_honoured(d.at)) {
            file_commit_start(d.at, {}, true);
            file_commit_wait();
            continue;
        }
        file_sync_at(d.at);
        for (Place* emptied : d.emptied) {
            Stream* s = stream_open_at(emptied, OpenMode::binary(Access::Update));
            if (s != nullptr) {
                stream_sync(s);
                stream_close(s);
            }
        }
    }
    destroyed_.clear();
}

// Marking, MarkDurable -> PutBack. False when the byte cannot be written,
// and the mark may stay.
bool Pass::put_back(Entry* e) {
    e->move_to(Stage::PutBack);
    e->list->put_back_held = true;
    return e->list->journal.put_back(*e);
}

// PutBack -> PutBackDurable.
bool Pass::commit_put_back(Entry* e) {
    if (!e->list->journal.commit())
        return false;
    e->list->put_back_held = false;
    e->move_to(Stage::PutBackDurable);
    return true;
}

// PutBackDurable -> Withdrawn (invariant 4).
void Pass::withdraw(Entry* e) {
    transfer_withdraw(e->copy());
    e->move_to(Stage::Withdrawn);
}

// Copied, CopiesDurable, Named -> Withdrawn: an entry whose line was never
// marked has its copy taken back, named or not (invariant 5 holds in
// transfer_withdraw).
void Pass::withdraw_copy(Entry* e) {
    if (e->stage == Stage::Withdrawn)
        return;
    transfer_withdraw(e->copy());
    transfer_drop(e->copy());
    e->move_to(Stage::Withdrawn);
}

// Only a line whose first byte reads as it was: the new contents take the
// line from the list as it reads now, or from the keep file.
// A renamed file always waits: where its line's first byte cannot even be
// read back, the list's new contents still hold the line as it was read.
void Pass::defer_withdrawal(const Entry& e) {
    PassList* l = e.list;
    if (l->journal.reads_as_read(e) || e.copied.renamed) {
        l->deferred.push_back({e.text.substr(e.source_at), e.copied});
        // The entry lets go of its places when it is done; the withdrawal
        // looks at the source by its path, and takes the copy back in the
        // destination held.
        CopiedEntry& c = l->deferred.back().copied;
        // Its reports, when it is taken back, go to the run at once. A moved
        // file goes back to its source's place.
        c.tell = ReportTo{e.run, nullptr};
        c.place = c.renamed ? place_copy(c.place) : nullptr;
        c.temp_at = nullptr;
        c.to = c.to != nullptr ? place_copy(c.to) : nullptr;
    }
}

bool Pass::withdraw_deferred(PassList* l, bool list_replaced) {
    bool moved_left = false;
    for (PassList::Withdrawal& w : l->deferred) {
        if (!list_replaced) {
            moved_left = moved_left || w.copied.renamed;
            continue;
        }
        w.copied.source = w.source.c_str();
        transfer_withdraw(&w.copied);
    }
    for (PassList::Withdrawal& w : l->deferred)
        transfer_release(&w.copied);
    l->deferred.clear();
    return moved_left;
}

// A line that stays after all must not read as done to a run that follows a
// kill: its own first byte goes back (committed with the next batch or with
// the list's new contents, or by abandon when the list stops). So does that
// of a line whose mark failed to be written or committed: the mark may be in
// the list all the same. A copy whose source changed goes only once its line
// reads so on disk.
void Pass::settle_staying(Entry* e, bool changed) {
    if (!e->mark_may_be_there())
        return;
    bool back = put_back(e);
    if (changed) {
        if (back && commit_put_back(e))
            withdraw(e);
        else
            defer_withdrawal(*e);
    }
}

// Entries that one entry at a time would never have reached, of lists that
// stop here (with lists, others that stop here too): their lines must read
// as before for the next run, and their copies not be there. A copy goes
// only once its line's own first byte is back on disk; where that cannot be
// made sure, the copy stays. The first bytes put back before them in those
// lists are committed with theirs, once a list.
void Pass::abandon(const std::vector<Entry*>& entries, std::vector<PassList*> lists,
                   const char* signal) {
    std::vector<bool> back(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry* e = entries[i];
        e->list->stop(e->start);
        bool known = false;
        for (PassList* l : lists)
            known = known || l == e->list;
        if (!known)
            lists.push_back(e->list);
        if (e->mark_may_be_there())
            back[i] = put_back(e);
    }
    std::vector<PassList*> synced;
    for (PassList* l : lists) {
        if (!l->put_back_held || l->journal.commit()) {
            l->put_back_held = false;
            synced.push_back(l);
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry* e = entries[i];
        bool durable = false;
        for (PassList* l : synced)
            durable = durable || l == e->list;
        if (e->stage != Stage::PutBack) {
            withdraw_copy(e);
        } else if (back[i] && durable) {
            e->move_to(Stage::PutBackDurable);
            withdraw(e);
        } else {
            defer_withdrawal(*e);
        }
        settle(e, Stage::Abandoned);
    }
    if (signal != nullptr)
        report_stop(signal, lists);
}

// "Stop requested" in the reports of each list the stop cut short, and of
// the list being read: after its last entry done.
void Pass::report_stop(const char* signal, const std::vector<PassList*>& lists) {
    std::vector<PassList*> told = lists;
    bool reading = false;
    for (PassList* l : told)
        reading = reading || l == reading_;
    if (!reading && reading_ != nullptr)
        told.push_back(reading_);
    for (PassList* l : told) {
        if (signal != nullptr)
            report(l->run, MSG_STOP_REQUESTED, signal);
        else
            report(l->run, MSG_OUT_OF_MEMORY, "");
    }
}

// Completes the commit of a batch, begun by start_commit, with as few
// barriers as the host allows: the copies, then the marks of the entries
// whose sources are still as copied, then the sources are destroyed, each
// entry finished in its turn exactly as one entry at a time would be. False
// when the whole pass must stop; a list that must stop alone stops, the
// rest of its entries left as they are.
bool Pass::commit(Batch* batch) {
    std::vector<Entry>& entries = batch->entries;
    if (entries.empty())
        return true;
    bool destroys = batch->destroys();
    // A stop request is honoured at every step of the commit, within one
    // file's call: until the marks are written by leaving the whole batch
    // as if the pass had stopped before it, and then after the entry in
    // progress.
    bool copies = commit_copies(batch);
    if (!copies && stop_requested() != nullptr)
        return stop_in_commit(batch);
    if (copies && !name_copies(batch))
        return stop_in_commit(batch);
    bool names = copies && commit_names(batch);
    if (copies && !names && stop_requested() != nullptr)
        return stop_in_commit(batch);
    if (!choose_marks(batch, names))
        return stop_in_commit(batch);
    if (names)
        commit_marks(batch);
    const char* stopped = nullptr;
    std::vector<Entry*> abandoned;
    for (Entry& e : entries) {
        if (stopped == nullptr)
            stopped = stop_requested();
        if (stopped != nullptr || e.list->stopped) {
            abandoned.push_back(&e);
            continue;
        }
        // The entry's lines go out in one write, once its source is done; a
        // batch that destroys nothing has all its lines go out together, and
        // so do the lines of renames, whose sources went with their marks'
        // commit.
        console_gather(e.run, true);
        e.reports.write(e.run);
        bool changed = false;
        bool handled = finish_entry(&e, *batch, copies, names, &changed);
        if (destroys && !e.copied.renamed)
            console_gather(e.run, false);
        if (handled) {
            settle(&e, Stage::Handled);
            continue;
        }
        settle_staying(&e, changed);
        settle(&e, Stage::Stays);
        if (!e.list->keep->keep_text(e.text.c_str(), e.text.size()))
            e.list->stop(e.start);
        else if (!e.list->list_failure.ok())
            e.list->stop(e.end);
    }
    // The lists stopped here: the lines given back their first bytes must
    // not read as done after a crash, whatever becomes of the lists'
    // updates.
    std::vector<PassList*> stopping;
    for (PassList* l : batch->lists()) {
        console_gather(l->run, false);
        if (l->stopped)
            stopping.push_back(l);
    }
    abandon(abandoned, stopping, stopped);
    batch->clear();
    return stopped == nullptr;
}

// A stop request that came before the batch's marks: it cut the batch's
// first barrier short (a host that honours one between two files'
// flushes), or came as its copies were named or its sources looked at. No
// line of the batch is marked, so the whole batch is as one entry at a time
// that stopped before it would have left it. Its copies are taken back
// (named or not), its entries left for the next run, unreported and
// uncounted.
bool Pass::stop_in_commit(Batch* batch) {
    std::vector<Entry*> all;
    for (Entry& e : batch->entries)
        all.push_back(&e);
    abandon(all, {}, stop_requested());
    batch->clear();
    return false;
}

// The entries of the batch being copied that one entry at a time would
// never have reached: all of them when the pass stops, else those of the
// lists that stopped. Their copies are taken back; nothing else of them was
// done yet.
void Pass::abandon_copying() {
    std::vector<Entry> kept;
    for (Entry& e : copying_->entries) {
        if (!e.list->stopped) {
            kept.push_back(std::move(e));
            continue;
        }
        withdraw_copy(&e);
        settle(&e, Stage::Abandoned);
    }
    copying_->entries = std::move(kept);
}

// Finishes the batch being committed; what of the batch being copied the
// lists that stopped cannot have is abandoned.
bool Pass::finish_committing() {
    bool go_on = commit(committing_);
    if (!go_on) {
        for (Entry& e : copying_->entries)
            e.list->stop(e.start);
    }
    abandon_copying();
    return go_on;
}

// Commits every batch held, in order, before anything that must follow them.
bool Pass::commit_all() {
    if (!finish_committing())
        return false;
    start_commit(copying_);
    return commit(copying_);
}

// A full batch has the commit of its copies begun, to be waited for once the
// next batch is full as well; the batch before it is finished first.
bool Pass::pass_on() {
    if (!finish_committing())
        return false;
    start_commit(copying_);
    std::swap(copying_, committing_);
    return true;
}
