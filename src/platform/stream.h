// DOS streams and files, by DOS path, over the host file system (fs.h).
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

#if defined(__GNUC__)
#define TARV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TARV_PRINTF(f, a)
#endif

struct Stream;

// Modes: "r", "w", "a" (text), "rb", "wb" (binary), "r+b" (binary update,
// no truncation) and "wbx" (binary, a new file only). Tarv's own files: "x+b"
// creates a new file exclusively and "c+b" opens or creates one without
// emptying it; both binary update. "ab" opens or creates one for binary
// appending: every write lands whole at the file's end as it stands then,
// whoever else appends to it. "wbx", "x+b", "c+b" and "ab" never open
// through a symbolic link, and a new file they make is readable by its owner
// only.
// Returns null when the file cannot be opened as asked; a directory never
// opens; a mode that creates nothing opens only a regular file, and never
// waits for a device or a pipe.
//
// Letters after a mode ask for more. "n": never through a symbolic link,
// only a regular file that no other name links to (whether the mode creates
// or not), and a new file is readable by its owner's group at most. "l":
// never through a symbolic link (a link fails the open). "d":
// where the path names the file's directory itself (as "E:\OUT\X" does,
// but "E:\X" and "X" do not), that directory's last component is not a
// symbolic link either, and the file is opened within that very directory.
Stream* stream_open(const char* path, const char* mode);

// What naming a file did: Exists when the name was taken (nothing is
// replaced); Cannot (stream_link_at only): the host cannot make this link,
// the caller must do it another way.
enum class Publish { Done, Exists, Failed, Cannot };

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
int64_t stream_size(Stream* s);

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
// 0 when every write, flush and the close itself succeeded.
int stream_close(Stream* s);
// -1 once a read has failed: what follows it is not known. Failed writes
// show in the answers of the writes, the sync and the close.
int stream_error(Stream* s);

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
// on failure. A read that fails changed nothing: the stream's writes are
// not taken to have failed.
long stream_pread(Stream* s, void* data, size_t size, int64_t offset);
int stream_truncate(Stream* s, int64_t size);

// 1 when path names the file open in s (under any spelling, case or link),
// 0 when it names another file or none.
int stream_same_file(Stream* s, const char* path);

// The host's exclusive lock on the file open in s, waiting up to seconds
// while another process holds it (no longer once a stop is requested): 0
// when taken, 1 when the other still holds it, -1 on failure. It lasts
// until s is closed. For the tests, TARV_TEST_LOCK_WAIT=<seconds> (a whole
// number up to 3600) stands for every wait of more than 0 seconds.
int stream_lock(Stream* s, int seconds);
// 1 when s is a regular file that no other name links to.
int stream_is_lone_file(Stream* s);
// Gives the file of to the owner (where this user may) and the permission
// bits of the file of from, as they are.
int stream_keep_owner_and_mode(Stream* from, Stream* to);
// Keeps the modification time of the file open in s fresh, touching it every
// `seconds` seconds, until stream_stop_touching(s); many files at once.
void stream_keep_touching(Stream* s, int seconds);
void stream_stop_touching(Stream* s);
// What a file is and how it stood at one moment: its identity on its volume,
// its size and its last modification.
struct FileMark {
    uint64_t volume;
    uint64_t index;
    int64_t size;
    int64_t mtime;
    uint64_t links;  // how many names it has
    int mode;        // its permission bits, 0 where the host has none
    bool owned;      // owned by the user this run is (always, on Windows)
    uint32_t owner;  // the owner's user id, 0 where the host has none
};
// The file of s as it stood when s opened it, where the open told (without
// a look at the file now), else as it stands now.
int stream_opened_mark(Stream* s, FileMark* mark);
// The same for the file that path names, links followed.
int file_mark(const char* path, FileMark* mark);
inline bool same_file(const FileMark& a, const FileMark& b) {
    return a.volume == b.volume && a.index == b.index;
}

// 1 when a and b hold the very same bytes, 0 when they differ, -1 when either
// cannot be read. Reads from the start, wherever the streams stand.
int stream_same_bytes(Stream* a, Stream* b);

// Gives the file of to the permission bits of the file of from, never wider.
int stream_copy_mode(Stream* from, Stream* to);

// Starts writing the file's data to storage, without waiting.
void stream_start_writeback(Stream* s);

void stream_flush_all();
void stream_close_all();

// Files by path.
// The host's own path of the file that path names (on Windows, path itself):
// 0, or -1 when it does not fit or names no file.
int file_host_path(const char* path, char* host, size_t size);
int file_remove(const char* path);
// Seconds since the file at path was last modified; -1 when there is none.
int file_age(const char* path, int64_t* seconds);
// What path names itself, a symbolic link not followed, with its
// modification time when mtime is not null; Unknown when it cannot be told.
enum class FileKind { Missing, Regular, Dir, Link, Other, Unknown };
FileKind file_type(const char* path, int64_t* mtime);
// 1 when a and b name the same existing file, links followed.
int file_same(const char* a, const char* b);
// A file's place: the directory that holds it, held open, and its name in
// it. What is done at a place is done in that very directory, whatever is
// renamed or replaced on the way to it meanwhile, so that the file looked at
// is the file destroyed.
struct Place;
// The place of the file that path names, its directory never reached
// through a symbolic link as its last component; null when it cannot be held.
// A file in the directory of near (when not null) shares near's directory,
// held open until the last place in it is closed.
Place* place_open(const char* path, const Place* near);
// The same for the source a list line names, whose directory is held
// wherever the path leads now, through links too: the line could name that
// directory itself as well. From then on the source is looked at and
// destroyed in that very directory.
Place* place_open_source(const char* path, const Place* near);
// Another place of the same file, sharing its directory.
Place* place_copy(const Place* place);
void place_close(Place* place);
// A place closed when it goes out of scope.
struct PlaceCloser {
    void operator()(Place* place) const {
        place_close(place);
    }
};
using PlacePtr = std::unique_ptr<Place, PlaceCloser>;
// The place of directory dir itself (named with its separator or without),
// held open, never reached through a symbolic link as its last component.
// Files made in it are made at places within it.
Place* place_open_dir(const char* dir);
// The directory at the host path dir, as written, links followed: for the
// directories a configuration names.
Place* place_open_host_dir(const char* dir);
// The directory name within the directory held by dir, held in its turn,
// never reached through a link; null when there is none such.
Place* place_open_child(const Place* dir, const char* name);
// The same, made first when create and it is missing: only a directory of this
// user's that nobody else may enter (where the host has modes), never
// reached through a link. Null when there is none such.
Place* place_open_subdir(const Place* dir, const char* name, bool create);
// The place of the file that path names, in the directory held by dir,
// whatever the directory part of path names by now.
Place* place_open_in(const Place* dir, const char* path);
// The place of name, as the host spells it (as file_list_at tells it), in
// the directory held by dir.
Place* place_named(const Place* dir, const char* name);
// The host path of the file at a place, for messages and comparisons.
const char* place_host(const Place* place);
// Whether two places are one entry of one directory: the same directory
// held, under names that differ in case at most.
bool place_same_entry(const Place* a, const Place* b);
// stream_open, file_mark, file_type and file_remove of the file at a place.
Stream* stream_open_at(Place* place, const char* mode);
int file_mark_at(const Place* place, FileMark* mark);
FileKind file_type_at(Place* place, int64_t* mtime);
int file_remove_at(Place* place);
// A new binary file in the directory held by dir, written as with "wbx",
// that no name shows until stream_publish_at gives it one: a run cut short
// leaves nothing of it behind. It has from the start the permission bits
// stream_copy_mode would give a copy of like. Null on failure, with
// *cannot set where the host has no such files and a named one must do.
Stream* stream_create_unnamed_at(Place* dir, Stream* like, bool* cannot);
// Gives the unnamed file of s the name at to, which must not exist.
Publish stream_publish_at(Stream* s, Place* to);
// Gives the file at from the name at to, which must not exist, within one
// directory or from one to another on one volume: Exists when to exists
// (nothing is replaced).
Publish file_publish_at(Place* from, Place* to);
// Gives the file open in s (the very file, whatever its name names by now)
// the second name to, never replacing a file there: Cannot where the two
// are not on one volume, or the file system or this user may make no such
// link.
Publish stream_link_at(Stream* s, Place* to);
// file_rename (replacing), file_remove_dir and file_age at places; a file
// is renamed within its directory only.
int file_rename_at(Place* from, Place* to);
int file_remove_dir_at(Place* place);
int file_age_at(Place* place, int64_t* seconds);
// Whether the directory that holds a place is this user's and nobody else
// may change its names (where the host has modes; as it was first asked).
bool place_dir_private(const Place* place);
// Whether the directories that hold two places are on one mount, so that a
// file may be renamed from the one to the other (as far as the host tells;
// as first asked).
bool place_same_mount(const Place* a, const Place* b);
// Whether this user may make and remove names in the directory that holds a
// place, as far as can be told without trying (as it was first asked).
bool place_dir_writable(const Place* place);
// Whether the file at a place may be removed, as far as can be told without
// trying.
bool file_removable_at(Place* place);
// stream_same_file for the file at a place.
int stream_same_file_at(Stream* s, Place* place);
// The names in the directory held by dir; the fsync of the directory that
// holds a place, so that the place's entry survives a crash.
int file_list_at(const Place* dir, std::vector<std::string>* names);
int file_sync_at(Place* place);
// Commits the data of files while the caller goes on: with whole_volume,
// every file written on the volume of the directory held by dir before the
// start (one syncfs), then each of files with an fsync of its own. The wait
// answers whether all of it reached stable storage; with failed, whether
// the commit as a whole did, each file that failed on its own added to
// *failed. One commit at a time.
void file_commit_start(const Place* dir, const std::vector<Stream*>& files, bool whole_volume);
bool file_commit_wait(std::vector<Stream*>* failed = nullptr);
// Whether the file system of the directory held by dir is known to pass a
// commit of its whole volume on to stable storage.
bool file_volume_commit_honoured(const Place* dir);
// Whether the file system of the directory held by dir makes every name it
// gave durable with the flush of any later file of its volume.
bool file_names_logged_in_order(const Place* dir);

#endif  // TARV_PLATFORM_STREAM_H_
