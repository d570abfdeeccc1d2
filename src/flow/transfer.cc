// One list entry: copy the named file into the destination directory under
// its 8.3 name, then leave, truncate or delete the source as the prefix asks.
//
// Nothing in the destination is ever replaced and no partial copy ever bears
// a target name: the copy is written to a new file of its own and given the
// target name once complete, by a link or a rename that fails rather than
// replace a file. A source is destroyed only while its path still names the
// file that was copied, and only when that file has not changed since the
// copy began. A "^" source of one name on the destination's volume is moved
// instead: the file itself gets the target name as a second name, and loses
// its first once the line's mark is durable.
#include "flow/transfer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace {

// Where the host has no unnamed files, a copy is written as
// ".tarv-<pid>-<n>.tmp" in the directory ".tarv-tmp" of the destination, the
// run's own, and renamed from there: the leading dot and the long extension
// can never make an 8.3 name that a collector would take for mail, and a
// killed run's copies are found by the next run in that directory alone,
// without reading a destination of a million names.
const char TEMP_DIR[] = ".tarv-tmp";
const char TEMP_PREFIX[] = ".tarv-";
const char TEMP_SUFFIX[] = ".tmp";
// A temporary copy this old is a leftover whatever its process number says,
// for the number may belong to another process by now. A copy being written
// is written to all the time, so its modification time stays fresh.
const int64_t STALE_NS = int64_t{24} * 3600 * 1000000000;

void skip_target(const CopiedEntry* entry, const Status& why) {
    entry->tell(MSG_TARGET_NOT_OPENED, entry->target, why);
}

void copy_failed(const CopiedEntry* entry, const Status& why) {
    entry->tell(MSG_COPY_FAILED, entry->target, why);
}

// Removes the file at a place in the destination, shown as path. A
// temporary copy of this run's that cannot be removed is tried again as the
// run ends (run).
void remove_temp(const ReportTo& tell, Place* at, const char* path, TransferRun* run = nullptr) {
    Status removed = at != nullptr ? file_remove_at(at) : Status::of(ENOENT);
    if (removed.ok())
        return;
    tell(MSG_TEMP_NOT_DELETED, path, removed);
    if (run != nullptr && at != nullptr)
        run->stuck.push_back(name_part(path));
}

// dir and name one after the other in out, cut to fit as snprintf would,
// without its cost on every entry.
void join_path(char* out, size_t size, const char* dir, const char* name) {
    if (size == 0)
        return;
    size_t at = 0;
    for (const char* part : {dir, name}) {
        for (const char* p = part; *p != '\0' && at + 1 < size; ++p)
            out[at++] = *p;
    }
    out[at] = '\0';
}

bool same_name(const char* a, const char* b) {
    size_t size = strlen(a);
    return strlen(b) == size && same_folded(a, b, size);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The process number in a temporary copy's name, 0 when name is not one.
long temp_owner(const char* name) {
    size_t prefix = sizeof TEMP_PREFIX - 1;
    if (strncmp(name, TEMP_PREFIX, prefix) != 0 || !is_digit(name[prefix]))
        return 0;
    char* end;
    long pid = strtol(name + prefix, &end, 10);
    if (*end != '-' || !is_digit(end[1]))
        return 0;
    strtol(end + 1, &end, 10);
    return strcmp(end, TEMP_SUFFIX) == 0 ? pid : 0;
}

// The directory of the run's temporary copies, held; made when it is
// missing. Where it cannot be had (not this user's, a link), the copies go
// into the destination itself.
Place* temp_dir(TransferRun* run) {
    if (!run->temps_tried) {
        run->temps_tried = true;
        run->temps = place_open_subdir(run->dest, TEMP_DIR, true);
    }
    return run->temps != nullptr ? run->temps : run->dest;
}

// The path of a temporary copy named name, for messages.
void temp_path(TransferRun* run, const char* dest_dir, const char* name, char* path, size_t size) {
    if (run->temps != nullptr)
        snprintf(path, size, "%s%s\\%s", dest_dir, TEMP_DIR, name);
    else
        snprintf(path, size, "%s%s", dest_dir, name);
}

// A new file of this run in the destination, readable by its owner alone,
// its path in temp and its place in *at.
Stream* create_temp(TransferRun* run, const char* dir, char* temp, size_t size, Place** at,
                    Status* why) {
    bool again = false;  // the directory made anew once
    for (int tries = 0; tries < 100; ++tries) {
        char name[64];
        snprintf(name, sizeof name, "%s%ld-%d%s", TEMP_PREFIX, process_id(), run->temp_serial++,
                 TEMP_SUFFIX);
        Place* in = temp_dir(run);
        temp_path(run, dir, name, temp, size);
        *at = place_named(in, name);
        Stream* out = stream_open_at(*at, OpenMode::binary(Access::OwnNewWrite), why);
        if (out != nullptr)
            return out;
        // Only a name that is taken is worth another try; a directory that
        // another run removed as it ended is made again.
        bool taken = file_type_at(*at, nullptr) != FileKind::Missing;
        place_close(*at);
        *at = nullptr;
        if (!taken && run->temps != nullptr && !again) {
            again = true;
            place_close(run->temps);
            run->temps = nullptr;
            run->temps_tried = false;
            continue;
        }
        if (!taken)
            return nullptr;
    }
    return nullptr;
}

// What the target name held, or what became of an entry's copy.
enum class Outcome {
    Handled,  // the target holds the copy, or a file of the very same bytes
    Stays,    // the entry stays (reported)
    Taken,    // no copy could be made, and the target name not looked at
              // first is taken: what it holds decides (nothing reported)
};

// The file already under the target name: when it holds the very bytes of
// the source it counts as the copy (Handled; the batch's commit puts it on
// stable storage like a copy), else the entry waits for the name (Stays).
Outcome existing_target(const CopiedEntry* entry, Stream* in) {
    // A file that cannot be read may differ as well as any other.
    Status why;
    Stream* old = stream_open_at(entry->to, OpenMode::binary(Access::Read), &why);
    int same = old != nullptr ? stream_same_bytes(in, old) : 0;
    if (same < 0) {
        why = stream_status(old);
        why.keep_first(stream_status(in));
    }
    if (old != nullptr)
        stream_close(old);
    if (same == 1)
        return Outcome::Handled;
    if (same == 0)
        entry->tell(MSG_TARGET_EXISTS, entry->target);
    else
        copy_failed(entry, why);
    return Outcome::Stays;
}

// A copy is written to a file of its own that takes the target name only
// once complete: an unnamed one where the host has them, so that a run cut
// short leaves nothing behind, else one under a temporary name.
struct NewCopy {
    Stream* out;
    char temp[DIR_ENTRY_SIZE];  // "" for an unnamed file
    Place* temp_at;             // null for an unnamed file
};

// A copy this large has its write-back begun as soon as it is written, so
// that the disk works while the next ones are copied. For a smaller one the
// call costs more than it saves: the commit writes many of them in one pass
// (measured: 10,000 copies of 4 KiB take 0.6 s longer with it, 3,000 of
// 64 KiB 0.07 s shorter).
const int64_t EARLY_WRITEBACK_SIZE = 64 * 1024;

bool open_copy(TransferRun* run, Stream* in, const char* dir, NewCopy* copy, Status* why) {
    copy->temp[0] = '\0';
    copy->temp_at = nullptr;
    bool cannot;
    copy->out = stream_create_unnamed_at(run->dest, in, &cannot, why);
    if (copy->out == nullptr && cannot)
        copy->out = create_temp(run, dir, copy->temp, sizeof copy->temp, &copy->temp_at, why);
    return copy->out != nullptr;
}

// Every byte of in to the copy, with its write-back begun when asked. A
// file under a temporary name is its owner's alone until it is complete; an
// unnamed one had its bits from the start.
bool write_copy(Stream* in, const NewCopy& copy, bool early_writeback) {
    bool ok = stream_copy(in, copy.out) == 0;
    if (copy.temp[0] != '\0')
        ok = ok && stream_copy_mode(in, copy.out) == 0;
    if (ok && early_writeback)
        stream_start_writeback(copy.out);
    return ok;
}

enum class Placed {
    Yes,     // the target name holds the copy
    Taken,   // another file holds it
    Failed,  // the copy could not be named
};

// Gives the finished copy the target name: the unnamed file open in
// unnamed, or the one at temp. A symbolic link there is replaced, never
// written through; a file there is never replaced.
Placed name_copy(Stream* unnamed, Place* temp, Place* to, Status* why) {
    for (int tries = 0; tries < 3; ++tries) {
        Publish r =
            temp == nullptr ? stream_publish_at(unnamed, to, why) : file_publish_at(temp, to, why);
        if (r != Publish::Exists)
            return r == Publish::Done ? Placed::Yes : Placed::Failed;
        if (file_type_at(to, nullptr) != FileKind::Link)
            return Placed::Taken;
        *why = file_remove_at(to);
        if (!why->ok())
            return Placed::Failed;
    }
    // A link put back each time it was removed.
    *why = Status::of(EEXIST);
    return Placed::Failed;
}

// Whether a file other than a link holds the name.
bool name_taken(Place* to) {
    FileKind kind = file_type_at(to, nullptr);
    return kind != FileKind::Missing && kind != FileKind::Link;
}

// Writes the whole copy into a file of its own, which stays open and
// without its target name until the copy's bytes are durable. Where the
// target was not looked at first (looked), a copy that cannot be made
// fares as the file at the target name would have had it.
Outcome make_copy(TransferRun* run, Stream* in, const char* dir, CopiedEntry* entry,
                  bool early_writeback, bool looked) {
    NewCopy copy;
    Status why;
    if (!open_copy(run, in, dir, &copy, &why)) {
        if (!looked && name_taken(entry->to))
            return Outcome::Taken;
        skip_target(entry, why);
        return Outcome::Stays;
    }
    if (!write_copy(in, copy, early_writeback) ||
        stream_opened_mark(copy.out, &entry->copy_id) != 0) {
        why = stream_status(copy.out);
        why.keep_first(stream_status(in));
        // Only the copy's own file goes; the destination stays as it was.
        stream_close(copy.out);
        if (copy.temp_at != nullptr) {
            remove_temp(entry->tell, copy.temp_at, copy.temp, run);
            place_close(copy.temp_at);
        }
        if (!looked && name_taken(entry->to))
            return Outcome::Taken;
        copy_failed(entry, why);
        return Outcome::Stays;
    }
    entry->out = copy.out;
    memcpy(entry->temp, copy.temp, sizeof entry->temp);
    entry->temp_at = copy.temp_at;
    return Outcome::Handled;
}

// The list's own files, looked up once a list: the list and its keep file
// stay where they are until the pass has ended. (A pass of many lists looks
// them up anew as the entries come from another list.)
const TransferRun& own_files(TransferRun* run, const RunConfig* config, const char* keep_name) {
    if (run->own_of != config) {
        run->has_list = file_mark(config->flo_name, &run->list) == 0;
        run->has_keep = file_mark(keep_name, &run->keep) == 0;
        run->dest_is_cwd = file_same(config->dest_dir, ".");
        run->own_of = config;
    }
    return *run;
}

bool is_own(const TransferRun& own, const FileMark& file) {
    return (own.has_list && same_file(file, own.list)) ||
           (own.has_keep && same_file(file, own.keep));
}

// The list and the keep file are the pass's own: no entry may read, destroy
// or write them, nor a file that would become the keep file later on; and a
// target that is the source itself would be destroyed before it is read.
bool is_own_source(TransferRun* run, const FileMark& in, const char* name, const RunConfig* config,
                   const char* keep_name) {
    const TransferRun& own = own_files(run, config, keep_name);
    return is_own(own, in) || (same_name(name, keep_name) && own.dest_is_cwd);
}

bool is_own_file(TransferRun* run, const FileMark& in, const char* name, Place* to,
                 FileKind target_kind, const RunConfig* config, const char* keep_name) {
    if (is_own_source(run, in, name, config, keep_name))
        return true;
    FileMark out;
    return target_kind != FileKind::Missing && file_mark_at(to, &out) == 0 &&
           (same_file(in, out) || is_own(own_files(run, config, keep_name), out));
}

bool unchanged(const FileMark& before, const FileMark& now) {
    return now.volume == before.volume && now.index == before.index && now.size == before.size &&
           now.mtime == before.mtime;
}

void source_changed(const CopiedEntry* entry) {
    entry->tell(MSG_SOURCE_CHANGED, entry->source);
}

// The source, at its place when it is to be destroyed: in the directory
// held since it was opened for the copy.
Stream* open_source(const CopiedEntry* entry, OpenMode mode, Status* why) {
    return entry->place != nullptr ? stream_open_at(entry->place, mode, why)
                                   : stream_open(entry->source, mode, why);
}

int mark_source(const CopiedEntry* entry, FileMark* mark) {
    return entry->place != nullptr ? file_mark_at(entry->place, mark)
                                   : file_mark(entry->source, mark);
}

bool source_missing(const CopiedEntry* entry) {
    FileKind kind = entry->place != nullptr ? file_type_at(entry->place, nullptr)
                                            : file_type(entry->source, nullptr);
    return kind == FileKind::Missing;
}

// The source path must still name the file that was copied, as it was when
// the copy began; that file itself is emptied.
FinishResult truncate_source(const CopiedEntry* entry) {
    const char* source = entry->source;
    const FileMark& before = entry->before;
    Status why;
    Stream* s = open_source(entry, OpenMode::binary(Access::Update), &why);
    if (s == nullptr) {
        entry->tell(MSG_TRUNCATE_FAILED, source, why);
        return FinishResult::Stays;
    }
    FileMark now;
    if (stream_opened_mark(s, &now) != 0 || !unchanged(before, now)) {
        // Nothing was written: the close cannot lose anything.
        stream_close(s);
        return FinishResult::Changed;
    }
    // Judged by what it did: a handle that shows the file empty is a
    // truncation done, whatever a call or the close says (a close cannot
    // undo it).
    bool done = stream_truncate(s, 0) == 0 || stream_size(s) == 0;
    why = stream_status(s);
    stream_close(s);
    if (!done) {
        entry->tell(MSG_TRUNCATE_FAILED, source, why);
        return FinishResult::Stays;
    }
    entry->tell(MSG_SOURCE_TRUNCATED, source);
    return FinishResult::Handled;
}

// A link is removed itself, as mv would, once the file it names is the one
// that was copied.
FinishResult delete_source(const CopiedEntry* entry) {
    const char* source = entry->source;
    FileMark now;
    if (mark_source(entry, &now) != 0 || !unchanged(entry->before, now))
        return FinishResult::Changed;
    Status removed = entry->place != nullptr ? file_remove_at(entry->place) : file_remove(source);
    if (!removed.ok()) {
        entry->tell(MSG_DELETE_FAILED, source, removed);
        return FinishResult::Stays;
    }
    entry->tell(MSG_SOURCE_DELETED, source);
    return FinishResult::Handled;
}

// A "^" entry whose source is a regular file with one name (not reached
// through a link), on the destination's volume, is moved: its bytes are
// never copied, and stay the source's whatever becomes of them. Where the
// source's directory is this user's and nobody else may change it, no other
// program can give the source's name to another file meanwhile: once the
// batch's record is durable, transfer_rename gives the source's very file
// its target name (never over a file), which takes its first name in the
// same step, as mv does. Elsewhere the very file opened, in, gets its target
// name as a second name at once (never over a file), and its line's
// destruction later removes the first. Else (another volume, a file system
// or a user that may make no such link, a name that could not be removed)
// it is copied: false. A source that is one of the pass's own is left to be
// refused as a copy is.
//
// Only the run's own files are moved: a moved file keeps its owner and its
// bits, so another user's (a member of the outbound's group may write it
// and the kernel then lets it be linked) would stay the sender's to write
// and to change after its delivery, and a set-id file would keep its power.
// Any other is copied, the copy this user's with the bits less the umask.
bool movable_file(const FileMark& file) {
    return file.links == 1 && file.owned && (file.mode & 06000) == 0;
}

bool move(TransferRun* run, Stream* in, CopiedEntry* entry, const char* name,
          const RunConfig* config) {
    if (!movable_file(entry->before) ||
        is_own_source(run, entry->before, name, config, entry->tell.run->keep_name))
        return false;
    // A file whose first name could not be removed must never keep two.
    if (!file_removable_at(entry->place))
        return false;
    Publish link = stream_link_at(in, entry->to);
    // A link that failed may have been made and taken back again (the look
    // at the name made found another file), and on Windows a name taken
    // back stays until no program holds the file open.
    entry->unlinked = link == Publish::Failed;
    if (link != Publish::Done)
        return false;
    entry->linked = true;
    entry->placed = true;
    entry->copy_id = entry->before;
    return true;
}

// A "^" source that is renamed into the hold (see move), told by one look at
// its name, a link not followed: it is never opened, as its bytes are never
// read. Only a file its owner may read is taken so; any other is opened, and
// fares as an open tells.
bool renames(TransferRun* run, CopiedEntry* entry, const char* name, const RunConfig* config) {
    if (!place_same_mount(entry->place, entry->to) || !place_dir_private(entry->place) ||
        !place_dir_writable(entry->place) || !place_dir_writable(entry->to))
        return false;
    FileMark source;
    if (file_look_at(entry->place, &source) != FileKind::Regular || !movable_file(source) ||
        (source.mode & 0400) == 0 ||
        is_own_source(run, source, name, config, entry->tell.run->keep_name) ||
        file_type_at(entry->to, nullptr) != FileKind::Missing)
        return false;
    entry->before = source;
    entry->moves = true;
    entry->copy_id = source;
    return true;
}

// The second name of a move taken back, still under the target name: the
// source's very file, which loses that name once it is let go of. Never a
// copy. Known by its index alone, as a name in another drive may tell
// another volume for the same file (Wine).
bool taken_back_name(const CopiedEntry* entry, FileKind target_kind) {
    FileMark out;
    return entry->unlinked && target_kind == FileKind::Regular &&
           file_mark_at(entry->to, &out) == 0 && out.index == entry->before.index;
}

// The source to be read, and whether it may be moved: a source to be
// deleted is opened within its place, not through a link there (a link's
// own name is removed, as mv would, but the file it names is copied).
Stream* open_to_read(CopiedEntry* entry, bool* movable, Status* why) {
    *movable = false;
    if (entry->place == nullptr)
        return entry->mode == XferMode::XFER_COPY
                   ? open_source(entry, OpenMode::binary(Access::Read), why)
                   : nullptr;
    if (entry->mode == XferMode::XFER_DELETE) {
        Stream* in =
            stream_open_at(entry->place, OpenMode::binary(Access::Read).never_linked(), why);
        if (in != nullptr) {
            *movable = true;
            return in;
        }
        if (file_type_at(entry->place, nullptr) != FileKind::Link)
            return nullptr;
    }
    return open_source(entry, OpenMode::binary(Access::Read), why);
}

// The target is the source's own file under another name: a move that a run
// stopped before its end had begun. The move is completed (its source's
// name is removed), never taken for the same name twice, nor for a move when
// the source's name is a link to the file rather than the file's own.
bool moved_before(const CopiedEntry* entry, FileKind target_kind) {
    FileMark out;
    return entry->mode == XferMode::XFER_DELETE && entry->place != nullptr &&
           target_kind == FileKind::Regular && file_mark_at(entry->to, &out) == 0 &&
           same_file(out, entry->before) && !place_same_entry(entry->place, entry->to) &&
           file_type_at(entry->place, nullptr) == FileKind::Regular;
}

// Carries the entry out by what its target name holds: a copy of its own, or
// a file of the very same bytes that stands in for one. Where the host looks
// names up dearly, the target of a plain copy is not looked at first
// (looked false): the copy's naming, which never replaces a file, finds a
// name that is taken, and the entry is then looked at again (look_again) as
// it would have been here; so is it when no copy can be made. A source to be
// destroyed is looked at first, as its target may be its own file moved
// before.
Outcome to_target(TransferRun* run, Stream* in, CopiedEntry* entry, const char* name,
                  const RunConfig* config, bool looked) {
    FileKind target_kind = looked ? file_type_at(entry->to, nullptr) : FileKind::Missing;
    if (taken_back_name(entry, target_kind)) {
        // The move's own second name, not yet gone.
        copy_failed(entry, Status::of(EEXIST));
        return Outcome::Stays;
    }
    bool own_source = is_own_source(run, entry->before, name, config, entry->tell.run->keep_name);
    if (!own_source && moved_before(entry, target_kind))
        return Outcome::Handled;
    if (own_source || is_own_file(run, entry->before, name, entry->to, target_kind, config,
                                  entry->tell.run->keep_name)) {
        entry->tell(MSG_SAME_FILE, entry->source);
        return Outcome::Stays;
    }
    switch (target_kind) {
    case FileKind::Missing:
    case FileKind::Link: {
        // The batch's commit waits for every copy.
        Outcome made = make_copy(run, in, config->dest_dir, entry,
                                 entry->before.size >= EARLY_WRITEBACK_SIZE, looked);
        return made == Outcome::Taken ? to_target(run, in, entry, name, config, true) : made;
    }
    case FileKind::Regular:
        return existing_target(entry, in);
    default:
        skip_target(entry, Status::of(ERR_NOT_REGULAR));
        return Outcome::Stays;
    }
}

// A moved file taken back: its target name goes back to its source's, never
// over a file there. Where that name was taken meanwhile, it keeps its target
// name, the only one it has: the line that stays finds it there.
void unrename(CopiedEntry* entry) {
    if (file_publish_at(entry->to, entry->place) != Publish::Done)
        return;
    entry->renamed = false;
    entry->placed = false;
}

// The copy the entry made goes, unless its source is gone: the copy then
// holds the only bytes left of it.
void take_back(const CopiedEntry* entry, bool source_gone) {
    if (entry->placed && !source_gone)
        remove_temp(entry->tell, entry->to, entry->target);
}

// As the destruction itself would have found it: a source to be truncated
// that is gone cannot be opened for the truncation.
void report_source_changed(const CopiedEntry* entry, bool gone) {
    if (entry->mode == XferMode::XFER_TRUNCATE && gone)
        entry->tell(MSG_TRUNCATE_FAILED, entry->source, Status::of(ENOENT));
    else
        source_changed(entry);
}

}  // namespace

void transfer_target_of(const char* source, const char* dest_dir, char* target, size_t size) {
    char name[13];  // stem, extension and terminator
    make_target_name(source, name, sizeof name);
    join_path(target, size, dest_dir, name);
}

CopyResult transfer_copy(TransferRun* run, const char* line, const RunConfig* config,
                         CopiedEntry* entry) {
    XferMode mode = transfer_mode(line, &entry->source);
    const char* source = entry->source;
    entry->run = run;
    entry->mode = mode;
    entry->out = nullptr;
    entry->temp[0] = '\0';
    entry->temp_at = nullptr;
    entry->copy_id = FileMark{};
    char* target = entry->target;
    transfer_target_of(source, config->dest_dir, target, sizeof entry->target);
    const char* name = name_part(target);
    entry->to = run->dest != nullptr ? place_open_in(run->dest, target) : nullptr;

    // A source to be destroyed is read and destroyed at its place.
    entry->place = nullptr;
    Status why;
    if (mode != XferMode::XFER_COPY) {
        entry->place = place_open_source(source, run->near, &why);
        if (entry->place != nullptr) {
            place_close(run->near);
            run->near = place_copy(entry->place);
        }
    }
    entry->placed = false;
    entry->linked = false;
    entry->unlinked = false;
    entry->moves = false;
    entry->renamed = false;
    entry->source_gone = false;
    if (mode == XferMode::XFER_DELETE && entry->place != nullptr && entry->to != nullptr &&
        renames(run, entry, name, config))
        return CopyResult::Copied;
    bool movable;
    // A source whose place could not be held keeps that as its cause.
    Stream* in = open_to_read(entry, &movable, &why);
    if (in != nullptr && stream_opened_mark(in, &entry->before) != 0) {
        why = stream_status(in);
        stream_close(in);
        in = nullptr;
    }
    if (in == nullptr) {
        entry->tell(MSG_SOURCE_NOT_OPENED, source, why);
        return CopyResult::Stays;
    }
    Outcome outcome = Outcome::Stays;
    if (entry->to == nullptr)
        skip_target(entry, Status::of(ENOENT));
    else if (movable && move(run, in, entry, name, config))
        outcome = Outcome::Handled;
    else
        // After a move's link was taken back, the copy is made before its
        // target is looked at, and named once the source is let go of.
        outcome = to_target(
            run, in, entry, name, config,
            !entry->unlinked && (mode != XferMode::XFER_COPY || !names_looked_up_dearly()));
    // Windows deletes no file that is open.
    stream_close(in);
    return outcome == Outcome::Handled ? CopyResult::Copied : CopyResult::Stays;
}

namespace {

// The target name was taken while the copy was made: the entry is looked at
// again with what the name holds, as if it had been there from the start.
Outcome look_again(TransferRun* run, const RunConfig* config, CopiedEntry* entry) {
    const char* target = entry->target;
    FileKind kind = file_type_at(entry->to, nullptr);
    if (taken_back_name(entry, kind)) {
        copy_failed(entry, Status::of(EEXIST));
        return Outcome::Stays;
    }
    if (is_own_file(run, entry->before, name_part(target), entry->to, kind, config,
                    entry->tell.run->keep_name)) {
        entry->tell(MSG_SAME_FILE, entry->source);
        return Outcome::Stays;
    }
    if (kind == FileKind::Missing || kind == FileKind::Link) {
        // The name came and went while the copy was named.
        copy_failed(entry, Status::of(EEXIST));
        return Outcome::Stays;
    }
    if (kind != FileKind::Regular) {
        skip_target(entry, Status::of(ERR_NOT_REGULAR));
        return Outcome::Stays;
    }
    Status why;
    Stream* copy = entry->out != nullptr
                       ? entry->out
                       : stream_open_at(entry->temp_at, OpenMode::binary(Access::Read), &why);
    Outcome outcome = copy != nullptr ? existing_target(entry, copy) : Outcome::Stays;
    if (copy == nullptr)
        copy_failed(entry, why);
    if (copy != nullptr && copy != entry->out)
        stream_close(copy);
    // The file that stands in for the copy came after the batch's first
    // barrier: it is committed now, before its line may go.
    if (outcome == Outcome::Handled) {
        why = transfer_commit_file(entry->to);
        if (!why.ok()) {
            copy_failed(entry, why);
            outcome = Outcome::Stays;
        }
    }
    return outcome;
}

}  // namespace

bool transfer_name(TransferRun* run, const RunConfig* config, CopiedEntry* entry) {
    if (entry->out == nullptr)
        return true;  // a file of the very same bytes, or the source's own, holds the name
    Placed placed;
    Status why;
    if (entry->temp_at != nullptr) {
        // A file under a temporary name is closed before it is renamed.
        bool closed = stream_close(entry->out, &why) == 0;
        entry->out = nullptr;
        placed = closed ? name_copy(nullptr, entry->temp_at, entry->to, &why) : Placed::Failed;
    } else {
        placed = name_copy(entry->out, nullptr, entry->to, &why);
    }
    if (placed == Placed::Yes) {
        entry->placed = true;
        entry->temp[0] = '\0';
        place_close(entry->temp_at);
        entry->temp_at = nullptr;
        return true;
    }
    // A file that another program put under the target name while the copy
    // was made: the entry fares as it would had the name been taken from the
    // start, its copy standing in for the source.
    Outcome outcome = Outcome::Stays;
    if (placed == Placed::Taken)
        outcome = look_again(run, config, entry);
    else
        copy_failed(entry, why);
    transfer_drop(entry);
    return outcome == Outcome::Handled;
}

Stream* transfer_open_to_commit(Place* to, Status* why) {
    Stream* file = stream_open_at(to, OpenMode::binary(Access::Update));
    return file != nullptr ? file : stream_open_at(to, OpenMode::binary(Access::Read), why);
}

Status transfer_commit_file(Place* to) {
    Status why;
    Stream* file = transfer_open_to_commit(to, &why);
    if (file == nullptr)
        return why;
    stream_sync(file);
    stream_close(file, &why);
    return why;
}

bool transfer_close_copy(CopiedEntry* entry) {
    if (entry->out == nullptr)
        return true;
    Status why;
    bool closed = stream_close(entry->out, &why) == 0;
    entry->out = nullptr;
    if (closed)
        return true;
    // A copy that may not be whole must not pass for the file. One that
    // cannot be removed is compared byte for byte by the next run before it
    // counts as the copy.
    file_remove_at(entry->to);
    entry->placed = false;
    copy_failed(entry, why);
    return false;
}

void transfer_drop(CopiedEntry* entry) {
    if (entry->out != nullptr) {
        // An unnamed copy is gone once closed.
        stream_close(entry->out);
        entry->out = nullptr;
    }
    if (entry->temp_at != nullptr) {
        remove_temp(entry->tell, entry->temp_at, entry->temp, entry->run);
        place_close(entry->temp_at);
        entry->temp_at = nullptr;
        entry->temp[0] = '\0';
    }
}

TransferRun::~TransferRun() {
    place_close(near);
    place_close(temps);
    place_close(dest);
}

// The temporary copies that killed runs left: those whose process is gone,
// and those not written to for a long time, whose number may belong to
// another process by now. A number that is this process's own was left by
// an earlier process.
void transfer_sweep_leftovers(TransferRun* run, const char* dest_dir, ListRun* to) {
    if (run->dest == nullptr)
        return;
    PlacePtr dir(place_open_subdir(run->dest, TEMP_DIR, false));
    std::vector<std::string> names;
    if (dir == nullptr)
        return;
    run->temps_seen = true;
    if (file_list_at(dir.get(), &names) != 0)
        return;
    int64_t now = static_cast<int64_t>(time(nullptr)) * 1000000000;
    for (const std::string& name : names) {
        long pid = temp_owner(name.c_str());
        if (pid == 0)
            continue;
        char path[DIR_ENTRY_SIZE];
        snprintf(path, sizeof path, "%s%s\\%s", dest_dir, TEMP_DIR, name.c_str());
        PlacePtr at(place_named(dir.get(), name.c_str()));
        int64_t mtime = 0;
        if (file_type_at(at.get(), &mtime) != FileKind::Regular)
            continue;
        bool owner_gone = pid == process_id() || !process_alive(pid);
        int64_t age = now - mtime;
        if (owner_gone || age >= STALE_NS || -age >= STALE_NS)
            remove_temp(ReportTo{to, nullptr}, at.get(), path);
    }
}

void transfer_end_run(TransferRun* run) {
    if (run->temps == nullptr && !run->temps_seen)
        return;
    for (const std::string& name : run->stuck) {
        if (run->temps == nullptr)
            break;
        PlacePtr at(place_named(run->temps, name.c_str()));
        file_remove_at(at.get());
    }
    run->stuck.clear();
    // Gone once empty, where nothing waits to be found; another run's
    // copies keep it.
    PlacePtr dir(place_named(run->dest, TEMP_DIR));
    place_close(run->temps);
    run->temps = nullptr;
    file_remove_dir_at(dir.get());
}

bool transfer_hold_dest(TransferRun* run, const char* dest_dir) {
    place_close(run->dest);
    run->dest = place_open_dir(dest_dir);
    return run->dest != nullptr;
}

bool transfer_rename(CopiedEntry* entry) {
    Status why;
    Publish named = file_publish_at(entry->place, entry->to, &why);
    if (named == Publish::Exists) {
        entry->tell(MSG_TARGET_EXISTS, entry->target);
        return false;
    }
    if (named != Publish::Done) {
        entry->tell(MSG_DELETE_FAILED, entry->source, why);
        return false;
    }
    entry->renamed = true;
    entry->placed = true;
    // The name may have been given another file since the source was read:
    // that one goes back where it was, and the entry stays.
    FileMark now;
    if (file_mark_at(entry->to, &now) != 0 || !unchanged(entry->before, now)) {
        unrename(entry);
        source_changed(entry);
        return false;
    }
    return true;
}

void transfer_release(CopiedEntry* entry) {
    place_close(entry->place);
    entry->place = nullptr;
    place_close(entry->to);
    entry->to = nullptr;
}

void transfer_report_copied(const CopiedEntry* entry) {
    entry->tell(MSG_SOURCE_COPIED, entry->target);
}

bool transfer_source_unchanged(const CopiedEntry* entry) {
    FileMark now;
    return mark_source(entry, &now) == 0 && unchanged(entry->before, now);
}

void transfer_source_changed(const CopiedEntry* entry) {
    bool gone = source_missing(entry);
    report_source_changed(entry, gone);
    take_back(entry, gone);
}

void transfer_withdraw(CopiedEntry* entry) {
    if (entry->renamed)
        unrename(entry);
    else if (entry->placed)
        take_back(entry, entry->source_gone || source_missing(entry));
}

void transfer_discard(CopiedEntry* entry) {
    // One that cannot be removed holds the source's very bytes: the next run
    // finds it so and commits it before it counts. A moved file's second
    // name goes only while its first is there: else it is the only one. A
    // renamed file has no name but its target: it goes back to its source's.
    if (entry->renamed)
        unrename(entry);
    else if (entry->linked)
        take_back(entry, source_missing(entry));
    else if (entry->placed)
        file_remove_at(entry->to);
    entry->placed = false;
    transfer_drop(entry);
}

FinishResult transfer_finish(CopiedEntry* entry) {
    // A moved file lost its first name with its move.
    if (entry->renamed) {
        entry->tell(MSG_SOURCE_DELETED, entry->source);
        return FinishResult::Handled;
    }
    FinishResult result =
        entry->mode == XferMode::XFER_DELETE ? delete_source(entry) : truncate_source(entry);
    if (result != FinishResult::Changed)
        return result;
    entry->source_gone = source_missing(entry);
    report_source_changed(entry, entry->source_gone);
    return FinishResult::Changed;
}
