/* The floor for a move that commits every copy before deleting its source:
 * for each path on standard input, an in-kernel copy into the destination
 * directory, fsync of the copy and of the directory, then unlink (with -t,
 * truncation to zero length instead). Nothing else: no reports, no checks
 * beyond the calls' results.
 *
 * With -b, the same guarantee with the calls batched as Tarv batches them:
 * each copy written to an unnamed file and linked under its name, then for
 * every 1,024 of them one syncfs, a mark each in a list file and one fsync
 * of it, and a look at each source before it is unlinked. */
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
    int out = openat(dir, ".", O_TMPFILE | O_WRONLY, 0600);
    if (in < 0 || out < 0 || fstat(in, &st) != 0)
        return -1;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return -1;
    while (copy_file_range(in, NULL, out, NULL, 1 << 30, 0) > 0) {
    }
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", out);
    if (fchmod(out, 0644) != 0 || linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    close(in);
    return close(out);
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
    if (argc != 2 + truncate_source + batch)
        return 2;
    int dir = open(argv[argc - 1], O_RDONLY | O_DIRECTORY);
    if (batch)
        return dir >= 0 ? batched(dir) : 1;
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
