// The loop of the pass: each line read, reported, and carried into a batch
// or kept at once (the stages and invariants are in pass.h).
#include <memory>
#include <utility>

#include "flow/list_take.h"
#include "flow/list_update.h"
#include "flow/pass.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

namespace {

EntryKind kind_of(const CopiedEntry& c) {
    if (c.mode == XferMode::XFER_COPY)
        return EntryKind::Plain;
    return c.moves ? EntryKind::Renames : c.linked ? EntryKind::Moves : EntryKind::Destroys;
}

// An entry that can name no file: longer than any path, or holding a NUL.
bool names_no_file(const ListLine& line) {
    return line.too_long || line.has_nul;
}

}  // namespace

PassList::PassList(ListRun* run_of, Stream* list_stream, Place* list_place, BusyFlag* busy,
                   KeepFile* keep_file)
    : run(run_of),
      list(list_stream),
      list_at(list_place),
      flag(busy),
      keep(keep_file),
      journal(list_stream),
      record(run_of, list_stream, list_place) {
    reader = {list_stream, false, 0};
}

void PassList::stop(int64_t at) {
    if (!stopped || at < stop_at)
        stop_at = at;
    stopped = true;
}

Pass::Pass(const char* dest_dir, bool test_mode) : test_mode_(test_mode), dest_dir_(dest_dir) {
    if (transfer_hold_dest(&transfers_, dest_dir) && !test_mode)
        volume_mode_ = file_volume_commit_honoured(transfers_.dest);
    // Two batches' entries hold files open at once, the one being committed
    // and the one being copied: each its copy, which its commit may open
    // once more; and the steps between them open a few for a moment (the
    // source, the record, a directory to be committed). Where few may be
    // open, batches shrink to what fits, down to one entry.
    enum { PER_ENTRY = 3, FOR_A_MOMENT = 8 };
    long fit = (host_files_free() - FOR_A_MOMENT) / PER_ENTRY;
    batch_cap_ = fit < 1                     ? 1
                 : fit < long{BATCH_ENTRIES} ? static_cast<size_t>(fit)
                                             : size_t{BATCH_ENTRIES};
}

// The batches held are finished, and the rest of the list, from at on,
// stays as it is: a stop requested (signal), or the memory run short. False,
// for the whole pass stops.
bool Pass::stop(PassList* l, const char* signal, int64_t at) {
    if (commit_all()) {
        report_stop(signal, {l});
        l->stop(at);
    }
    return false;
}

// An entry whose transfer ran short of memory may have failed for it: it is
// left as a run that stopped before it would have left it, its copy taken
// back, unreported and uncounted, and the pass stops.
void Pass::stop_short_of_memory(PassList* l, Entry* e, CopyResult result, const ListLine& line) {
    if (result == CopyResult::Copied) {
        e->kind = kind_of(e->copied);
        e->move_to(first_stage(e->kind));
        withdraw_copy(e);
    }
    e->reports.clear();
    settle(e, Stage::Abandoned);
    stop(l, nullptr, line.start);
}

// Read -> Stays: an entry whose transfer failed (reported) stays at once; the
// batches before it go first, and when they stop the pass it is Abandoned.
bool Pass::stays_at_once(PassList* l, Entry* e, const ListLine& line) {
    if (!commit_all() || l->stopped) {
        settle(e, Stage::Abandoned);
        return false;
    }
    e->reports.write(e->run);
    settle(e, Stage::Stays);
    if (!l->keep->keep(l->list, line)) {
        l->stop(line.start);
        return false;
    }
    return true;
}

// Read -> Copied (Linked, Moving: a move): the entry is transferred into the batch
// being copied, its reports held until it is finished. False when the list
// must stop.
bool Pass::take_entry(PassList* l, const ListLine& line, const EntryNames& names) {
    Entry e;
    e.text.assign(line.text, line.len);
    e.start = line.start;
    e.end = line.end;
    e.first = line.first;
    e.list = l;
    e.run = l->run;
    e.reports.add(MSG_PROCESSING, line.text, line.len);
    CopyResult result = transfer_copy(&transfers_, line.text, &l->run->run_config, e.copy());
    if (memory_short()) {
        stop_short_of_memory(l, &e, result, line);
        return false;
    }
    if (result == CopyResult::Stays)
        return stays_at_once(l, &e, line);
    e.kind = kind_of(e.copied);
    e.source_at = static_cast<size_t>(e.copied.source - line.text);
    e.move_to(first_stage(e.kind));
    copying_->add(std::move(e), names);
    return (!copying_->full(batch_cap_) || pass_on()) && !l->stopped;
}

bool Pass::begin(PassList* l) {
    if (test_mode_)
        return true;
    // What a run that stopped left is finished, and committed, first.
    std::vector<const CopiedEntry*> finished;
    bool read = l->record.finish_stopped_run(&transfers_, &finished);
    for (const CopiedEntry* c : finished)
        note_destroyed(*c);
    commit_destructions();
    if (!read) {
        l->stop(0);  // the list stays as it is, its record too
        return false;
    }
    l->record.finish_dropped();
    if (!swept_)
        transfer_sweep_leftovers(&transfers_, dest_dir_, l->run);
    swept_ = true;
    return true;
}

bool Pass::read(PassList* l) {
    ListRun* run = l->run;
    reading_ = l;
    for (;;) {
        if (l->stopped)
            return true;
        const char* signal = test_mode_ ? nullptr : stop_requested();
        if (signal != nullptr || (!test_mode_ && memory_short()))
            return stop(l, signal, stream_tell(l->list));
        int got = read_list_line(&l->reader, &line_);
        // The end of the list leaves its entries in the batches, for the
        // next list's to join: the list is finished once they are committed.
        if (got == 0) {
            stream_drop_buffer(l->list);
            return true;
        }
        // Whatever is not a transfer of its own must come after the batches'
        // reports: so they are committed first (invariant 8).
        bool batched =
            got == 1 && !test_mode_ && !is_sent_mark(line_.text[0]) && !names_no_file(line_);
        EntryNames names = {0, 0};
        if (batched)
            names = names_of_entry(line_.text, run->run_config.dest_dir);
        bool touches = batched && (copying_->touches(names) || committing_->touches(names));
        if ((!batched || touches) && !commit_all())
            return false;
        if (l->stopped)
            return true;
        if (got < 0) {
            report(run, MSG_LIST_NOT_READ, run->run_config.flo_name, stream_status(l->list));
            l->stop(line_.start);
            return true;
        }
        l->any_line = true;
        if (batched) {
            if (!take_entry(l, line_, names))
                return !memory_short() && stop_requested() == nullptr;
            continue;
        }
        report_bytes(run, MSG_PROCESSING, line_.text, line_.len);
        if (test_mode_)
            continue;
        if (is_sent_mark(line_.text[0])) {
            report(run, MSG_ALREADY_HANDLED, line_.text + 1);
            continue;
        }
        // A line that can name no file stays at once.
        const char* source;
        transfer_mode(line_.text, &source);
        report_bytes(run, MSG_SOURCE_NOT_OPENED, source,
                     line_.len - static_cast<size_t>(source - line_.text),
                     Status::of(line_.too_long ? ENAMETOOLONG : EINVAL));
        Entry e;
        e.list = l;
        e.run = run;
        settle(&e, Stage::Stays);
        if (!l->keep->keep(l->list, line_)) {
            l->stop(line_.start);
            return true;
        }
    }
}

void Pass::finish(PassList* l) {
    bool untouched = !l->any_line || (l->stop_at == 0 && l->keep->bytes() == 0);
    commit_destructions();
    if (untouched) {
        // Nothing was read (a list of no line is a poll) or nothing done; a
        // moved file waiting to go back is the next run's, by the record.
        if (withdraw_deferred(l, false))
            l->record.leave();
        else
            l->record.let_go();
        l->keep->let_go();
        release_list(l->run, l->list, l->flag);
        return;
    }
    ListChange change;
    change.list = l->list;
    change.list_at = l->list_at;
    change.run = l->run;
    change.keep = l->keep->used() ? l->run->keep_fp : nullptr;
    change.keep_bytes = l->keep->bytes();
    change.rest = l->stop_at >= 0 ? l->stop_at : l->reader.end;
    change.committed = l->list_failure.ok();
    change.commit_failure = l->list_failure;
    // The record goes before the list is replaced, so that no run that
    // stops between the two leaves it beside a list that is gone; but a
    // moved file waiting to go back to its source needs it until then.
    bool moved_waiting = false;
    for (const PassList::Withdrawal& w : l->deferred)
        moved_waiting = moved_waiting || w.copied.renamed;
    if (!moved_waiting)
        l->record.let_go();
    bool updated = update_list(&change);
    l->update_failed = !updated;
    l->list = change.list;
    // A moved file whose line could not be made to read as not done, in a
    // list that could not be replaced, is the next run's to finish: its
    // record stays for it (record.h).
    if (withdraw_deferred(l, updated))
        l->record.leave();
    else
        l->record.let_go();
    l->keep->let_go();
    release_list(l->run, l->list, l->flag);
}

void Pass::end() {
    transfer_end_run(&transfers_);
}

PassEnd process_flo_list(ListRun* run) {
    report(run, MSG_USING_LIST, run->run_config.flo_name);
    PlacePtr at;
    BusyFlag flag;
    KeepFile keep(run);
    Stream* list;
    if (run->test_mode) {
        Status why;
        list = stream_open(run->run_config.flo_name,
                           OpenMode::binary(Access::Read).lone().own_dir(), &why);
        if (list == nullptr) {
            abort_pass(run, MSG_LIST_NOT_OPENED, run->run_config.flo_name, why);
            return PassEnd::NoList;
        }
    } else {
        list = take_list(run, &at, &flag, &keep);
        if (list == nullptr)
            return PassEnd::NoList;
    }
    auto pass = std::make_unique<Pass>(run->run_config.dest_dir, run->test_mode != 0);
    auto one = std::make_unique<PassList>(run, list, at.get(), &flag, &keep);
    if (pass->begin(one.get()) && pass->read(one.get()))
        pass->commit_all();
    if (run->test_mode) {
        stream_close(list);
        return PassEnd::Done;
    }
    pass->finish(one.get());
    pass->end();
    return PassEnd::Done;
}
