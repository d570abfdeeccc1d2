#include "support/mem_fs.h"

#include <string.h>

namespace {

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string MemFs::normalize(const std::string& path) const {
    std::string full = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        std::string part = full.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& part : parts) {
        out += "/" + part;
        // A file cannot stand where a directory is needed.
        auto found = nodes_.find(out);
        if (&part != &parts.back() && found != nodes_.end() && !found->second.dir)
            return "";
    }
    if (out.empty())
        return "/";
    auto found = nodes_.find(out);
    if (full.back() == '/' && found != nodes_.end() && !found->second.dir)
        return "";
    return out;
}

MemFs::Node* MemFs::node(const std::string& path) {
    std::string key = normalize(path);
    auto found = nodes_.find(key);
    return key.empty() || found == nodes_.end() ? nullptr : &found->second;
}

MemFs::Node* MemFs::node_of(int h) {
    auto found = handles_.find(h);
    if (found == handles_.end())
        return nullptr;
    return found->second.unnamed ? &unnamed_[h] : node(found->second.path);
}

void MemFs::add_dir(const std::string& path) {
    nodes_[normalize(path)] = Node{true, "", next_index_++, clock_++};
}

void MemFs::add_file(const std::string& path, const std::string& data) {
    nodes_[normalize(path)] = Node{false, data, next_index_++, clock_++};
}

std::string MemFs::data(const std::string& path) const {
    auto found = nodes_.find(path);
    return found == nodes_.end() || found->second.dir ? "(none)" : found->second.data;
}

int MemFs::open(const std::string& path, int flags, FileId* opened) {
    std::string key = normalize(path);
    if (key.empty())
        return -1;
    Node* n = node(key);
    if (n != nullptr && (flags & FS_EXCL))
        return -1;
    if (n == nullptr) {
        Node* parent = node(parent_of(key));
        if (!(flags & (FS_CREATE | FS_EXCL)) || parent == nullptr || !parent->dir)
            return -1;
        add_file(key, "");
        n = node(key);
    } else if (n->dir) {
        // As the host's: only a regular file opens.
        return -1;
    } else if (flags & FS_TRUNC) {
        n->data.clear();
        n->mtime = clock_++;
    }
    handles_[next_handle_] = Handle{key, flags, 0, false};
    if (opened != nullptr && !(flags & FS_CREATE))
        id(next_handle_, opened);
    return next_handle_++;
}

long MemFs::read(int h, void* buf, size_t size) {
    long n = pread(h, buf, size, handles_[h].pos);
    if (n > 0)
        handles_[h].pos += n;
    return n;
}

long MemFs::write(int h, const void* buf, size_t size) {
    Node* n = node_of(h);
    if (n == nullptr)
        return -1;
    Handle& handle = handles_[h];
    if (handle.flags & FS_APPEND)
        handle.pos = static_cast<int64_t>(n->data.size());
    long written = pwrite(h, buf, size, handle.pos);
    if (written > 0)
        handle.pos += written;
    return written;
}

long MemFs::pread(int h, void* buf, size_t size, int64_t offset) {
    Node* n = node_of(h);
    if (n == nullptr || n->dir || !(handles_[h].flags & FS_READ))
        return -1;
    if (offset >= static_cast<int64_t>(n->data.size()))
        return 0;
    size_t take = n->data.size() - static_cast<size_t>(offset);
    take = take < size ? take : size;
    memcpy(buf, n->data.data() + offset, take);
    return static_cast<long>(take);
}

long MemFs::pwrite(int h, const void* buf, size_t size, int64_t offset) {
    Node* n = node_of(h);
    if (n == nullptr || !(handles_[h].flags & FS_WRITE))
        return -1;
    size_t at = static_cast<size_t>(offset);
    if (n->data.size() < at + size)
        n->data.resize(at + size);
    memcpy(&n->data[at], buf, size);
    n->mtime = clock_++;
    return static_cast<long>(size);
}

long MemFs::copy(int, int, size_t, bool) {
    return FS_CANNOT;
}

int64_t MemFs::size(int h) {
    Node* n = node_of(h);
    return n == nullptr ? -1 : static_cast<int64_t>(n->data.size());
}

int MemFs::truncate(int h, int64_t size) {
    Node* n = node_of(h);
    if (n == nullptr)
        return -1;
    n->data.resize(static_cast<size_t>(size));
    n->mtime = clock_++;
    return 0;
}

int MemFs::sync(int h) {
    return node_of(h) == nullptr ? -1 : 0;
}

int MemFs::close(int h) {
    unnamed_.erase(h);
    return handles_.erase(h) == 1 ? 0 : -1;
}

int MemFs::id(int h, FileId* id) {
    Node* n = node_of(h);
    if (n == nullptr)
        return -1;
    *id = FileId{1,        n->index, n->dir, !n->dir, 1, static_cast<int64_t>(n->data.size()),
                 n->mtime, 0644,     false};
    return 0;
}

int MemFs::path_id(const std::string& path, FileId* id) {
    Node* n = node(path);
    if (n == nullptr)
        return -1;
    *id = FileId{1,        n->index, n->dir, !n->dir, 1, static_cast<int64_t>(n->data.size()),
                 n->mtime, 0644,     false};
    return 0;
}

int MemFs::remove(const std::string& path) {
    std::string key = normalize(path);
    Node* n = node(key);
    if (n == nullptr || n->dir)
        return -1;
    nodes_.erase(key);
    return 0;
}

int MemFs::remove_dir(const std::string& path) {
    std::string key = normalize(path);
    Node* n = node(key);
    if (n == nullptr || !n->dir || key == "/")
        return -1;
    auto next = nodes_.upper_bound(key + "/");
    if (next != nodes_.end() && next->first.compare(0, key.size() + 1, key + "/") == 0)
        return -1;  // not empty
    nodes_.erase(key);
    return 0;
}

int MemFs::sync_dir_of(const std::string& path) {
    return node(parent_of(normalize(path))) == nullptr ? -1 : 0;
}

int MemFs::list_dir(const std::string& path, std::vector<std::string>* names) {
    ++list_calls;
    std::string key = normalize(path);
    Node* n = node(key);
    if (n == nullptr || !n->dir)
        return FS_NOT_DIR;
    std::string prefix = key == "/" ? "/" : key + "/";
    for (auto it = nodes_.upper_bound(prefix); it != nodes_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0)
            break;
        if (it->first.find('/', prefix.size()) == std::string::npos)
            names->push_back(it->first.substr(prefix.size()));
    }
    return 0;
}

int MemFs::lock(int h) {
    // One process: every lock is granted.
    return node_of(h) == nullptr ? -1 : 0;
}

int MemFs::rename(const std::string& from, const std::string& to) {
    std::string a = normalize(from), b = normalize(to);
    Node* n = node(a);
    if (n == nullptr || n->dir || b.empty())
        return -1;
    Node moved = *n;
    nodes_.erase(a);
    nodes_[b] = moved;
    return 0;
}

int MemFs::age(const std::string& path, int64_t* seconds) {
    if (node(normalize(path)) == nullptr)
        return -1;
    *seconds = 0;
    return 0;
}

int MemFs::path_type(const std::string& path, int64_t* mtime) {
    Node* n = node(path);
    if (n == nullptr)
        return PATH_MISSING;
    if (mtime != nullptr)
        *mtime = n->mtime;
    return n->dir ? PATH_DIR : PATH_FILE;
}

int MemFs::rename_new(const std::string& from, const std::string& to) {
    std::string old_key = normalize(from), new_key = normalize(to);
    Node* n = node(old_key);
    Node* parent = node(parent_of(new_key));
    if (n == nullptr || new_key.empty() || parent == nullptr || !parent->dir)
        return -1;
    if (node(new_key) != nullptr)
        return FS_EXISTS;
    Node moved = *n;
    nodes_.erase(old_key);
    nodes_[new_key] = moved;
    return 0;
}

int MemFs::keep_owner_and_mode(int from, int to) {
    return node_of(from) == nullptr || node_of(to) == nullptr ? -1 : 0;
}

void MemFs::sync_volume_start(const std::string&) {}

int MemFs::sync_volume_wait() {
    return 0;
}

int MemFs::copy_mode(int from, int to) {
    return node_of(from) != nullptr && node_of(to) != nullptr ? 0 : -1;
}

int MemFs::open_unnamed(const std::string& dir, int) {
    std::string key = normalize(dir);
    Node* parent = node(key);
    if (key.empty() || parent == nullptr || !parent->dir)
        return -1;
    unnamed_[next_handle_] = Node{false, "", next_index_++, clock_++};
    handles_[next_handle_] = Handle{key, FS_WRITE, 0, true};
    return next_handle_++;
}

int MemFs::link_new(int h, const std::string& to) {
    auto handle = handles_.find(h);
    std::string key = normalize(to);
    if (handle == handles_.end() || !handle->second.unnamed || key.empty())
        return -1;
    Node* parent = node(parent_of(key));
    if (parent == nullptr || !parent->dir)
        return -1;
    if (node(key) != nullptr)
        return FS_EXISTS;
    nodes_[key] = unnamed_[h];
    unnamed_.erase(h);
    handle->second.path = key;
    handle->second.unnamed = false;
    return 0;
}

void MemFs::start_writeback(int) {}
