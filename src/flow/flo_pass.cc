// The pass over a flow list: every entry is reported and transferred, the
// lines that stay go to the keep file, and the list is then replaced by them
// or deleted.
//
// The list is its own journal, as mailers keep it: once an entry is handled
// its line's first byte becomes "~", and for an entry whose source is to be
// destroyed that mark is on disk before the source is touched. A run killed
// at any moment therefore leaves a list that still tells the next run what is
// left to do. The list is never emptied in place: its new contents are
// written beside it and renamed over it (see list_update.cc).
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "flow/list_reader.h"
#include "flow/list_update.h"
#include "flow/transfer.h"
#include "log/messages.h"

Stream* keep_fp;

namespace {

// How long a run waits for another to let go of the list or the keep file.
enum { LOCK_WAIT_SECONDS = 20 };
// Handled entries wait for one commit of their copies and marks, in
// batches bounded in entries and in time (so that the console keeps moving).
enum { BATCH_ENTRIES = 1024, BATCH_MS = 1000 };
enum { CTRL_Z = 0x1A, HANDLED_MARK = '~' };

Stream* g_list;
bool g_list_failed;  // a mark could not be committed

Stream* g_keep;       // the keep file, held from the start of the pass
bool g_keep_created;  // it did not exist before this run
int64_t g_keep_bytes;

// An entry whose copy is under its target name, waiting for the commit of
// its batch; then its source is destroyed (when the mode says so) and its
// reports, held until then, are written.
struct Batched {
    CopiedEntry copied;
    bool handled;           // a plain copy: nothing is left to do but the commit
    bool marked = false;    // its mark is written: the source may be destroyed
    bool unmarked = false;  // its first byte was written back after its mark
    char first = 0;         // the line's first byte, before the mark
    std::string text;
    size_t source_at;  // where the source path begins in text
    int64_t start, end;
    size_t held_from, held_to;
};
std::vector<Batched> g_batch;
int64_t g_batch_began;
// The batch before it, whose copies are being committed while this one is
// copied: the disk works while the next copies are made.
std::vector<Batched> g_committing;
// The sources and targets of each, folded to one case, to find at once an
// entry that names one of them again. They are kept as 64-bit hashes in a
// table of open addressing, so that no name is stored or allocated: two names
// with one hash only make the batches go first.
enum { NAME_SLOTS = 4096 };  // twice the names a batch can hold
struct BatchNames {
    uint64_t slot[NAME_SLOTS];  // 0 for none
    size_t count;
};
static_assert(NAME_SLOTS >= 4 * BATCH_ENTRIES, "a table of names stays at most half full");
BatchNames g_names[2];
BatchNames* g_batch_names = &g_names[0];
BatchNames* g_committing_names = &g_names[1];

// The key of a name of the batch; 0 marks an empty slot.
uint64_t name_key(uint64_t hash) {
    return hash != 0 ? hash : 1;
}

size_t slot_of(uint64_t key) {
    return static_cast<size_t>(key ^ (key >> 29)) & (NAME_SLOTS - 1);
}

void add_name(BatchNames* names, uint64_t key) {
    size_t i = slot_of(key);
    while (names->slot[i] != 0 && names->slot[i] != key)
        i = (i + 1) & (NAME_SLOTS - 1);
    if (names->slot[i] == 0) {
        names->slot[i] = key;
        ++names->count;
    }
}

bool has_name(const BatchNames* names, uint64_t key) {
    if (names->count == 0)
        return false;
    for (size_t i = slot_of(key); names->slot[i] != 0; i = (i + 1) & (NAME_SLOTS - 1)) {
        if (names->slot[i] == key)
            return true;
    }
    return false;
}

void clear_names(BatchNames* names) {
    if (names->count != 0)
        memset(names->slot, 0, sizeof names->slot);
    names->count = 0;
}

void abort_pass(int msg, const char* arg) {
    report(msg, arg);
    if (log_fp != nullptr)
        close_log();
}

// The keep file is opened, never through a link, and locked at the start:
// two runs in one current directory must not share it. It is emptied only
// when the first line stays. Answers false when another run holds it.
bool hold_keep_file(Stream* list) {
    int64_t age;
    bool existed = file_age(KEEP_FILE_NAME, &age) == 0;
    Stream* keep = stream_open(KEEP_FILE_NAME, "c+b");
    if (keep == nullptr)
        return true;  // reported when the first line stays
    // A list fed back under the keep file's name, or a name that another
    // file shares, must never be emptied.
    if (stream_same_file(list, KEEP_FILE_NAME) || !stream_is_lone_file(keep)) {
        stream_close(keep);
        return true;
    }
    for (;;) {
        int locked = stream_lock(keep, LOCK_WAIT_SECONDS);
        if (locked != 0) {
            stream_close(keep);
            // Unlockable, it is as good as none: reported when a line stays.
            return locked < 0;
        }
        // Locked; but the run that held it may have removed it meanwhile.
        if (stream_same_file(keep, KEEP_FILE_NAME))
            break;
        stream_close(keep);
        keep = stream_open(KEEP_FILE_NAME, "c+b");
        if (keep == nullptr)
            return true;
        existed = false;
    }
    g_keep = keep;
    g_keep_created = !existed;
    return true;
}

void let_go_of_keep_file(bool remove) {
    if (g_keep == nullptr)
        return;
    // A keep file that cannot be removed cannot matter: the next run empties
    // it before it keeps a line, and counts only the lines it kept itself.
    if (remove)
        file_remove(KEEP_FILE_NAME);
    // Its lines were written unbuffered, each handed to the system at once:
    // the close cannot lose any.
    stream_close(g_keep);
    g_keep = nullptr;
    keep_fp = nullptr;
}

// Opens the list for update and locks it, so that no other run works on it.
// Null after the abort has been reported.
Stream* hold_list() {
    for (;;) {
        Stream* list = stream_open(run_config.flo_name, "r+bnd");
        if (list == nullptr) {
            abort_pass(MSG_LIST_NOT_OPENED, run_config.flo_name);
            return nullptr;
        }
        int locked = stream_lock(list, LOCK_WAIT_SECONDS);
        if (locked != 0) {
            stream_close(list);
            // A host that cannot lock the list cannot keep another run off.
            if (locked == 1)
                abort_pass(MSG_LIST_IN_USE, run_config.flo_name);
            else
                abort_pass(MSG_LIST_NOT_OPENED, run_config.flo_name);
            return nullptr;
        }
        // The run that held the lock may have replaced the list meanwhile.
        if (stream_same_file(list, run_config.flo_name))
            return list;
        stream_close(list);
    }
}

// A list under a name of Tarv's own beside it would be taken for one of them.
bool named_like_own_file(const char* host) {
    const char* dot = strrchr(name_part(host), '.');
    if (dot == nullptr)
        return false;
    char ext[5] = {};
    for (int i = 0; i < 4 && dot[i] != '\0'; ++i)
        ext[i] = dot[i] >= 'A' && dot[i] <= 'Z' ? static_cast<char>(dot[i] - 'A' + 'a') : dot[i];
    return dot[4] == '\0' &&
           (strcmp(ext, ".bsy") == 0 || strcmp(ext, ".csy") == 0 || strcmp(ext, ".tv$") == 0);
}

// The busy flag, taken while the list is held; its absence is reported.
// 1 when the list was replaced meanwhile and must be held again.
int take_flag(Stream* list, const char* host) {
    const char* flag = "";
    int taken = take_busy_flag(host, &flag);
    if (taken == 0) {
        // The list may have been replaced while the flag was looked at.
        if (stream_same_file(list, run_config.flo_name))
            return 0;
        release_busy_flag();
        return 1;
    }
    char shown[HOST_PATH_SIZE];
    bool call = strstr(flag, ".csy") != nullptr || strstr(flag, ".CSY") != nullptr;
    flag_name(run_config.flo_name, call ? "csy" : "bsy", shown, sizeof shown);
    if (taken == 1)
        abort_pass(MSG_OUTBOUND_BUSY, shown);
    else
        abort_pass(MSG_FLAG_NOT_CREATED, shown);
    return -1;
}

// Everything a run takes before it touches anything: the list, its busy
// flag and the keep file. Null after the abort has been reported.
Stream* take_list(char* host, size_t size) {
    for (;;) {
        Stream* list = hold_list();
        if (list == nullptr)
            return nullptr;
        if (file_host_path(run_config.flo_name, host, size) != 0 || named_like_own_file(host)) {
            stream_close(list);
            abort_pass(MSG_LIST_NOT_OPENED, run_config.flo_name);
            return nullptr;
        }
        int taken = take_flag(list, host);
        if (taken == 1) {
            stream_close(list);
            continue;
        }
        if (taken < 0) {
            stream_close(list);
            return nullptr;
        }
        if (!hold_keep_file(list)) {
            release_busy_flag();
            stream_close(list);
            abort_pass(MSG_KEEP_FILE_IN_USE, KEEP_FILE_NAME);
            return nullptr;
        }
        return list;
    }
}

bool keep_bytes(const char* data, size_t size) {
    if (stream_write(keep_fp, data, size) != 0)
        return false;
    g_keep_bytes += static_cast<int64_t>(size);
    return true;
}

// A line longer than an entry goes to the keep file whole, from the list.
bool keep_long_line(Stream* list, const ListLine* line) {
    char chunk[64 * 1024];
    for (int64_t at = line->start; at < line->end;) {
        long n = stream_pread(list, chunk, sizeof chunk, at);
        if (n <= 0)
            return false;
        at += n;
        size_t from = 0;
        for (size_t i = 0; i <= static_cast<size_t>(n); ++i) {
            bool cut = i == static_cast<size_t>(n) || chunk[i] == '\r' || chunk[i] == '\n' ||
                       chunk[i] == CTRL_Z;
            if (!cut)
                continue;
            if (!keep_bytes(chunk + from, i - from))
                return false;
            if (i < static_cast<size_t>(n) && chunk[i] != '\r')
                return true;  // the line end, or a Ctrl-Z that ends the list
            from = i + 1;
        }
    }
    return true;
}

bool keep_line(Stream* list, const ListLine* line) {
    if (keep_fp == nullptr) {
        if (g_keep == nullptr || stream_truncate(g_keep, 0) != 0) {
            report(MSG_KEEP_FILE_NOT_OPENED, KEEP_FILE_NAME);
            return false;
        }
        keep_fp = g_keep;
        stream_set_unbuffered(keep_fp);
        g_keep_bytes = 0;
    }
    int64_t before = g_keep_bytes;
    bool ok;
    if (line->too_long) {
        ok = keep_long_line(list, line) && keep_bytes("\r\n", 2);
    } else {
        // One write a line, so that a failure leaves at most one piece.
        static char whole[ENTRY_MAX + 2];
        memcpy(whole, line->text, line->len);
        memcpy(whole + line->len, "\r\n", 2);
        ok = keep_bytes(whole, line->len + 2);
    }
    if (!ok) {
        // A piece of the line may be in the file: only whole lines count.
        g_keep_bytes = before;
        report(MSG_KEEP_FILE_NOT_WRITTEN, KEEP_FILE_NAME);
        return false;
    }
    return true;
}

bool write_mark(int64_t start) {
    char mark = HANDLED_MARK;
    return stream_pwrite(g_list, &mark, 1, start) == 0;
}

// The marks of entries from..to-1, whose lines all lie within one span of
// the list starting at the first: the bytes between the marks are written
// back as they stand, so a batch costs a few writes rather than one a line,
// and a write that a crash cuts short leaves some marks whole, as single
// writes would. A line whose first byte is not what was read is marked on
// its own.
enum { MARK_SPAN = 64 * 1024 };

bool write_marks_in_span(std::vector<Batched>* batch, size_t from, size_t to) {
    int64_t at = (*batch)[from].start;
    if (to - from == 1)
        return write_mark(at);
    static char span[MARK_SPAN];
    size_t size = static_cast<size_t>((*batch)[to - 1].start + 1 - at);
    bool whole = stream_pread(g_list, span, size, at) == static_cast<long>(size);
    for (size_t i = from; whole && i < to; ++i) {
        const Batched& b = (*batch)[i];
        whole = span[b.start - at] == b.first;
        if (b.marked)
            span[b.start - at] = HANDLED_MARK;
    }
    if (whole)
        return stream_pwrite(g_list, span, size, at) == 0;
    for (size_t i = from; i < to; ++i) {
        if ((*batch)[i].marked && !write_mark((*batch)[i].start))
            return false;
    }
    return true;
}

// The marks of every entry of the batch that is marked, in order.
bool write_marks(std::vector<Batched>* batch) {
    size_t i = 0;
    while (i < batch->size()) {
        if (!(*batch)[i].marked) {
            ++i;
            continue;
        }
        size_t end = i + 1, last = i;
        for (; end < batch->size() && (*batch)[end].start + 1 - (*batch)[i].start <= MARK_SPAN;
             ++end) {
            if ((*batch)[end].marked)
                last = end;
        }
        if (!write_marks_in_span(batch, i, last + 1))
            return false;
        i = end;
    }
    return true;
}

// Copies whose lines got their first bytes back when that could not be made
// sure of on disk: they are taken back once the list's new contents are,
// which hold those lines as they were. Until then a kill leaves the copy.
struct LaterWithdrawal {
    std::string source;
    CopiedEntry copied;
};
std::vector<LaterWithdrawal> g_withdraw_later;

// Only a line whose first byte reads as it was: the new contents take the
// line from the list as it reads now, or from the keep file.
void withdraw_later(const Batched& b) {
    char now;
    if (stream_pread(g_list, &now, 1, b.start) == 1 && now == b.first)
        g_withdraw_later.push_back({b.text.substr(b.source_at), b.copied});
}

void withdraw_deferred(bool list_replaced) {
    for (LaterWithdrawal& w : g_withdraw_later) {
        if (!list_replaced)
            break;
        w.copied.source = w.source.c_str();
        transfer_withdraw(&w.copied);
    }
    g_withdraw_later.clear();
}

// Gives a line whose mark may be in the list its own first byte back: false
// when that cannot be written, and the mark may stay.
bool unmark(const Batched& b) {
    return !b.marked || stream_pwrite(g_list, &b.first, 1, b.start) == 0;
}

// The entry's copy, its source pointing into the entry's own text, which
// moves with the entry as the batch grows.
CopiedEntry* copied_of(Batched* b) {
    b->copied.source = b->text.c_str() + b->source_at;
    return &b->copied;
}

// Takes back the copy of an entry whose line got its first byte back: now
// when that is committed, else once the list's new contents are.
void withdraw_unmarked(Batched* b, bool committed) {
    if (committed)
        transfer_withdraw(copied_of(b));
    else
        withdraw_later(*b);
}

// A plain copy leaves its source as it was: it needs no commit, and its
// mark waits for the next one. Only a batch that destroys needs barriers.
bool batch_destroys(const std::vector<Batched>& batch) {
    for (const Batched& b : batch) {
        if (!b.handled)
            return true;
    }
    return false;
}

// Begins to put every copy of the batch on stable storage, when it must be:
// the whole volume at once where the host can.
void start_commit(const std::vector<Batched>& batch) {
    if (batch_destroys(batch))
        file_sync_volume_start(run_config.dest_dir);
}

// Waits for the commit that start_commit began; a host that commits one file
// at a time has each copy of the batch committed now.
bool commit_copies(const std::vector<Batched>& batch) {
    int synced = file_sync_volume_wait();
    if (synced != FILE_CANNOT)
        return synced == 0;
    bool ok = true;
    for (const Batched& b : batch) {
        Stream* copy = stream_open(b.copied.target, "r+b");
        ok = copy != nullptr && stream_sync(copy) == 0 && ok;
        if (copy != nullptr)
            stream_close(copy);
    }
    return ok;
}

bool keep_batched(const Batched& b) {
    static ListLine line;
    line.start = b.start;
    line.end = b.end;
    line.len = b.text.size();
    line.too_long = false;
    line.has_nul = false;
    memcpy(line.text, b.text.c_str(), b.text.size() + 1);
    return keep_line(g_list, &line);
}

// What becomes of one entry of the batch once the commit has been tried:
// XFER_HANDLED, XFER_STAYS, or XFER_CHANGED when its source changed after
// its mark was written (its copy is then still there).
int finish_batched(Batched* b, bool copies, bool marked) {
    if (!copies) {
        // A plain copy is simply tried again; a copy whose source was to be
        // destroyed must not pass for the file when it may not survive.
        if (!b->handled) {
            // One that cannot be removed holds the source's very bytes: the
            // next run finds it so and commits it before it counts.
            if (b->copied.placed)
                file_remove(b->copied.target);
            report(MSG_COPY_FAILED, b->copied.target);
        }
        return XFER_STAYS;
    }
    if (!marked) {
        g_list_failed = true;
        report(MSG_LIST_NOT_UPDATED, run_config.flo_name);
        return XFER_STAYS;
    }
    if (b->handled)
        return XFER_HANDLED;
    // A source that changed before its mark was written is not destroyed.
    if (!b->marked) {
        transfer_source_changed(&b->copied);
        return XFER_STAYS;
    }
    return transfer_finish(&b->copied);
}

// The entries from tail on, which one entry at a time would never have
// reached: their lines must read as before for the next run, and their
// copies not be there. A copy goes only once its line's own first byte is
// back on disk; where that cannot be made sure, the copy stays, and a next
// run that finds the line marked drops it with its file delivered. restored
// tells that lines before the tail had their first bytes put back too.
void abandon_tail(std::vector<Batched>* batch, size_t tail, bool restored) {
    for (size_t i = tail; i < batch->size(); ++i) {
        Batched& b = (*batch)[i];
        b.unmarked = unmark(b);
        restored = restored || b.marked;
        --files_processed;
    }
    bool synced = !restored || stream_sync(g_list) == 0;
    for (size_t i = tail; i < batch->size(); ++i) {
        Batched& b = (*batch)[i];
        if (!b.marked)
            transfer_withdraw(copied_of(&b));
        else
            withdraw_unmarked(&b, b.unmarked && synced);
    }
}

// Completes the commit of a batch, begun by start_commit, with as few
// barriers as the host allows: the copies, then the marks of the entries
// whose sources are still as copied, then the sources are destroyed, each
// entry reported in its turn exactly as one entry at a time would be. False
// when the pass must stop; *stop_at then tells where the unhandled rest of
// the list begins.
bool commit_held_batch(std::vector<Batched>* batch, int64_t* stop_at) {
    hold_reports(false);
    if (batch->empty())
        return true;
    bool destroys = batch_destroys(*batch);
    bool copies = !destroys || commit_copies(*batch);
    for (Batched& b : *batch)
        b.marked = copies && (b.handled || transfer_source_unchanged(copied_of(&b)));
    bool marked = copies && write_marks(batch);
    marked = marked && (!destroys || stream_sync(g_list) == 0);
    bool go_on = true;
    bool restored = false;
    size_t tail = batch->size();
    for (size_t i = 0; i < batch->size() && go_on; ++i) {
        Batched& b = (*batch)[i];
        // The entry's lines go out in one write, once its source is done; a
        // batch that destroys nothing has all its lines go out together.
        console_gather(true);
        release_reports(b.held_from, b.held_to);
        int done = finish_batched(&b, copies, marked);
        if (destroys)
            console_gather(false);
        // A line that stays after all must not read as done to a run that
        // follows a kill: its own first byte goes back (committed with the
        // next batch or with the list's new contents, or below when the pass
        // stops here). So does that of a line whose mark failed to be
        // written or committed: the mark may be in the list all the same. A
        // copy whose source changed goes only once its line reads so on disk.
        if (done != XFER_HANDLED && b.marked) {
            bool back = unmark(b);
            restored = true;
            if (done == XFER_CHANGED)
                withdraw_unmarked(&b, back && stream_sync(g_list) == 0);
        }
        if (done != XFER_HANDLED && !keep_batched(b)) {
            *stop_at = b.start;
            go_on = false;
        } else if (g_list_failed) {
            *stop_at = b.end;
            go_on = false;
        }
        if (!go_on)
            tail = i + 1;
    }
    console_gather(false);
    // The pass stops here: the lines given back their first bytes must not
    // read as done after a crash, whatever becomes of the list's update.
    if (!go_on)
        abandon_tail(batch, tail, restored);
    batch->clear();
    return go_on;
}

// The batch being copied when the one before it stopped the pass: one entry
// at a time would never have reached it. Its copies are taken back; nothing
// else of it was done yet.
void abandon_batch() {
    for (Batched& b : g_batch) {
        transfer_withdraw(copied_of(&b));
        --files_processed;
    }
    g_batch.clear();
    clear_names(g_batch_names);
}

// Finishes the batch being committed; when that stops the pass, the batch
// being copied is abandoned.
bool finish_committing(int64_t* stop_at) {
    bool go_on = commit_held_batch(&g_committing, stop_at);
    clear_names(g_committing_names);
    if (!go_on)
        abandon_batch();
    return go_on;
}

// Commits every batch held, in order, before anything that must follow them.
bool commit_all(int64_t* stop_at) {
    if (!finish_committing(stop_at))
        return false;
    start_commit(g_batch);
    bool go_on = commit_held_batch(&g_batch, stop_at);
    clear_names(g_batch_names);
    return go_on;
}

bool commit_batch(int64_t* stop_at) {
    bool go_on = commit_all(stop_at);
    drop_held_reports();
    return go_on;
}

// A full batch has the commit of its copies begun, to be waited for once the
// next batch is full as well; the batch before it is finished first.
bool pass_batch_on(int64_t* stop_at) {
    if (!finish_committing(stop_at)) {
        drop_held_reports();
        return false;
    }
    // Nothing held before the batch is wanted any more.
    drop_held_reports_before(g_batch.front().held_from);
    start_commit(g_batch);
    // The batch finished above left its batch and its names empty.
    g_committing.swap(g_batch);
    std::swap(g_committing_names, g_batch_names);
    return true;
}

// Commits the batches ahead of an entry whose reports, held from from to to,
// must follow theirs; the entry is dropped, never processed, when a batch
// stops the pass.
bool commit_batch_before(int64_t* stop_at, size_t from, size_t to) {
    bool go_on = commit_all(stop_at);
    if (go_on)
        release_reports(from, to);
    else
        --files_processed;
    drop_held_reports();
    return go_on;
}

// An entry that can name no file: longer than any path, or holding a NUL.
bool names_no_file(const ListLine* line) {
    return line->too_long || line->has_nul;
}

// The source and the target that the entry being read names: what the
// batches are searched for, and the batch then holds.
struct EntryNames {
    uint64_t source, target;
};
EntryNames g_entry_names;

void name_entry(const ListLine* line) {
    const char* source;
    transfer_mode(line->text, &source);
    char name[13];
    make_target_name(source, name, sizeof name);
    const char* dir = run_config.dest_dir;
    g_entry_names.source = name_key(fold_hash(FOLD_HASH_START, source, strlen(source)));
    g_entry_names.target =
        name_key(fold_hash(fold_hash(FOLD_HASH_START, dir, strlen(dir)), name, strlen(name)));
}

// Transfers the entry into the batch: XFER_COPIED when it waits there for
// the commit, else its final result (the batch must then be committed first,
// as the entry's reports follow those of the batch).
int transfer_into_batch(const ListLine* line) {
    Batched b;
    b.text.assign(line->text, line->len);
    b.start = line->start;
    b.end = line->end;
    b.first = line->first;
    b.held_from = held_reports() - 1;  // its "Processing" report
    int result = transfer_copy(line->text, &run_config, &b.copied);
    b.held_to = held_reports();
    if (result == XFER_STAYS)
        return result;
    b.handled = result == XFER_HANDLED;
    b.source_at = static_cast<size_t>(b.copied.source - line->text);
    if (g_batch.empty())
        g_batch_began = clock_ms();
    add_name(g_batch_names, g_entry_names.source);
    add_name(g_batch_names, g_entry_names.target);
    g_batch.push_back(b);
    return XFER_COPIED;
}

// An entry that names a source or a target of the batch again must see what
// the entries before it did to them: the batch goes first.
bool touches_batch() {
    for (const BatchNames* names : {g_batch_names, g_committing_names}) {
        if (has_name(names, g_entry_names.source) || has_name(names, g_entry_names.target))
            return true;
    }
    return false;
}

bool batch_full() {
    return g_batch.size() >= BATCH_ENTRIES || clock_ms() - g_batch_began >= BATCH_MS;
}

void release_list() {
    // The list is let go of first: on Windows a deleted list that is still
    // open keeps a tosser from making a new one once the flag is gone. A run
    // that gets the list's lock in between finds the flag and touches nothing.
    // Only marks were written to the list, in place. Every mark that guards
    // a destroyed source is committed already; one that a failed close loses
    // belongs to a plain copy, which the next run finds made.
    if (g_list != nullptr)
        stream_close(g_list);
    g_list = nullptr;
    release_busy_flag();
}

}  // namespace

int process_flo_list() {
    report(MSG_USING_LIST, run_config.flo_name);
    char host[HOST_PATH_SIZE];
    if (test_mode) {
        g_list = stream_open(run_config.flo_name, "rbnd");
        if (g_list == nullptr) {
            abort_pass(MSG_LIST_NOT_OPENED, run_config.flo_name);
            return PASS_NO_LIST;
        }
    } else {
        g_list = take_list(host, sizeof host);
        if (g_list == nullptr)
            return PASS_NO_LIST;
    }
    ListReader reader = {g_list, false, 0};
    g_list_failed = false;
    g_keep_bytes = 0;

    static ListLine line;
    int64_t stop_at = -1;  // where the unhandled rest of the list begins
    bool any_line = false;
    for (;;) {
        const char* stop = test_mode ? nullptr : stop_requested();
        if (stop != nullptr) {
            if (commit_batch(&stop_at)) {
                report(MSG_STOP_REQUESTED, stop);
                stop_at = stream_tell(g_list);
            }
            break;
        }
        int got = read_list_line(&reader, &line);
        // Whatever is not a transfer of its own must come after the batch's
        // reports: so the batch is committed first.
        bool batched =
            got == 1 && !test_mode && line.text[0] != HANDLED_MARK && !names_no_file(&line);
        if (batched)
            name_entry(&line);
        if ((!batched || touches_batch()) && !commit_batch(&stop_at))
            break;
        if (got < 0) {
            report(MSG_LIST_NOT_READ, run_config.flo_name);
            stop_at = line.start;
            break;
        }
        if (got == 0)
            break;
        any_line = true;
        hold_reports(batched);
        report(MSG_PROCESSING, line.text);
        if (test_mode)
            continue;
        if (line.text[0] == HANDLED_MARK) {
            report(MSG_ALREADY_HANDLED, line.text + 1);
            continue;
        }
        ++files_processed;
        if (batched) {
            size_t from = held_reports() - 1;
            if (transfer_into_batch(&line) == XFER_COPIED) {
                hold_reports(false);
                if (batch_full() && !pass_batch_on(&stop_at))
                    break;
                continue;
            }
            // The entry stays: the batch before it goes first.
            size_t to = held_reports();
            if (!commit_batch_before(&stop_at, from, to))
                break;
        } else {
            const char* source;
            transfer_mode(line.text, &source);
            report(MSG_SOURCE_NOT_OPENED, source);
        }
        if (!keep_line(g_list, &line)) {
            stop_at = line.start;
            break;
        }
    }
    hold_reports(false);
    drop_held_reports();

    if (test_mode) {
        stream_close(g_list);
        g_list = nullptr;
        return PASS_DONE;
    }
    bool untouched = !any_line || (stop_at == 0 && g_keep_bytes == 0);
    if (untouched) {
        // Nothing was read (a list of no line is a poll) or nothing done.
        withdraw_deferred(false);
        let_go_of_keep_file(g_keep_created);
        release_list();
        return PASS_DONE;
    }
    ListChange change;
    change.list = g_list;
    change.list_host = host;
    change.keep = keep_fp;
    change.keep_bytes = g_keep_bytes;
    change.rest = stop_at >= 0 ? stop_at : reader.end;
    change.committed = !g_list_failed;
    bool updated = update_list(&change);
    g_list = change.list;
    withdraw_deferred(updated);
    let_go_of_keep_file(keep_fp != nullptr ? updated : g_keep_created);
    release_list();
    return PASS_DONE;
}
