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

// An entry that can name no file: longer than any path, or holding a NUL.
bool names_no_file(const ListLine& line) {
    return line.too_long || line.has_nul;
}

}  // namespace

Pass::Pass(ListRun* run, Stream* list, Place* list_at, BusyFlag* flag, KeepFile* keep)
    : run_(run),
      list_(list),
      list_at_(list_at),
      flag_(flag),
      keep_(keep),
      journal_(list),
      record_(run, list, list_at) {
    reader_ = {list, false, 0};
    if (transfer_hold_dest(&transfers_, run_->run_config.dest_dir) && !run_->test_mode)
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
// stays as it is: a stop requested (signal), or the memory run short.
void Pass::stop(const char* signal, int64_t at) {
    if (commit_all()) {
        if (signal != nullptr)
            report(run_, MSG_STOP_REQUESTED, signal);
        else
            report(run_, MSG_OUT_OF_MEMORY, "");
        stop_at_ = at;
    }
}

// An entry whose transfer ran short of memory may have failed for it: it is
// left as a run that stopped before it would have left it, its copy taken
// back, unreported and uncounted, and the pass stops.
void Pass::stop_short_of_memory(Entry* e, CopyResult result, const ListLine& line) {
    if (result == CopyResult::Copied) {
        e->kind = e->copied.linked ? EntryKind::Moves : EntryKind::Destroys;
        e->move_to(e->copied.linked ? Stage::Linked : Stage::Copied);
        withdraw_copy(e);
    }
    e->reports.clear();
    settle(e, Stage::Abandoned);
    stop(nullptr, line.start);
}

// Read -> Stays: an entry whose transfer failed (reported) stays at once; the
// batches before it go first, and when they stop the pass it is Abandoned.
bool Pass::stays_at_once(Entry* e, const ListLine& line) {
    if (!commit_all()) {
        settle(e, Stage::Abandoned);
        return false;
    }
    e->reports.write(e->run);
    settle(e, Stage::Stays);
    if (!keep_->keep(list_, line)) {
        stop_at_ = line.start;
        return false;
    }
    return true;
}

// Read -> Copied (Linked, a move): the entry is transferred into the batch
// being copied, its reports held until it is finished. False when the pass
// must stop.
bool Pass::take_entry(const ListLine& line, const EntryNames& names) {
    Entry e;
    e.text.assign(line.text, line.len);
    e.start = line.start;
    e.end = line.end;
    e.first = line.first;
    e.run = run_;
    e.reports.add(MSG_PROCESSING, line.text, line.len);
    CopyResult result = transfer_copy(&transfers_, line.text, &run_->run_config, e.copy());
    if (memory_short()) {
        stop_short_of_memory(&e, result, line);
        return false;
    }
    if (result == CopyResult::Stays)
        return stays_at_once(&e, line);
    e.kind = e.copied.mode == XferMode::XFER_COPY ? EntryKind::Plain
             : e.copied.linked                    ? EntryKind::Moves
                                                  : EntryKind::Destroys;
    e.source_at = static_cast<size_t>(e.copied.source - line.text);
    e.move_to(e.kind == EntryKind::Moves ? Stage::Linked : Stage::Copied);
    copying_->add(std::move(e), names);
    return !copying_->full(batch_cap_) || pass_on();
}

void Pass::run() {
    if (!run_->test_mode) {
        // What a run that stopped left is finished, and committed, first.
        std::vector<const CopiedEntry*> finished;
        bool read = record_.finish_stopped_run(&transfers_, &finished);
        for (const CopiedEntry* c : finished)
            note_destroyed(*c);
        commit_destructions();
        if (!read) {
            stop_at_ = 0;  // the list stays as it is, its record too
            return;
        }
        record_.finish_dropped();
        transfer_sweep_leftovers(&transfers_, run_->run_config.dest_dir, run_);
    }
    for (;;) {
        const char* signal = run_->test_mode ? nullptr : stop_requested();
        if (signal != nullptr || (!run_->test_mode && memory_short())) {
            stop(signal, stream_tell(list_));
            return;
        }
        int got = read_list_line(&reader_, &line_);
        // Whatever is not a transfer of its own must come after the batches'
        // reports: so they are committed first (invariant 8).
        bool batched =
            got == 1 && !run_->test_mode && !is_sent_mark(line_.text[0]) && !names_no_file(line_);
        EntryNames names = {0, 0};
        if (batched)
            names = names_of_entry(line_.text, run_->run_config.dest_dir);
        bool touches = batched && (copying_->touches(names) || committing_->touches(names));
        if ((!batched || touches) && !commit_all())
            return;
        if (got < 0) {
            report(run_, MSG_LIST_NOT_READ, run_->run_config.flo_name);
            stop_at_ = line_.start;
            return;
        }
        if (got == 0)
            return;
        any_line_ = true;
        if (batched) {
            if (!take_entry(line_, names))
                return;
            continue;
        }
        report_bytes(run_, MSG_PROCESSING, line_.text, line_.len);
        if (run_->test_mode)
            continue;
        if (is_sent_mark(line_.text[0])) {
            report(run_, MSG_ALREADY_HANDLED, line_.text + 1);
            continue;
        }
        // A line that can name no file stays at once.
        const char* source;
        transfer_mode(line_.text, &source);
        report_bytes(run_, MSG_SOURCE_NOT_OPENED, source,
                     line_.len - static_cast<size_t>(source - line_.text));
        Entry e;
        e.run = run_;
        settle(&e, Stage::Stays);
        if (!keep_->keep(list_, line_)) {
            stop_at_ = line_.start;
            return;
        }
    }
}

void Pass::finish() {
    bool untouched = !any_line_ || (stop_at_ == 0 && keep_->bytes() == 0);
    commit_destructions();
    record_.let_go();
    transfer_end_run(&transfers_);
    if (untouched) {
        // Nothing was read (a list of no line is a poll) or nothing done.
        withdraw_deferred(false);
        keep_->let_go();
        release_list(run_, list_, flag_);
        return;
    }
    ListChange change;
    change.list = list_;
    change.list_at = list_at_;
    change.run = run_;
    change.keep = keep_->used() ? run_->keep_fp : nullptr;
    change.keep_bytes = keep_->bytes();
    change.rest = stop_at_ >= 0 ? stop_at_ : reader_.end;
    change.committed = !list_failed_;
    bool updated = update_list(&change);
    list_ = change.list;
    withdraw_deferred(updated);
    keep_->let_go();
    release_list(run_, list_, flag_);
}

PassEnd process_flo_list(ListRun* run) {
    report(run, MSG_USING_LIST, run->run_config.flo_name);
    PlacePtr at;
    BusyFlag flag;
    KeepFile keep(run);
    Stream* list;
    if (run->test_mode) {
        list = stream_open(run->run_config.flo_name, "rbnd");
        if (list == nullptr) {
            abort_pass(run, MSG_LIST_NOT_OPENED, run->run_config.flo_name);
            return PassEnd::NoList;
        }
    } else {
        list = take_list(run, &at, &flag, &keep);
        if (list == nullptr)
            return PassEnd::NoList;
    }
    auto pass = std::make_unique<Pass>(run, list, at.get(), &flag, &keep);
    pass->run();
    if (run->test_mode) {
        stream_close(list);
        return PassEnd::Done;
    }
    pass->finish();
    return PassEnd::Done;
}
