// The list is never emptied in place: its new contents are written to a new
// file beside it, committed, and renamed over it, so that at every moment the
// list on disk is either the old one (its handled lines marked) or the new.
// Lines that another program appended up to the last moment are carried over.
#include "flow/list_update.h"

#include <vector>

#include "flow/busy_flag.h"
#include "flow/naming.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tarv.h"

namespace {

const size_t CHUNK = 64 * 1024;

// The new list, written from its start on: each piece goes right after the
// ones before it, into a file that holds nothing there yet, so that the
// holes of the keep file and of the list stay holes in it.
struct NewList {
    Stream* out;
    int64_t size;
};

// Copies size bytes of from, from offset on, to the end of the new list.
Status copy_range(Stream* from, int64_t offset, int64_t size, NewList* to) {
    std::vector<char> buffer(CHUNK);
    char* chunk = buffer.data();
    while (size > 0) {
        // A hole of from's becomes one in the new list, unread and unwritten.
        int64_t data = stream_data_from(from, offset);
        if (data > offset) {
            int64_t hole = data - offset < size ? data - offset : size;
            offset += hole;
            to->size += hole;
            size -= hole;
            continue;
        }
        size_t want = size < static_cast<int64_t>(CHUNK) ? static_cast<size_t>(size) : CHUNK;
        Status why;
        long n = stream_pread(from, chunk, want, offset, &why);
        if (n <= 0)
            return n < 0 ? why : Status::of(ERR_CHANGED);  // cut short since it was read
        size_t got = static_cast<size_t>(n);
        if (stream_pwrite_sparse(to->out, chunk, got, to->size) != 0)
            return stream_status(to->out);
        offset += n;
        to->size += n;
        size -= n;
    }
    return Status();
}

// The new list's length, where its last bytes were zeros left out.
Status set_length(NewList* list) {
    int64_t now = stream_size(list->out);
    if (now == list->size)
        return Status();
    if (now < 0 || now > list->size)
        return Status::of(ERR_CHANGED);
    stream_truncate(list->out, list->size);
    return stream_status(list->out);
}

// Whether the bytes from offset on hold anything but Ctrl-Z end marks.
bool holds_data(Stream* list, int64_t offset, int64_t end) {
    std::vector<char> buffer(CHUNK);
    char* chunk = buffer.data();
    while (offset < end) {
        long n = stream_pread(list, chunk, CHUNK, offset);
        if (n <= 0)
            return true;  // unreadable: not known to be empty
        for (long i = 0; i < n; ++i) {
            if (chunk[i] != CTRL_Z)
                return true;
        }
        offset += n;
    }
    return false;
}

// Appends size bytes of from, from offset on, to the end of to, which other
// programs may append to at the same moment: to appends (see "ab"), so each
// write lands at the end as it stands then, and it is unbuffered, so that
// each piece is one write. A piece holds whole lines where more follows and
// its chunk holds a line end: another program's line lands between two
// lines, never within one.
Status append_range(Stream* from, int64_t offset, int64_t size, Stream* to) {
    std::vector<char> buffer(CHUNK);
    char* chunk = buffer.data();
    while (size > 0) {
        size_t want = size < static_cast<int64_t>(CHUNK) ? static_cast<size_t>(size) : CHUNK;
        Status why;
        long n = stream_pread(from, chunk, want, offset, &why);
        if (n <= 0)
            return n < 0 ? why : Status::of(ERR_CHANGED);
        size_t piece = static_cast<size_t>(n);
        if (n < size) {
            size_t end = piece;
            while (end > 0 && chunk[end - 1] != '\n')
                --end;
            piece = end > 0 ? end : piece;
        }
        if (stream_write(to, chunk, piece) != 0)
            return stream_status(to);
        offset += static_cast<int64_t>(piece);
        size -= static_cast<int64_t>(piece);
    }
    return Status();
}

// A stream that appends to the file at place, unbuffered; with same, only
// while it is the very file open there. Null when it cannot be had, or is no
// regular file of one name (a FIFO planted there is never waited on): why.
Stream* open_appending(Place* place, Stream* same, Status* why) {
    Stream* s = stream_open_at(place, OpenMode::binary(Access::OwnAppending).lone(), why);
    if (s == nullptr)
        return nullptr;
    FileMark a, b;
    if (same != nullptr &&
        (stream_opened_mark(same, &a) != 0 || stream_opened_mark(s, &b) != 0 || !same_file(a, b))) {
        *why = stream_status(same);
        why->keep_first(stream_status(s));
        why->keep_first(Status::of(ERR_CHANGED));
        stream_close(s);
        return nullptr;
    }
    stream_set_unbuffered(s);
    return s;
}

// Carries what was appended to the list since `*done` to the end of out.
Status carry_appended(Stream* list, int64_t* done, Stream* out) {
    int64_t size = stream_size(list);
    if (size < 0)
        return Status::of(ERR_CHANGED);
    Status why = size <= *done ? Status() : append_range(list, *done, size - *done, out);
    *done = size;
    return why;
}

// The new list's contents, from the keep file and the rest of the list,
// written and committed: the first failure, or a success.
Status fill_new_list(ListChange* c, Stream* out, int64_t done) {
    if (done < c->rest)
        return Status::of(ERR_CHANGED);  // cut short since it was read
    NewList list = {out, 0};
    if (stream_keep_owner_and_mode(c->list, out) != 0)
        return stream_status(out);
    Status why = c->keep != nullptr ? copy_range(c->keep, 0, c->keep_bytes, &list) : Status();
    if (why.ok())
        why = copy_range(c->list, c->rest, done - c->rest, &list);
    if (why.ok())
        why = set_length(&list);
    if (why.ok() && stream_sync(out) != 0)
        why = stream_status(out);
    return why;
}

Status write_new_list(ListChange* c, Place* fresh) {
    Status why;
    Stream* out = stream_open_at(fresh, OpenMode::binary(Access::OwnNew), &why);
    if (out == nullptr)
        return why;
    // Where the host renames over an open file, what was appended to the old
    // list after the rename is carried over after it too; by then other
    // programs may append to the new list by its name, so that goes to its
    // end as it stands then, through a stream that only appends.
    bool held = file_replace_while_open();
    Stream* tail = held ? open_appending(fresh, out, &why) : nullptr;
    // The rest is taken as it stands now, with what was appended to the
    // list up to this moment.
    int64_t done = stream_size(c->list);
    if (!held || tail != nullptr)
        why = fill_new_list(c, out, done);
    // Where the host renames over no open file, the list is let go of first;
    // that is safe, as the busy flag, held to the end, keeps other runs off.
    if (!held) {
        Status closed;
        stream_close(out, &closed);
        why.keep_first(closed);
        // The old list is to be replaced: nothing its close could lose
        // matters any more.
        stream_close(c->list);
        c->list = nullptr;
    }
    bool renamed = false;
    if (why.ok()) {
        why = file_rename_at(fresh, c->list_at);
        renamed = why.ok();
    }
    if (renamed)
        why = file_sync_at(c->list_at);
    if (held) {
        // A writer that opened the old list before the rename may have
        // added to it since.
        int64_t before = done;
        if (why.ok())
            why = carry_appended(c->list, &done, tail);
        if (why.ok() && done != before && stream_sync(tail) != 0)
            why = stream_status(tail);
        Status closed;
        stream_close(out, &closed);
        why.keep_first(closed);
    }
    if (tail != nullptr) {
        Status closed;
        stream_close(tail, &closed);
        why.keep_first(closed);
    }
    // A new list that cannot be removed is removed by the next run, which
    // holds the list it was made from.
    if (!renamed)
        file_remove_at(fresh);
    return why;
}

bool delete_list(ListChange* c, int64_t size) {
    report(c->run, MSG_DELETING_LIST, c->run->run_config.flo_name);
    Status removed = file_remove_at(c->list_at);
    if (!removed.ok()) {
        report(c->run, MSG_LIST_NOT_DELETED, c->run->run_config.flo_name, removed);
        return false;
    }
    // Lines appended between the last look and the removal live on in a new
    // list of that name (or at the end of one a tosser has made since).
    int64_t now = stream_size(c->list);
    if (now > size) {
        int64_t age;
        bool made = file_age_at(c->list_at, &age) != 0;
        // Put at the end of whatever list stands there now, as its own,
        // which a tosser may be appending to at this very moment.
        Status why;
        Stream* again = open_appending(c->list_at, nullptr, &why);
        if (again != nullptr) {
            if (made && stream_keep_owner_and_mode(c->list, again) != 0)
                why = stream_status(again);
            if (why.ok())
                why = append_range(c->list, size, now - size, again);
            if (why.ok() && stream_sync(again) != 0)
                why = stream_status(again);
            Status closed;
            stream_close(again, &closed);
            why.keep_first(closed);
        }
        if (!why.ok()) {
            report(c->run, MSG_LIST_NOT_UPDATED, c->run->run_config.flo_name, why);
            return false;
        }
    }
    report(c->run, MSG_LIST_DELETED, c->run->run_config.flo_name);
    return true;
}

}  // namespace

bool update_list(ListChange* c) {
    char path[HOST_PATH_SIZE];
    flag_name(place_host(c->list_at), "tv$", path, sizeof path);
    PlacePtr fresh(place_named(c->list_at, name_part(path)));
    // A new list left by a run that died: this run holds the list, so it is
    // nobody's, and the old list it was made from is still in place. One
    // that cannot be removed stands in the way of the new list, whose
    // failure is reported.
    file_remove_at(fresh.get());
    int64_t size = stream_size(c->list);
    bool empty = c->committed && size >= c->rest && c->keep_bytes == 0 &&
                 !holds_data(c->list, c->rest, size);
    if (empty)
        return delete_list(c, size);
    report(c->run, MSG_UPDATING_LIST, c->run->run_config.flo_name);
    // A list whose entries' commit failed keeps every line as it was.
    Status why = !c->committed    ? c->commit_failure
                 : size < c->rest ? Status::of(ERR_CHANGED)
                                  : write_new_list(c, fresh.get());
    if (!why.ok()) {
        report(c->run, MSG_LIST_NOT_UPDATED, c->run->run_config.flo_name, why);
        return false;
    }
    report(c->run, MSG_LIST_UPDATED, c->run->run_config.flo_name);
    return true;
}
