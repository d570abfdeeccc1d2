// One list entry: copy the named file into the destination directory under
// its 8.3 name, then leave, truncate or delete the source as the prefix asks.
//
// Nothing in the destination is ever replaced and no partial copy ever bears
// a target name: the copy is written to a new file of its own and given the
// target name once complete, by a link or a rename that fails rather than
// replace a file. A source is destroyed only while its path still names the
// file that was copied, and only when that file has not changed since the
// copy began.
#include "flow/transfer.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "log/messages.h"

namespace {

// dest_dir and any name a directory can hold.
enum { DIR_ENTRY_SIZE = FIELD_SIZE + 256 };

// A copy is written as ".tarv-<pid>-<n>.tmp": the leading dot and the long
// extension can never make an 8.3 name that a collector would take for mail.
const char TEMP_PREFIX[] = ".tarv-";
const char TEMP_SUFFIX[] = ".tmp";
// A temporary copy this old is a leftover whatever its process number says,
// for the number may belong to another process by now. A copy being written
// is written to all the time, so its modification time stays fresh.
const int64_t STALE_NS = int64_t{24} * 3600 * 1000000000;

int g_temp_serial;
bool g_swept;  // the destination's leftovers are removed once a run

void skip_target(const char* target) {
    report(MSG_TARGET_NOT_OPENED, target);
}

void copy_failed(const char* target) {
    report(MSG_COPY_FAILED, target);
}

// What the destruction answers when the source is no longer as it was copied.
enum { SOURCE_CHANGED = 3 };

void remove_temp(const char* temp) {
    if (file_remove(temp) != 0)
        report(MSG_TEMP_NOT_DELETED, temp);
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
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

// The process number in a temporary copy's name, 0 when name is not one.
long temp_owner(const char* name) {
    size_t prefix = sizeof TEMP_PREFIX - 1;
    if (strncmp(name, TEMP_PREFIX, prefix) != 0 ||
        !isdigit(static_cast<unsigned char>(name[prefix])))
        return 0;
    char* end;
    long pid = strtol(name + prefix, &end, 10);
    if (*end != '-' || !isdigit(static_cast<unsigned char>(end[1])))
        return 0;
    strtol(end + 1, &end, 10);
    return strcmp(end, TEMP_SUFFIX) == 0 ? pid : 0;
}

// Removes the temporary copies that killed runs left in dir: those whose
// process is gone, and those not written to for a long time. A number that
// is this process's own was left by an earlier process.
void sweep_leftovers(const char* dir) {
    if (g_swept)
        return;
    g_swept = true;
    std::vector<std::string> names;
    if (file_list_dir(dir, &names) != 0)
        return;
    int64_t now = static_cast<int64_t>(time(nullptr)) * 1000000000;
    for (const std::string& name : names) {
        long pid = temp_owner(name.c_str());
        if (pid == 0)
            continue;
        char path[DIR_ENTRY_SIZE];
        snprintf(path, sizeof path, "%s%s", dir, name.c_str());
        int64_t mtime;
        if (file_type(path, &mtime) != FILE_REGULAR)
            continue;
        bool owner_gone = pid == process_id() || !process_alive(pid);
        if (owner_gone || now - mtime >= STALE_NS)
            remove_temp(path);
    }
}

// A new file of this run in dir, readable by its owner alone, named in temp.
Stream* create_temp(const char* dir, char* temp, size_t size) {
    for (int tries = 0; tries < 100; ++tries) {
        snprintf(temp, size, "%s%s%ld-%d%s", dir, TEMP_PREFIX, process_id(), g_temp_serial++,
                 TEMP_SUFFIX);
        Stream* out = stream_open(temp, "wbx");
        if (out != nullptr)
            return out;
        // Only a name that is taken is worth another try.
        if (file_type(temp, nullptr) == FILE_MISSING)
            return nullptr;
    }
    return nullptr;
}

// The file already under the target name: when it holds the very bytes of
// the source it counts as the copy (XFER_HANDLED; the batch's commit puts it
// on stable storage like a copy), else the entry waits for the name
// (XFER_STAYS).
int existing_target(Stream* in, const char* target) {
    // A file that cannot be read may differ as well as any other.
    Stream* old = stream_open(target, "rb");
    int same = old != nullptr ? stream_same_bytes(in, old) : 0;
    if (old != nullptr)
        stream_close(old);
    if (same == 1)
        return XFER_HANDLED;
    if (same == 0)
        report(MSG_TARGET_EXISTS, target);
    else
        copy_failed(target);
    return XFER_STAYS;
}

// A copy is written to a file of its own that takes the target name only
// once complete: an unnamed one where the host has them, so that a run cut
// short leaves nothing behind, else one under a temporary name.
struct NewCopy {
    Stream* out;
    char temp[DIR_ENTRY_SIZE];  // "" for an unnamed file
};

// A copy this large has its write-back begun as soon as it is written, so
// that the disk works while the next ones are copied. For a smaller one the
// call costs more than it saves: the commit writes many of them in one pass
// (measured: 10,000 copies of 4 KiB take 0.6 s longer with it, 3,000 of
// 64 KiB 0.07 s shorter).
const int64_t EARLY_WRITEBACK_SIZE = 64 * 1024;

bool open_copy(Stream* in, const char* dir, NewCopy* copy) {
    copy->temp[0] = '\0';
    bool cannot;
    copy->out = stream_create_unnamed(dir, in, &cannot);
    if (copy->out == nullptr && cannot)
        copy->out = create_temp(dir, copy->temp, sizeof copy->temp);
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

// PLACED: the target name holds the copy. TAKEN: another file holds it.
// UNSOUND: the copy was named but may not be whole.
enum { PLACED = 0, TAKEN = 1, FAILED = -1, UNSOUND = -2 };
// The entry's copy found its target name taken by a file that was not there
// when it was looked for: the entry is looked at again with what it holds.
enum { TARGET_TAKEN = 3 };

// Gives the finished copy the target name. A symbolic link there is
// replaced, never written through; a file there is never replaced.
int place_copy(const NewCopy& copy, const char* target) {
    for (int tries = 0; tries < 3; ++tries) {
        int r = copy.temp[0] == '\0' ? stream_publish(copy.out, target)
                                     : file_publish(copy.temp, target);
        if (r != FILE_EXISTS)
            return r == 0 ? PLACED : FAILED;
        if (file_type(target, nullptr) != FILE_LINK)
            return TAKEN;
        if (file_remove(target) != 0)
            return FAILED;
    }
    return FAILED;
}

// Writes the copy, names it and closes it: a file under a temporary name is
// closed before it is renamed, an unnamed one once it has its name.
int write_and_place(Stream* in, NewCopy* copy, const char* target, bool early_writeback) {
    if (copy->temp[0] != '\0') {
        bool ok = write_copy(in, *copy, early_writeback);
        ok = stream_close(copy->out) == 0 && ok;
        return ok ? place_copy(*copy, target) : FAILED;
    }
    int placed = write_copy(in, *copy, early_writeback) ? place_copy(*copy, target) : FAILED;
    if (stream_close(copy->out) != 0 && placed == PLACED)
        placed = UNSOUND;
    return placed;
}

// Copies in under the target name by way of a file of its own: XFER_HANDLED
// when the target holds the copy, XFER_STAYS when the entry stays (reported).
int copy_to_target(Stream* in, const char* dir, const char* target, bool early_writeback,
                   bool* made) {
    sweep_leftovers(dir);
    NewCopy copy;
    if (!open_copy(in, dir, &copy)) {
        skip_target(target);
        return XFER_STAYS;
    }
    int placed = write_and_place(in, &copy, target, early_writeback);
    if (placed == UNSOUND) {
        // A copy that may not be whole must not pass for the file. One that
        // cannot be removed is compared byte for byte by the next run before
        // it counts as the copy.
        file_remove(target);
        copy_failed(target);
        return XFER_STAYS;
    }
    if (placed != PLACED) {
        // Only the copy's own file goes; the destination stays as it was.
        if (copy.temp[0] != '\0')
            remove_temp(copy.temp);
        if (placed == TAKEN)
            return TARGET_TAKEN;
        copy_failed(target);
        return XFER_STAYS;
    }
    *made = true;
    return XFER_HANDLED;
}

// The pass's own files, looked up once a run: the list and the keep file
// stay where they are until the pass has ended.
struct OwnFiles {
    bool known;
    bool has_list, has_keep;
    FileMark list, keep;
    bool dest_is_cwd;
};
OwnFiles g_own;

const OwnFiles& own_files(const RunConfig* config) {
    if (!g_own.known) {
        g_own.has_list = file_mark(config->flo_name, &g_own.list) == 0;
        g_own.has_keep = file_mark(KEEP_FILE_NAME, &g_own.keep) == 0;
        g_own.dest_is_cwd = file_same(config->dest_dir, ".");
        g_own.known = true;
    }
    return g_own;
}

bool is_own(const OwnFiles& own, const FileMark& file) {
    return (own.has_list && same_file(file, own.list)) ||
           (own.has_keep && same_file(file, own.keep));
}

// The list and the keep file are the pass's own: no entry may read, destroy
// or write them, nor a file that would become the keep file later on; and a
// target that is the source itself would be destroyed before it is read.
bool is_own_file(const FileMark& in, const char* name, const char* target, int target_type,
                 const RunConfig* config) {
    const OwnFiles& own = own_files(config);
    if (is_own(own, in) || (same_name(name, KEEP_FILE_NAME) && own.dest_is_cwd))
        return true;
    FileMark out;
    return target_type != FILE_MISSING && file_mark(target, &out) == 0 &&
           (same_file(in, out) || is_own(own, out));
}

bool unchanged(const FileMark& before, const FileMark& now) {
    return now.volume == before.volume && now.index == before.index && now.size == before.size &&
           now.mtime == before.mtime;
}

void source_changed(const char* source) {
    report(MSG_SOURCE_CHANGED, source);
}

// The source path must still name the file that was copied, as it was when
// the copy began; that file itself is emptied.
int truncate_source(const char* source, const FileMark& before) {
    Stream* s = stream_open(source, "r+b");
    if (s == nullptr) {
        report(MSG_TRUNCATE_FAILED, source);
        return XFER_STAYS;
    }
    FileMark now;
    if (stream_opened_mark(s, &now) != 0 || !unchanged(before, now)) {
        // Nothing was written: the close cannot lose anything.
        stream_close(s);
        return SOURCE_CHANGED;
    }
    bool ok = stream_truncate(s, 0) == 0;
    ok = stream_close(s) == 0 && ok;
    if (!ok) {
        report(MSG_TRUNCATE_FAILED, source);
        return XFER_STAYS;
    }
    report(MSG_SOURCE_TRUNCATED, source);
    return XFER_HANDLED;
}

// A link is removed itself, as mv would, once the file it names is the one
// that was copied.
int delete_source(const char* source, const FileMark& before) {
    FileMark now;
    if (file_mark(source, &now) != 0 || !unchanged(before, now))
        return SOURCE_CHANGED;
    if (file_remove(source) != 0) {
        report(MSG_DELETE_FAILED, source);
        return XFER_STAYS;
    }
    report(MSG_SOURCE_DELETED, source);
    return XFER_HANDLED;
}

// Carries the entry out by what its target name holds: XFER_HANDLED,
// XFER_STAYS (reported), or TARGET_TAKEN for a copy that found the name
// taken. Only the first try may copy: the source is read to its end then.
int to_target(Stream* in, CopiedEntry* entry, const char* name, int target_type,
              const RunConfig* config, bool first_try) {
    const char* target = entry->target;
    if (is_own_file(entry->before, name, target, target_type, config)) {
        report(MSG_SAME_FILE, entry->source);
        return XFER_STAYS;
    }
    switch (target_type) {
    case FILE_MISSING:
    case FILE_LINK:
        if (!first_try) {
            // The name came and went while the copy was made.
            copy_failed(target);
            return XFER_STAYS;
        }
        // Only a copy that the batch's commit will wait for is worth starting.
        return copy_to_target(
            in, config->dest_dir, target,
            entry->mode != XFER_COPY && entry->before.size >= EARLY_WRITEBACK_SIZE, &entry->placed);
    case FILE_REGULAR:
        return existing_target(in, target);
    default:
        skip_target(target);
        return XFER_STAYS;
    }
}

}  // namespace

void transfer_reset() {
    g_temp_serial = 0;
    g_swept = false;
    g_own.known = false;
}

int transfer_copy(const char* line, const RunConfig* config, CopiedEntry* entry) {
    int mode = transfer_mode(line, &entry->source);
    const char* source = entry->source;
    entry->mode = mode;
    char name[13];  // stem, extension and terminator
    make_target_name(source, name, sizeof name);
    char* target = entry->target;
    join_path(target, sizeof entry->target, config->dest_dir, name);

    Stream* in = stream_open(source, "rb");
    if (in != nullptr && stream_opened_mark(in, &entry->before) != 0) {
        stream_close(in);
        in = nullptr;
    }
    if (in == nullptr) {
        report(MSG_SOURCE_NOT_OPENED, source);
        return XFER_STAYS;
    }
    // A file that another program puts under the target name while the copy
    // is made shows when the copy is to take the name: the entry is then
    // looked at again with what the name holds, as if it had been there.
    entry->placed = false;
    entry->source_gone = false;
    int result = to_target(in, entry, name, file_type(target, nullptr), config, true);
    if (result == TARGET_TAKEN)
        result = to_target(in, entry, name, file_type(target, nullptr), config, false);
    // Windows deletes no file that is open.
    stream_close(in);
    if (result != XFER_HANDLED)
        return XFER_STAYS;
    if (mode != XFER_COPY)
        return XFER_COPIED;
    report(MSG_SOURCE_COPIED, target);
    return XFER_HANDLED;
}

int transfer_source_unchanged(const CopiedEntry* entry) {
    FileMark now;
    return file_mark(entry->source, &now) == 0 && unchanged(entry->before, now);
}

// The copy the entry made goes, unless its source is gone: the copy then
// holds the only bytes left of it.
static void take_back(const CopiedEntry* entry, bool source_gone) {
    if (entry->placed && !source_gone)
        remove_temp(entry->target);
}

// As the destruction itself would have found it: a source to be truncated
// that is gone cannot be opened for the truncation.
static void report_source_changed(const CopiedEntry* entry, bool gone) {
    if (entry->mode == XFER_TRUNCATE && gone)
        report(MSG_TRUNCATE_FAILED, entry->source);
    else
        source_changed(entry->source);
}

void transfer_source_changed(const CopiedEntry* entry) {
    bool gone = file_type(entry->source, nullptr) == FILE_MISSING;
    report_source_changed(entry, gone);
    take_back(entry, gone);
}

void transfer_withdraw(const CopiedEntry* entry) {
    if (entry->placed)
        take_back(entry, entry->source_gone || file_type(entry->source, nullptr) == FILE_MISSING);
}

int transfer_finish(CopiedEntry* entry) {
    int result = entry->mode == XFER_DELETE ? delete_source(entry->source, entry->before)
                                            : truncate_source(entry->source, entry->before);
    if (result != SOURCE_CHANGED)
        return result;
    entry->source_gone = file_type(entry->source, nullptr) == FILE_MISSING;
    report_source_changed(entry, entry->source_gone);
    return XFER_CHANGED;
}
