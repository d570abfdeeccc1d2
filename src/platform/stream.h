// DOS streams, by DOS path, over the host file system (fs.h). Files by
// path are in file.h, places (a file's directory held) in place.h, commits
// of many files in commit.h.
//
// Streams are opened by DOS path and behave as DOS streams: a text stream
// writes "\n" as CR LF and, on reading, drops CR and ends at Ctrl-Z; a binary
// stream passes every byte. Paths are resolved to host paths underneath (see
// resolve.h), so nothing above knows which host it runs on.
#ifndef TARV_PLATFORM_STREAM_H_
#define TARV_PLATFORM_STREAM_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/status.h"

#if defined(__GNUC__)
#define TARV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TARV_PRINTF(f, a)
#endif

struct Stream;

// What an open does with the file. An access that creates nothing opens only
// a regular file, and never waits for a device or a pipe; a directory never
// opens.
enum class Access {
    Read,    // an existing file, for reading
    Write,   // made, or emptied, for writing
    Append,  // made, or kept, for writing at its end
    Update,  // an existing file, for reading and writing in place
    // Tarv's own files: never opened through a symbolic link, and a file
    // they make is readable by its owner only.
    OwnNew,        // a new file only, for reading and writing
    OwnNewWrite,   // a new file only, for writing
    OwnKept,       // made, or kept as it is, for reading and writing
    OwnAppending,  // made, or kept: every write lands whole at the file's end
                   // as it stands then, whoever else appends to it
};

// How a stream opens its file: its access, and what more it asks.
struct OpenMode {
    Access access = Access::Read;
    // A text stream writes "\n" as CR LF and, on reading, drops CR and ends
    // at Ctrl-Z; a binary one passes every byte.
    bool text = false;
    // Never through a symbolic link, only a regular file that no other name
    // links to (whether the access creates or not); a file it makes is
    // readable by its owner's group at most.
    bool only_lone = false;
    // Never through a symbolic link: a link fails the open.
    bool no_link = false;
    // Where the path names the file's directory itself (as "E:\OUT\X" does,
    // but "E:\X" and "X" do not), that directory's last component is not a
    // symbolic link either, and the file is opened within that very
    // directory.
    bool in_own_dir = false;

    static OpenMode binary(Access access) {
        OpenMode mode;
        mode.access = access;
        return mode;
    }
    static OpenMode text_of(Access access) {
        OpenMode mode = binary(access);
        mode.text = true;
        return mode;
    }
    OpenMode lone() const {
        OpenMode mode = *this;
        mode.only_lone = true;
        return mode;
    }
    OpenMode never_linked() const {
        OpenMode mode = *this;
        mode.no_link = true;
        return mode;
    }
    OpenMode own_dir() const {
        OpenMode mode = *this;
        mode.in_own_dir = true;
        return mode;
    }
};

// Null when the file cannot be opened as asked, the cause told in *why
// where why is not null.
Stream* stream_open(const char* path, OpenMode mode, Status* why = nullptr);

// Reading. stream_getc answers the next byte or -1 at the end (or Ctrl-Z in a
// text stream).
int stream_getc(Stream* s);
// Binary reading in place: the bytes that the stream holds from where it
// stands, at least one (it reads on when it holds none), their number in
// *size; null at the end or once a read failed. stream_take then takes n of
// them, as n stream_getc would.
const char* stream_peek(Stream* s, size_t* size);
void stream_take(Stream* s, size_t n);
// Where a stream that holds no more bytes stands at a hole of its file (as
// far as the host tells), takes the hole's zeros at once, unread.
void stream_pass_hole(Stream* s);
// Where the first byte from offset on stands that may not be zero: past the
// hole of the file that offset is in (as far as the host tells), else offset
// itself. Only for a file that may hold holes is the host asked.
int64_t stream_data_from(Stream* s, int64_t offset);
// Lets go of the memory of a stream that has handed out all it read: a
// list read to its end that waits for its update holds none.
void stream_drop_buffer(Stream* s);
// Binary reading: up to size bytes, 0 at the end, -1 on failure.
long stream_read(Stream* s, void* buf, size_t size);
// The offset in the file of the next byte a read would take.
int64_t stream_tell(Stream* s);
// -1 when it cannot be told, the cause in *why where why is not null.
int64_t stream_size(Stream* s, Status* why = nullptr);

// Writing. The result is 0, or -1 once the stream has failed; a failure
// sticks, so a whole run of writes can be checked once at the end.
int stream_write(Stream* s, const void* data, size_t size);
int stream_puts(Stream* s, const char* text);
int stream_printf(Stream* s, const char* format, ...) TARV_PRINTF(2, 3);
int stream_vprintf(Stream* s, const char* format, va_list args) TARV_PRINTF(2, 0);

// Unbuffered streams hand every write to the system at once, so that a
// failure is seen at the write that caused it.
void stream_set_unbuffered(Stream* s);

int stream_flush(Stream* s);
// Flushes and commits the data to stable storage.
int stream_sync(Stream* s);
// 0 when every write, flush and the close itself succeeded; the cause of
// the first that failed in *why, where why is not null.
int stream_close(Stream* s, Status* why = nullptr);
// -1 once a read has failed: what follows it is not known. Failed writes
// show in the answers of the writes, the sync and the close.
int stream_error(Stream* s);
// The cause of the stream's first failure: a write's, a sync's or a copy's
// into it, else a read's; a success while none failed.
Status stream_status(const Stream* s);

// Every byte of in, to out, as fast as the host allows: 0, or -1 when any read
// or write failed.
int stream_copy(Stream* in, Stream* out);

int stream_pwrite(Stream* s, const void* data, size_t size, int64_t offset);
// stream_pwrite into a stretch of the file that holds nothing yet (past its
// end, or a hole), leaving out what it can of the zeros: a run of them at
// either end of the piece, and any run of 4 KiB or more within it. What is
// left out reads as zeros, and costs no disk where it spans whole blocks, so
// that a file written so keeps the holes of the one it was made from. The
// caller sets the file's length where its last bytes are zeros left out.
int stream_pwrite_sparse(Stream* s, const void* data, size_t size, int64_t offset);
// Up to size bytes from offset, without moving the stream: 0 at the end, -1
// on failure, its cause in *why where why is not null. A read that fails
// changed nothing: the stream's writes are not taken to have failed.
long stream_pread(Stream* s, void* data, size_t size, int64_t offset, Status* why = nullptr);
int stream_truncate(Stream* s, int64_t size);

// 1 when path names the file open in s (under any spelling, case or link),
// 0 when it names another file or none.
int stream_same_file(Stream* s, const char* path);

// The host's exclusive lock on the file open in s, waiting up to seconds
// while another process holds it (no longer once a stop is requested): 0
// when taken, 1 when the other still holds it, -1 on failure (the stream's,
// stream_status). It lasts until s is closed. For the tests,
// TARV_TEST_LOCK_WAIT=<seconds> (a whole number up to 3600) stands for every
// wait of more than 0 seconds.
int stream_lock(Stream* s, int seconds);
// 1 when s is a regular file that no other name links to.
int stream_is_lone_file(Stream* s);
// Gives the file of to the owner (where this user may) and the permission
// bits of the file of from, as they are: a failure is to's (stream_status).
int stream_keep_owner_and_mode(Stream* from, Stream* to);
// Keeps the modification time of the file open in s fresh, touching it every
// `seconds` seconds, until stream_stop_touching(s); many files at once.
void stream_keep_touching(Stream* s, int seconds);
void stream_stop_touching(Stream* s);
// The file of s as it stood when s opened it, where the open told (without
// a look at the file now), else as it stands now. A look that fails is the
// stream's failure (stream_status).
int stream_opened_mark(Stream* s, FileMark* mark);

// 1 when a and b hold the very same bytes, 0 when they differ, -1 when either
// cannot be read (that stream's failure, stream_status). Reads from the
// start, wherever the streams stand.
int stream_same_bytes(Stream* a, Stream* b);

// Gives the file of to the permission bits of the file of from, never wider.
int stream_copy_mode(Stream* from, Stream* to);

// Starts writing the file's data to storage, without waiting.
void stream_start_writeback(Stream* s);

void stream_flush_all();
void stream_close_all();

#endif  // TARV_PLATFORM_STREAM_H_
