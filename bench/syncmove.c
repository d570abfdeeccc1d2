/* The floor for a move that commits every copy before deleting its source:
 * for each path on standard input, an in-kernel copy into the destination
 * directory, fsync of the copy and of the directory, then unlink (with -t,
 * truncation to zero length instead). Nothing else: no reports, no checks
 * beyond the calls' results.
 *
 * With -b, the same guarantee with the calls batched: each copy written to
 * an unnamed file and linked under its name, then for every 1,024 of them
 * one syncfs, a mark each in a list file and one fsync of it, and a look at
 * each source before it is unlinked. Each batch is committed before the
 * next is copied.
 *
 * With -c, only the copies, each written to an unnamed file and linked under
 * its name, nothing synced and the sources left: the floor of a copy that a
 * crash never leaves half-written under its name. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { BATCH = 1024 };

static int copy_linked(int dir, const char* path, const char* name) {
    struct stat st;
    int in = open(path, O_RDONLY);
    int out = openat(dir, ".", O_TMPFILE | O_WRONLY, 0644);
    if (in < 0 || out < 0 || fstat(in, &st) != 0)
        return -1;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return -1;
    while (copy_file_range(in, NULL, out, NULL, 1 << 30, 0) > 0) {
    }
    /* The descriptor itself where the kernel allows (6.10, or privileged). */
    if (linkat(out, "", dir, name, AT_EMPTY_PATH) != 0) {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", out);
        if (linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) != 0)
            return -1;
    }
    close(in);
    return close(out);
}

static int copies(int dir) {
    char path[4096];
    while (fgets(path, sizeof path, stdin) != NULL) {
        path[strcspn(path, "\n")] = '\0';
        const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
        if (copy_linked(dir, path, name) != 0)
            return 1;
    }
    return 0;
}

static int batched(int dir) {
    static char paths[BATCH][4096];
    int list = open("syncmove.list", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int n = 0, more = 1;
    while (list >= 0 && more) {
        more = fgets(paths[n], sizeof paths[n], stdin) != NULL;
        if (more) {
            char* path = paths[n++];
            path[strcspn(path, "\n")] = '\0';
            const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
            if (copy_linked(dir, path, name) != 0)
                return 1;
        }
        if (n == 0 || (more && n < BATCH))
            continue;
        if (syncfs(dir) != 0)
            return 1;
        struct stat st;
        for (int i = 0; i < n; ++i) {
            if (stat(paths[i], &st) != 0 || pwrite(list, "~", 1, i) != 1)
                return 1;
        }
        if (fsync(list) != 0)
            return 1;
        for (int i = 0; i < n; ++i) {
            if (stat(paths[i], &st) != 0 || unlink(paths[i]) != 0)
                return 1;
        }
        n = 0;
    }
    return list >= 0 && unlink("syncmove.list") == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    int truncate_source = argc == 3 && strcmp(argv[1], "-t") == 0;
    int batch = argc == 3 && strcmp(argv[1], "-b") == 0;
    int copy_only = argc == 3 && strcmp(argv[1], "-c") == 0;
    if (argc != 2 + truncate_source + batch + copy_only)
        return 2;
    int dir = open(argv[argc - 1], O_RDONLY | O_DIRECTORY);
    if (batch || copy_only)
        return dir < 0 ? 1 : batch ? batched(dir) : copies(dir);
    char path[4096];
    while (dir >= 0 && fgets(path, sizeof path, stdin) != NULL) {
        path[strcspn(path, "\n")] = '\0';
        const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
        int in = open(path, O_RDONLY);
        int out = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0)
            return 1;
        while (copy_file_range(in, NULL, out, NULL, 1 << 30, 0) > 0) {
        }
        if (fsync(out) != 0 || close(out) != 0 || fsync(dir) != 0)
            return 1;
        if (truncate_source ? truncate(path, 0) != 0 : unlink(path) != 0)
            return 1;
        close(in);
    }
    return dir >= 0 ? 0 : 1;
}
