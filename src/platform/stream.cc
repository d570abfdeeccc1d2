// Buffered DOS streams over the host file system.
//
// The translation is done here, on raw bytes, rather than by the host's C
// library, so that the list, the keep file and the log come out byte for byte
// the same on every host.
#include "platform/stream.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/commit.h"
#include "platform/dos.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/place.h"
#include "platform/resolve.h"

namespace {

enum { BUFFER_SIZE = 64 * 1024, COPY_CHUNK = 1024 * 1024 };

// A copy through user space moves this much a call: a piece that stays in
// the processor's cache between the read and the write costs less system
// time than a 1 MiB one (under Wine, about half).
enum { COPY_PIECE = 64 * 1024 };

}  // namespace

struct Stream {
    int h;
    bool text;
    bool writing;
    bool unbuffered;
    Status failed;       // the first write, sync or copy into it that failed
    Status read_failed;  // the first read that failed: the bytes after it are not known
    bool ended;
    std::vector<char> buf;
    size_t pos;          // next byte to read in buf
    size_t len;          // bytes held in buf
    int64_t buf_offset;  // where buf[0] lies in the file, while reading
    bool has_opened;     // a file that was there: opened tells what it was
    FileId opened;
    bool positioned;  // past a hole: read by position, the handle's own left behind
    Stream* prev;
    Stream* next;
};

namespace {

Stream* g_streams;  // every open stream, for flushing and closing them all

// The host's flags for a mode.
int flags_of(OpenMode mode) {
    const int own = FS_NOFOLLOW | FS_PRIVATE;
    int flags = 0;
    switch (mode.access) {
    case Access::Read:
        flags = FS_READ;
        break;
    case Access::Write:
        flags = FS_WRITE | FS_CREATE | FS_TRUNC;
        break;
    case Access::Append:
        flags = FS_WRITE | FS_CREATE | FS_APPEND;
        break;
    case Access::Update:
        flags = FS_READ | FS_WRITE;
        break;
    case Access::OwnNew:
        flags = FS_READ | FS_WRITE | FS_CREATE | FS_EXCL | own;
        break;
    case Access::OwnNewWrite:
        flags = FS_WRITE | FS_CREATE | FS_EXCL | own;
        break;
    case Access::OwnKept:
        flags = FS_READ | FS_WRITE | FS_CREATE | own;
        break;
    case Access::OwnAppending:
        flags = FS_WRITE | FS_CREATE | FS_APPEND | own;
        break;
    }
    if (mode.only_lone)
        flags |= FS_NOFOLLOW | FS_LONE | FS_GROUP_READ;
    if (mode.no_link)
        flags |= FS_NOFOLLOW;
    return flags;
}

// A stream that writes through its buffer; an update stream writes in place
// only, never through the buffer that its reads fill.
bool writes_buffered(Access access) {
    return access != Access::Read && access != Access::Update;
}

bool is_dos_separator(char c) {
    return c == '\\' || c == '/';
}

// Whether a DOS path names the directory of its file itself, rather than
// leaving it to its drive, the root or the current directory: "E:\OUT\X"
// and "OUT\X" do; "E:\X", "\X" and "X" do not.
bool names_own_dir(const char* dos) {
    const char* p = dos;
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':')
        p += 2;
    while (is_dos_separator(*p))
        ++p;
    for (; *p != '\0'; ++p) {
        if (is_dos_separator(*p))
            return true;
    }
    return false;
}

char* copy_buffer() {
    static std::vector<char> buffer(COPY_CHUNK);
    return buffer.data();
}

bool write_all(int h, const char* data, size_t size) {
    while (size > 0) {
        long n = g_fs->write(h, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pread_all(int h, char* data, size_t size, int64_t offset) {
    while (size > 0) {
        long n = g_fs->pread(h, data, size, offset);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool pwrite_all(int h, const char* data, size_t size, int64_t offset) {
    while (size > 0) {
        long n = g_fs->pwrite(h, data, size, offset);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool flush_buffer(Stream* s) {
    if (!s->writing || s->len == 0)
        return s->failed.ok();
    if (s->failed.ok() && !write_all(s->h, s->buf.data(), s->len))
        s->failed = Status::last();
    s->len = 0;
    return s->failed.ok();
}

void put_byte(Stream* s, char c) {
    if (s->len == s->buf.size())
        flush_buffer(s);
    s->buf[s->len++] = c;
}

}  // namespace

void stream_drop_buffer(Stream* s) {
    if (s->pos != s->len)
        return;
    s->buf_offset += static_cast<int64_t>(s->len);
    s->pos = s->len = 0;
    std::vector<char>().swap(s->buf);
}

namespace {

bool fill_buffer(Stream* s) {
    s->buf_offset += static_cast<int64_t>(s->len);
    s->pos = s->len = 0;
    if (s->buf.empty())
        s->buf.resize(BUFFER_SIZE);
    long n = s->positioned ? g_fs->pread(s->h, s->buf.data(), s->buf.size(), s->buf_offset)
                           : g_fs->read(s->h, s->buf.data(), s->buf.size());
    if (n <= 0) {
        if (n < 0)
            s->read_failed.keep_first(Status::last());
        s->ended = true;
        return false;
    }
    s->len = static_cast<size_t>(n);
    return true;
}

// Appending to a DOS text file overwrites the Ctrl-Z that may end it. That
// is done through a handle of its own: the appending one may only append,
// so that every write lands whole at the end, whoever else appends too. It
// is opened as the appending one was, and used only while it is that very
// file.
void drop_eof_mark(const std::string& host, int appending, int flags) {
    int h = g_fs->open(
        host, FS_READ | FS_WRITE | (flags & (FS_NOFOLLOW | FS_LONE | FS_NOFOLLOW_DIR)), nullptr);
    if (h < 0)
        return;
    FileId a, b;
    int64_t size = g_fs->size(h);
    char last;
    if (g_fs->id(appending, &a) == 0 && g_fs->id(h, &b) == 0 && a.volume == b.volume &&
        a.index == b.index && size > 0 && pread_all(h, &last, 1, size - 1) && last == CTRL_Z)
        g_fs->truncate(h, size - 1);
    g_fs->close(h);
}

// The host path that a DOS path names; false when it can name no file. The
// calls made for every file an entry touches keep their host path in a
// string of their own across calls, so that building it allocates nothing.
bool host_of(const char* path, std::string* host) {
    bool exists;
    return resolve_path(path, host, &exists) == 0;
}

// What the file of s was when opened, else what it is now.
bool known_id(Stream* s, FileId* id) {
    if (s->has_opened) {
        *id = s->opened;
        return true;
    }
    return g_fs->id(s->h, id) == 0;
}

void mark_of(const FileId& id, FileMark* mark) {
    mark->volume = id.volume;
    mark->index = id.index;
    mark->size = id.size;
    mark->mtime = id.mtime;
    mark->links = id.links;
    mark->mode = id.mode;
    mark->owned = id.owned;
    mark->owner = id.owner;
}

FileKind kind_of(int type) {
    switch (type) {
    case PATH_MISSING:
        return FileKind::Missing;
    case PATH_FILE:
        return FileKind::Regular;
    case PATH_DIR:
        return FileKind::Dir;
    case PATH_LINK:
        return FileKind::Link;
    case PATH_OTHER:
        return FileKind::Other;
    default:
        return FileKind::Unknown;
    }
}

// What a call that names a file answered, the cause of a failure told in
// *why where asked for.
Publish publish_of(int r, const Status& cause, Status* why) {
    if (r == 0)
        return Publish::Done;
    if (r == FS_EXISTS)
        return Publish::Exists;
    if (why != nullptr)
        *why = cause;
    return Publish::Failed;
}

// The streams of the commit under way, and those that could not even be
// written out for it.
std::vector<Stream*> g_committing;
std::vector<Stream*> g_unflushed;

// An open that failed, its cause told where it is asked for.
Stream* refused(Status* why, const Status& cause) {
    if (why != nullptr)
        *why = cause;
    return nullptr;
}

Stream* add_stream(int h, bool text, bool writing) {
    Stream* s = new Stream();
    s->h = h;
    s->text = text;
    s->writing = writing;
    s->next = g_streams;
    if (g_streams != nullptr)
        g_streams->prev = s;
    g_streams = s;
    return s;
}

}  // namespace

Stream* stream_open(const char* path, OpenMode mode, Status* why) {
    int flags = flags_of(mode);
    bool text = mode.text;
    if (mode.in_own_dir && names_own_dir(path))
        flags |= FS_NOFOLLOW_DIR;
    static std::string host;  // see host_of
    bool exists;
    // A path of no drive this host has names nothing.
    if (resolve_path(path, &host, &exists) != 0)
        return refused(why, Status::of(ENOENT));
    FileId opened = {};
    bool creates = (flags & FS_CREATE) != 0;
    int h = g_fs->open(host, flags, creates ? nullptr : &opened);
    if (h < 0)
        return refused(why, Status::last());
    if (text && (flags & FS_APPEND))
        drop_eof_mark(host, h, flags);
    if (!exists && (flags & (FS_CREATE | FS_EXCL)))
        resolve_note_created(host);

    Stream* s = add_stream(h, text, writes_buffered(mode.access));
    s->has_opened = !creates;
    s->opened = opened;
    return s;
}

int stream_getc(Stream* s) {
    for (;;) {
        if (s->ended || (s->pos == s->len && !fill_buffer(s)))
            return -1;
        unsigned char c = static_cast<unsigned char>(s->buf[s->pos]);
        if (!s->text) {
            ++s->pos;
            return c;
        }
        if (c == CTRL_Z) {
            s->ended = true;
            return -1;
        }
        ++s->pos;
        if (c != '\r')
            return c;
    }
}

const char* stream_peek(Stream* s, size_t* size) {
    if (s->pos == s->len && (s->ended || !fill_buffer(s)))
        return nullptr;
    *size = s->len - s->pos;
    return s->buf.data() + s->pos;
}

void stream_take(Stream* s, size_t n) {
    s->pos += n;
}

void stream_pass_hole(Stream* s) {
    if (s->pos < s->len || s->ended)
        return;
    int64_t at = s->buf_offset + static_cast<int64_t>(s->len);
    int64_t data = stream_data_from(s, at);
    if (data > at) {
        s->buf_offset = data;
        s->pos = s->len = 0;
        s->positioned = true;
    }
}

int64_t stream_data_from(Stream* s, int64_t offset) {
    if (s->has_opened && !s->opened.sparse)
        return offset;
    int64_t data = g_fs->data_at(s->h, offset);
    return data > offset ? data : offset;
}

long stream_read(Stream* s, void* buf, size_t size) {
    char* out = static_cast<char*>(buf);
    size_t n = 0;
    while (n < size) {
        if (s->pos == s->len && (s->ended || !fill_buffer(s)))
            break;
        size_t take = s->len - s->pos < size - n ? s->len - s->pos : size - n;
        memcpy(out + n, s->buf.data() + s->pos, take);
        s->pos += take;
        n += take;
    }
    return s->read_failed.ok() ? static_cast<long>(n) : -1;
}

int64_t stream_tell(Stream* s) {
    return s->buf_offset + static_cast<int64_t>(s->pos);
}

int64_t stream_size(Stream* s, Status* why) {
    int64_t size = g_fs->size(s->h);
    if (size < 0 && why != nullptr)
        *why = Status::last();
    return size;
}

int stream_write(Stream* s, const void* data, size_t size) {
    if (!s->failed.ok() || !s->writing)
        return -1;
    if (s->buf.empty())
        s->buf.resize(BUFFER_SIZE);
    const char* p = static_cast<const char*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (s->text && p[i] == '\n')
            put_byte(s, '\r');
        put_byte(s, p[i]);
    }
    if (s->unbuffered)
        flush_buffer(s);
    return s->failed.ok() ? 0 : -1;
}

int stream_puts(Stream* s, const char* text) {
    return stream_write(s, text, strlen(text));
}

int stream_vprintf(Stream* s, const char* format, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    int result;
    if (n < 0) {
        result = -1;
    } else if (static_cast<size_t>(n) < sizeof small) {
        result = stream_write(s, small, static_cast<size_t>(n));
    } else {
        std::vector<char> large(static_cast<size_t>(n) + 1);
        vsnprintf(large.data(), large.size(), format, again);
        result = stream_write(s, large.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return result;
}

int stream_printf(Stream* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = stream_vprintf(s, format, args);
    va_end(args);
    return result;
}

void stream_set_unbuffered(Stream* s) {
    s->unbuffered = true;
}

int stream_flush(Stream* s) {
    return flush_buffer(s) ? 0 : -1;
}

int stream_sync(Stream* s) {
    // What did reach the file is committed even after a failed write, so
    // that the bytes put right since then are not left to chance.
    flush_buffer(s);
    if (g_fs->sync(s->h) != 0)
        s->failed.keep_first(Status::last());
    return s->failed.ok() ? 0 : -1;
}

int stream_close(Stream* s, Status* why) {
    flush_buffer(s);
    Status failed = s->failed;
    if (g_fs->close(s->h) != 0)
        failed.keep_first(Status::last());
    bool ok = failed.ok();
    if (why != nullptr)
        *why = failed;
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        g_streams = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    delete s;
    return ok ? 0 : -1;
}

int stream_error(Stream* s) {
    return s->read_failed.ok() ? 0 : -1;
}

Status stream_status(const Stream* s) {
    Status first = s->failed;
    first.keep_first(s->read_failed);
    return first;
}

int stream_copy(Stream* in, Stream* out) {
    if (!flush_buffer(out))
        return -1;
    bool in_kernel = true;
    // Only a file that may hold holes is looked at for them.
    bool holes = !in->has_opened || in->opened.sparse;
    for (;;) {
        long n;
        if (in_kernel) {
            n = g_fs->copy(in->h, out->h, 1L << 30, holes);
            if (n == FS_CANNOT) {
                in_kernel = false;
                continue;
            }
        } else {
            n = g_fs->read(in->h, copy_buffer(), COPY_PIECE);
            if (n > 0 && !write_all(out->h, copy_buffer(), static_cast<size_t>(n)))
                n = -1;
        }
        if (n == 0)
            return 0;
        if (n < 0) {
            out->failed.keep_first(Status::last());
            return -1;
        }
    }
}

int stream_pwrite(Stream* s, const void* data, size_t size, int64_t offset) {
    if (!pwrite_all(s->h, static_cast<const char*>(data), size, offset))
        s->failed.keep_first(Status::last());
    return s->failed.ok() ? 0 : -1;
}

namespace {

// A run of zeros as long as this is left out wherever it stands in a piece:
// it spans a whole block of the usual 4 KiB, or ends where one begins.
enum { SPARSE_RUN = 4096 };

// How many zeros p begins with, up to n.
size_t zero_run(const char* p, size_t n) {
    static const char zeros[SPARSE_RUN] = {};
    size_t run = 0;
    while (run < n) {
        size_t step = n - run < size_t{SPARSE_RUN} ? n - run : size_t{SPARSE_RUN};
        if (memcmp(p + run, zeros, step) != 0)
            break;
        run += step;
    }
    while (run < n && p[run] == '\0')
        ++run;
    return run;
}

}  // namespace

int stream_pwrite_sparse(Stream* s, const void* data, size_t size, int64_t offset) {
    const char* p = static_cast<const char*>(data);
    size_t at = zero_run(p, size);
    while (at < size) {
        // The data from at on, up to a run of zeros that is long enough or
        // ends the piece; shorter runs between are written with it.
        size_t end = at, skip = 0;
        for (;;) {
            const void* zero = memchr(p + end, '\0', size - end);
            if (zero == nullptr) {
                end = size;
                skip = 0;
                break;
            }
            end = static_cast<size_t>(static_cast<const char*>(zero) - p);
            skip = zero_run(p + end, size - end);
            if (skip >= size_t{SPARSE_RUN} || end + skip == size)
                break;
            end += skip;
        }
        if (stream_pwrite(s, p + at, end - at, offset + static_cast<int64_t>(at)) != 0)
            return -1;
        at = end + skip;
    }
    return s->failed.ok() ? 0 : -1;
}

long stream_pread(Stream* s, void* data, size_t size, int64_t offset, Status* why) {
    long n = g_fs->pread(s->h, data, size, offset);
    if (n < 0 && why != nullptr)
        *why = Status::last();
    return n;
}

int stream_truncate(Stream* s, int64_t size) {
    if (g_fs->truncate(s->h, size) != 0)
        s->failed.keep_first(Status::last());
    return s->failed.ok() ? 0 : -1;
}

int stream_same_file(Stream* s, const char* path) {
    std::string host;
    FileId a, b;
    if (!host_of(path, &host) || g_fs->path_id(host, &b) != 0 || g_fs->id(s->h, &a) != 0)
        return 0;
    return a.volume == b.volume && a.index == b.index;
}

namespace {

// The tests' own bound for every wait for a lock, in whole seconds, so that
// a case that shows a run giving up need not wait out the real bound: -1
// when the setting is missing or not such a number, and the bounds stay.
const char TEST_LOCK_WAIT_SETTING[] = "TARV_TEST_LOCK_WAIT";
enum { TEST_LOCK_WAIT_MAX = 3600 };

int test_lock_wait() {
    const char* set = getenv(TEST_LOCK_WAIT_SETTING);
    if (set == nullptr || *set == '\0')
        return -1;
    int value = 0;
    const char* p = set;
    for (; *p >= '0' && *p <= '9' && value <= TEST_LOCK_WAIT_MAX; ++p)
        value = value * 10 + (*p - '0');
    return *p == '\0' && value <= TEST_LOCK_WAIT_MAX ? value : -1;
}

}  // namespace

int stream_lock(Stream* s, int seconds) {
    // Read once: the bound is the same for every wait of the run.
    static const int test_seconds = test_lock_wait();
    // A lock only tried (no wait) stays only tried.
    if (seconds > 0 && test_seconds >= 0)
        seconds = test_seconds;
    const int step_ms = 100;
    for (int waited = 0;; waited += step_ms) {
        int r = g_fs->lock(s->h);
        // A lock that fails is the stream's failure.
        if (r < 0)
            s->read_failed.keep_first(Status::last());
        // A stop request ends the wait as its end would.
        if (r <= 0 || waited >= seconds * 1000 || stop_requested() != nullptr)
            return r;
        sleep_ms(step_ms);
    }
}

int stream_is_lone_file(Stream* s) {
    FileId id;
    return g_fs->id(s->h, &id) == 0 && id.is_regular && id.links == 1;
}

int stream_keep_owner_and_mode(Stream* from, Stream* to) {
    if (g_fs->keep_owner_and_mode(from->h, to->h) != 0)
        to->failed.keep_first(Status::last());
    return to->failed.ok() ? 0 : -1;
}

void stream_keep_touching(Stream* s, int seconds) {
    host_keep_touching(s->h, seconds);
}

void stream_stop_touching(Stream* s) {
    host_stop_touching(s->h);
}

int stream_opened_mark(Stream* s, FileMark* mark) {
    FileId id;
    if (!known_id(s, &id)) {
        s->read_failed.keep_first(Status::last());
        return -1;
    }
    mark_of(id, mark);
    return 0;
}

int file_mark(const char* path, FileMark* mark) {
    static std::string host;  // see host_of
    FileId id;
    if (!host_of(path, &host) || g_fs->path_id(host, &id) != 0)
        return -1;
    mark_of(id, mark);
    return 0;
}

int stream_same_bytes(Stream* a, Stream* b) {
    int64_t size = g_fs->size(a->h);
    if (size < 0) {
        a->read_failed.keep_first(Status::last());
        return -1;
    }
    int64_t other = g_fs->size(b->h);
    if (other < 0) {
        b->read_failed.keep_first(Status::last());
        return -1;
    }
    if (size != other)
        return 0;
    // Half of the copy buffer for each side.
    char* left = copy_buffer();
    char* right = left + COPY_CHUNK / 2;
    for (int64_t at = 0; at < size;) {
        size_t n = size - at < int64_t{COPY_CHUNK / 2} ? static_cast<size_t>(size - at)
                                                       : size_t{COPY_CHUNK / 2};
        if (!pread_all(a->h, left, n, at)) {
            a->read_failed.keep_first(Status::last());
            return -1;
        }
        if (!pread_all(b->h, right, n, at)) {
            b->read_failed.keep_first(Status::last());
            return -1;
        }
        if (memcmp(left, right, n) != 0)
            return 0;
        at += static_cast<int64_t>(n);
    }
    return 1;
}

int stream_copy_mode(Stream* from, Stream* to) {
    if (g_fs->copy_mode(from->h, to->h) != 0)
        to->failed.keep_first(Status::last());
    return to->failed.ok() ? 0 : -1;
}

void stream_start_writeback(Stream* s) {
    if (flush_buffer(s))
        g_fs->start_writeback(s->h);
}

void stream_flush_all() {
    for (Stream* s = g_streams; s != nullptr; s = s->next)
        flush_buffer(s);
    fflush(stdout);
}

void stream_close_all() {
    while (g_streams != nullptr)
        stream_close(g_streams);
}

// A directory held open, shared by the places in it.
struct HeldDir {
    int h;
    std::string path;
    int private_dir = -1;  // place_dir_private's answer, once asked
    int writable = -1;     // place_dir_writable's
    int mount_known = -1;  // the mount that holds it, once asked
    uint64_t mount = 0;
    ~HeldDir() {
        g_fs->close(h);
    }
};

struct Place {
    std::shared_ptr<HeldDir> held;
    int dir;
    std::string name;  // within dir
    std::string host;  // the file's host path, for the directory cache
};

namespace {

// Where the name of a host path begins: after its last separator.
size_t name_start(const std::string& host) {
    size_t cut = host.size();
    while (cut > 0 && !ends_host_dir(host[cut - 1]))
        --cut;
    return cut;
}

// The directory part of a host path, as the directory is held by: the root
// keeps its separator, and so does a drive; any other directory is named
// without.
std::string dir_part(const std::string& host, size_t cut) {
    std::string dir = host.substr(0, cut);
    if (dir.size() > 1 && dir.back() != ':' && dir[dir.size() - 2] != ':')
        dir.pop_back();
    return dir;
}

// Holds directory dir, reached through a link as its last component only
// when follow: a drive or a root is where the operator put it, a link or
// not, and a source's directory is wherever its line leads at the moment it
// is held.
Place* hold(const std::string& dir, const std::string& name, const std::string& host, bool follow) {
    int h = g_fs->open_dir(dir.empty() ? std::string(".") : dir, follow);
    if (h < 0)
        return nullptr;
    auto held = std::make_shared<HeldDir>();
    held->h = h;
    held->path = dir;
    return new Place{held, h, name, host};
}

// The host path of name in the directory held by place.
std::string host_within(const Place* place, const std::string& name) {
    const std::string& dir = place->held->path;
    if (dir.empty())
        return name;
    return ends_host_dir(dir.back()) ? dir + name : dir + host_separator() + name;
}

// The host path of path in host and where its last component starts in
// cut: false for a path that cannot be had, or that ends in a separator
// (it names no file).
bool host_and_name(const char* path, std::string* host, size_t* cut) {
    if (!host_of(path, host))
        return false;
    *cut = name_start(*host);
    return *cut != host->size();
}

}  // namespace

Place* place_open(const char* path, const Place* near) {
    std::string host;
    size_t cut;
    if (!host_and_name(path, &host, &cut))
        return nullptr;
    std::string dir = dir_part(host, cut);
    // The files of one directory are in the directory held for the first
    // of them: whatever that path names by now, they are destroyed where
    // they were looked at.
    if (near != nullptr && near->held->path == dir)
        return new Place{near->held, near->dir, host.substr(cut), host};
    return hold(dir, host.substr(cut), host, !names_own_dir(path));
}

Place* place_open_source(const char* path, const Place* near, Status* why) {
    std::string host;
    size_t cut;
    if (!host_and_name(path, &host, &cut)) {
        if (why != nullptr)
            *why = Status::of(ENOENT);
        return nullptr;
    }
    std::string dir = dir_part(host, cut);
    if (near != nullptr && near->held->path == dir)
        return new Place{near->held, near->dir, host.substr(cut), host};
    Place* place = hold(dir, host.substr(cut), host, true);
    if (place == nullptr && why != nullptr)
        *why = Status::last();
    return place;
}

Place* place_open_dir(const char* dir) {
    std::string host;
    if (!host_of(dir, &host))
        return nullptr;
    // A directory named with its separator is held by its name without.
    std::string held = host;
    if (!held.empty() && ends_host_dir(held.back()))
        held = dir_part(held, held.size());
    // A directory below a drive or a root is never reached through a link
    // as its last component, which whoever may write its parent could have
    // put there.
    std::string named = std::string(dir) + "\\X";
    return hold(held, ".", held, !names_own_dir(named.c_str()));
}

Place* place_open_host_dir(const char* dir) {
    return hold(dir, ".", dir, true);
}

Place* place_open_child(const Place* dir, const char* name) {
    int h = g_fs->open_dir_at(dir->dir, name);
    if (h < 0)
        return nullptr;
    auto held = std::make_shared<HeldDir>();
    held->h = h;
    held->path = host_within(dir, name);
    return new Place{held, h, ".", held->path};
}

Place* place_open_subdir(const Place* dir, const char* name, bool create) {
    if (create) {
        int made = g_fs->make_dir_at(dir->dir, name);
        if (made != 0 && made != FS_EXISTS)
            return nullptr;
    }
    int h = g_fs->open_dir_at(dir->dir, name);
    if (h < 0)
        return nullptr;
    FileId id;
    if (g_fs->id_at(h, ".", &id) != 0 || !id.is_dir || !id.owned || (id.mode & 077) != 0) {
        g_fs->close(h);
        return nullptr;
    }
    auto held = std::make_shared<HeldDir>();
    held->h = h;
    held->path = host_within(dir, name);
    return new Place{held, h, ".", held->path};
}

Place* place_open_in(const Place* dir, const char* path) {
    std::string host;
    size_t cut;
    if (!host_and_name(path, &host, &cut))
        return nullptr;
    return place_named(dir, host.c_str() + cut);
}

Place* place_named(const Place* dir, const char* name) {
    return new Place{dir->held, dir->dir, name, host_within(dir, name)};
}

const char* place_host(const Place* place) {
    return place->host.c_str();
}

bool place_same_entry(const Place* a, const Place* b) {
    if (a->name.size() != b->name.size() ||
        !same_folded(a->name.data(), b->name.data(), a->name.size()))
        return false;
    if (a->held == b->held)
        return true;
    FileId x, y;
    // A directory that cannot be told apart from the other may be it.
    if (g_fs->id_at(a->dir, ".", &x) != 0 || g_fs->id_at(b->dir, ".", &y) != 0)
        return true;
    return x.volume == y.volume && x.index == y.index;
}

Place* place_copy(const Place* place) {
    return new Place(*place);
}

void place_close(Place* place) {
    delete place;
}

Stream* stream_open_at(Place* place, OpenMode mode, Status* why) {
    int flags = flags_of(mode);
    bool creates = (flags & FS_CREATE) != 0;
    FileId opened = {};
    int h = g_fs->open_at(place->dir, place->name, flags, creates ? nullptr : &opened);
    if (h < 0)
        return refused(why, Status::last());
    if (creates)
        resolve_note_created(place->host);
    Stream* s = add_stream(h, mode.text, writes_buffered(mode.access));
    s->has_opened = !creates;
    s->opened = opened;
    return s;
}

Stream* stream_create_unnamed_at(Place* dir, Stream* like, bool* cannot, Status* why) {
    *cannot = false;
    FileId id;
    if (!known_id(like, &id))
        return refused(why, Status::last());
    int h = g_fs->open_unnamed_at(dir->dir, id.mode);
    if (h < 0) {
        *cannot = h == FS_CANNOT;
        return refused(why, Status::last());
    }
    return add_stream(h, false, true);
}

Publish stream_publish_at(Stream* s, Place* to, Status* why) {
    if (!flush_buffer(s))
        return publish_of(-1, s->failed, why);
    int r = g_fs->link_new_at(s->h, to->dir, to->name);
    if (r == 0)
        resolve_note_created(to->host);
    return publish_of(r, Status::last(), why);
}

Publish file_publish_at(Place* from, Place* to, Status* why) {
    int r = from->held == to->held
                ? g_fs->rename_new_at(to->dir, from->name, to->name)
                : g_fs->rename_new_between(from->dir, from->name, to->dir, to->name);
    if (r == 0) {
        resolve_note_removed(from->host);
        resolve_note_created(to->host);
    }
    return publish_of(r, Status::last(), why);
}

Publish stream_link_at(Stream* s, Place* to, Status* why) {
    int r = g_fs->link_open_at(s->h, to->dir, to->name);
    if (r == 0)
        resolve_note_created(to->host);
    return r == FS_CANNOT ? Publish::Cannot : publish_of(r, Status::last(), why);
}

Status file_rename_at(Place* from, Place* to) {
    // A file is renamed within its directory only.
    if (from->held != to->held)
        return Status::of(EXDEV);
    if (g_fs->rename_at(to->dir, from->name, to->name) != 0)
        return Status::last();
    resolve_note_removed(from->host);
    resolve_note_created(to->host);
    return Status();
}

int file_remove_dir_at(Place* place) {
    if (g_fs->remove_dir_at(place->dir, place->name) != 0)
        return -1;
    resolve_note_removed(place->host);
    return 0;
}

int file_age_at(Place* place, int64_t* seconds) {
    return g_fs->age_at(place->dir, place->name, seconds);
}

bool place_dir_private(const Place* place) {
    HeldDir* held = place->held.get();
    if (held->private_dir < 0) {
        FileId id;
        // A host without modes (Windows) cannot tell: no directory is known
        // to be private there.
        held->private_dir = g_fs->id_at(place->dir, ".", &id) == 0 && id.mode != 0 && id.owned &&
                                    (id.mode & 022) == 0
                                ? 1
                                : 0;
    }
    return held->private_dir == 1;
}

bool place_same_mount(const Place* a, const Place* b) {
    for (const Place* p : {a, b}) {
        HeldDir* held = p->held.get();
        if (held->mount_known < 0)
            held->mount_known = g_fs->mount_at(p->dir, &held->mount) == 0 ? 1 : 0;
    }
    return a->held->mount_known == 1 && b->held->mount_known == 1 &&
           a->held->mount == b->held->mount;
}

bool place_dir_writable(const Place* place) {
    HeldDir* held = place->held.get();
    if (held->writable < 0)
        held->writable = g_fs->removable_at(place->dir, ".") ? 1 : 0;
    return held->writable == 1;
}

bool file_removable_at(Place* place) {
    return g_fs->removable_at(place->dir, place->name);
}

int stream_same_file_at(Stream* s, Place* place) {
    FileId a, b;
    if (g_fs->id(s->h, &a) != 0 || g_fs->id_at(place->dir, place->name, &b) != 0)
        return 0;
    return a.volume == b.volume && a.index == b.index;
}

int file_list_at(const Place* dir, std::vector<std::string>* names) {
    return g_fs->list_at(dir->dir, names);
}

Status file_sync_at(Place* place) {
    return g_fs->sync_entry_at(place->dir, place->name) == 0 ? Status() : Status::last();
}

int file_mark_at(const Place* place, FileMark* mark, Status* why) {
    FileId id;
    if (g_fs->id_at(place->dir, place->name, &id) != 0) {
        if (why != nullptr)
            *why = Status::last();
        return -1;
    }
    mark_of(id, mark);
    return 0;
}

FileKind file_type_at(Place* place, int64_t* mtime, Status* why) {
    FileKind kind = kind_of(g_fs->type_at(place->dir, place->name, mtime));
    if (kind == FileKind::Unknown && why != nullptr)
        *why = Status::last();
    return kind;
}

FileKind file_look_at(Place* place, FileMark* mark) {
    FileId id;
    FileKind kind = kind_of(g_fs->look_at(place->dir, place->name, &id));
    if (kind == FileKind::Regular)
        mark_of(id, mark);
    return kind;
}

Status file_remove_at(Place* place) {
    if (g_fs->remove_at(place->dir, place->name) != 0)
        return Status::last();
    resolve_note_removed(place->host);
    return Status();
}

Status file_remove(const char* path) {
    static std::string host;  // see host_of
    if (!host_of(path, &host))
        return Status::of(ENOENT);
    if (g_fs->remove(host) != 0)
        return Status::last();
    resolve_note_removed(host);
    return Status();
}

int file_host_path(const char* path, char* host, size_t size) {
    std::string resolved;
    if (!host_of(path, &resolved) || resolved.size() >= size)
        return -1;
    memcpy(host, resolved.c_str(), resolved.size() + 1);
    return 0;
}

int file_age(const char* path, int64_t* seconds) {
    std::string host;
    if (!host_of(path, &host) || g_fs->age(host, seconds) != 0)
        return -1;
    return 0;
}

void file_commit_start(const Place* dir, const std::vector<Stream*>& files, bool whole_volume) {
    g_committing.clear();
    g_unflushed.clear();
    std::vector<int> handles;
    for (Stream* s : files) {
        // What the stream still holds must be in the file to be committed:
        // one that cannot be written out fails on its own.
        if (!flush_buffer(s)) {
            g_unflushed.push_back(s);
            continue;
        }
        handles.push_back(s->h);
        g_committing.push_back(s);
    }
    g_fs->commit_start(dir->dir, handles, whole_volume);
}

bool file_commit_wait(std::vector<Stream*>* failed, Status* why) {
    std::vector<int> handles;
    bool whole = g_fs->commit_wait(failed != nullptr ? &handles : nullptr) == 0;
    Status cause = Status::last();
    if (failed != nullptr) {
        failed->insert(failed->end(), g_unflushed.begin(), g_unflushed.end());
        for (Stream* s : g_committing) {
            for (int h : handles) {
                if (s->h == h)
                    failed->push_back(s);
            }
        }
    }
    bool each = failed != nullptr || g_unflushed.empty();
    bool synced = whole && (failed != nullptr ? failed->empty() : each);
    if (!synced && why != nullptr)
        *why = !g_unflushed.empty() && whole ? g_unflushed.front()->failed : cause;
    g_committing.clear();
    g_unflushed.clear();
    return whole && each;
}

bool file_volume_commit_honoured(const Place* dir) {
    return g_fs->volume_commit_honoured(dir->dir);
}

bool file_names_logged_in_order(const Place* dir) {
    return g_fs->names_logged_in_order(dir->dir);
}

FileKind file_type(const char* path, int64_t* mtime) {
    static std::string host;  // see host_of
    if (!host_of(path, &host))
        return FileKind::Unknown;
    // The cache knows names the program made or removed itself; the host
    // tells what stands there now.
    return kind_of(g_fs->path_type(host, mtime));
}

int file_same(const char* a, const char* b) {
    std::string host_a, host_b;
    FileId id_a, id_b;
    if (!host_of(a, &host_a) || !host_of(b, &host_b) || g_fs->path_id(host_a, &id_a) != 0 ||
        g_fs->path_id(host_b, &id_b) != 0)
        return 0;
    return id_a.volume == id_b.volume && id_a.index == id_b.index;
}
