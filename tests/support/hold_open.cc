// A program of the Windows tests' own: it holds a file open, sharing it for
// reading, writing and removal as a mailer sending it may, until its
// standard input ends. It prints "held" once it holds the file. Under Wine a
// name taken from a file goes only once no Windows program holds the file.
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: tarv-hold-open <file>\n", stderr);
        return 2;
    }
    HANDLE file =
        CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        puts("not held");
        return 1;
    }
    puts("held");
    fflush(stdout);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    CloseHandle(file);
    return 0;
}
