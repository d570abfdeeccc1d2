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
bool copy_range(Stream* from, int64_t offset, int64_t size, NewList* to) {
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
        long n = stream_pread(from, chunk, want, offset);
        if (n <= 0)
            return false;
        size_t got = static_cast<size_t>(n);
        if (stream_pwrite_sparse(to->out, chunk, got, to->size) != 0)
            return false;
        offset += n;
        to->size += n;
        size -= n;
    }
    return true;
}

// The new list's length, where its last bytes were zeros left out.
bool set_length(NewList* list) {
    int64_t now = stream_size(list->out);
    return now == list->size ||
           (now >= 0 && now < list->size && stream_truncate(list->out, list->size) == 0);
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
bool append_range(Stream* from, int64_t offset, int64_t size, Stream* to) {
    std::vector<char> buffer(CHUNK);
    char* chunk = buffer.data();
    while (size > 0) {
        size_t want = size < static_cast<int64_t>(CHUNK) ? static_cast<size_t>(size) : CHUNK;
        long n = stream_pread(from, chunk, want, offset);
        if (n <= 0)
            return false;
        size_t piece = static_cast<size_t>(n);
        if (n < size) {
            size_t end = piece;
            while (end > 0 && chunk[end - 1] != '\n')
                --end;
            piece = end > 0 ? end : piece;
        }
        if (stream_write(to, chunk, piece) != 0)
            return false;
        offset += static_cast<int64_t>(piece);
        size -= static_cast<int64_t>(piece);
    }
    return true;
}

// A stream that appends to the file at place, unbuffered; with same, only
// while it is the very file open there. Null when it cannot be had, or is no
// regular file of one name (a FIFO planted there is never waited on).
Stream* open_appending(Place* place, Stream* same) {
    Stream* s = stream_open_at(place, "abn");
    if (s == nullptr)
        return nullptr;
    FileMark a, b;
    if (same != nullptr &&
        (stream_opened_mark(same, &a) != 0 || stream_opened_mark(s, &b) != 0 || !same_file(a, b))) {
        stream_close(s);
        return nullptr;
    }
    stream_set_unbuffered(s);
    return s;
}

// Carries what was appended to the list since `*done` to the end of out.
bool carry_appended(Stream* list, int64_t* done, Stream* out) {
    int64_t size = stream_size(list);
    if (size < 0)
        return false;
    bool ok = size <= *done || append_range(list, *done, size - *done, out);
    *done = size;
    return ok;
}

bool write_new_list(ListChange* c, Place* fresh) {
    Stream* out = stream_open_at(fresh, "x+b");
    if (out == nullptr)
        return false;
    // Where the host renames over an open file, what was appended to the old
    // list after the rename is carried over after it too; by then other
    // programs may append to the new list by its name, so that goes to its
    // end as it stands then, through a stream that only appends.
    bool held = file_replace_while_open();
    Stream* tail = held ? open_appending(fresh, out) : nullptr;
    NewList list = {out, 0};
    // The rest is taken as it stands now, with what was appended to the
    // list up to this moment.
    int64_t done = stream_size(c->list);
    bool ok = (!held || tail != nullptr) && done >= c->rest &&
              stream_keep_owner_and_mode(c->list, out) == 0 &&
              (c->keep == nullptr || copy_range(c->keep, 0, c->keep_bytes, &list)) &&
              copy_range(c->list, c->rest, done - c->rest, &list) && set_length(&list) &&
              stream_sync(out) == 0;
    // Where the host renames over no open file, the list is let go of first;
    // that is safe, as the busy flag, held to the end, keeps other runs off.
    if (!held) {
        ok = stream_close(out) == 0 && ok;
        // The old list is to be replaced: nothing its close could lose
        // matters any more.
        stream_close(c->list);
        c->list = nullptr;
    }
    bool renamed = ok && file_rename_at(fresh, c->list_at) == 0;
    ok = renamed && file_sync_at(c->list_at) == 0;
    if (held) {
        // A writer that opened the old list before the rename may have
        // added to it since.
        int64_t before = done;
        ok = ok && carry_appended(c->list, &done, tail) &&
             (done == before || stream_sync(tail) == 0);
        ok = stream_close(out) == 0 && ok;
    }
    if (tail != nullptr)
        ok = stream_close(tail) == 0 && ok;
    // A new list that cannot be removed is removed by the next run, which
    // holds the list it was made from.
    if (!renamed)
        file_remove_at(fresh);
    return ok;
}

bool delete_list(ListChange* c, int64_t size) {
    report(c->run, MSG_DELETING_LIST, c->run->run_config.flo_name);
    if (file_remove_at(c->list_at) != 0) {
        report(c->run, MSG_LIST_NOT_DELETED, c->run->run_config.flo_name);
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
        Stream* again = open_appending(c->list_at, nullptr);
        bool ok = again != nullptr && (!made || stream_keep_owner_and_mode(c->list, again) == 0) &&
                  append_range(c->list, size, now - size, again) && stream_sync(again) == 0;
        ok = again != nullptr && stream_close(again) == 0 && ok;
        if (!ok) {
            report(c->run, MSG_LIST_NOT_UPDATED, c->run->run_config.flo_name);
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
    if (!c->committed || size < c->rest || !write_new_list(c, fresh.get())) {
        report(c->run, MSG_LIST_NOT_UPDATED, c->run->run_config.flo_name);
        return false;
    }
    report(c->run, MSG_LIST_UPDATED, c->run->run_config.flo_name);
    return true;
}
