/* The floor for a move that commits every copy before deleting its source:
 * for each path on standard input, an in-kernel copy into the destination
 * directory, fsync of the copy and of the directory, then unlink (with -t,
 * truncation to zero length instead). Nothing else: no reports, no checks
 * beyond the calls' results. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int truncate_source = argc == 3 && strcmp(argv[1], "-t") == 0;
    if (argc != 2 + truncate_source)
        return 2;
    int dir = open(argv[1 + truncate_source], O_RDONLY | O_DIRECTORY);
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
