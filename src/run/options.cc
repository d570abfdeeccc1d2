// The command line: "-f", "-d", "-l" and "-t", with "-" or "/" and either case.
#include <string.h>

#include "log/log.h"
#include "tarv.h"

namespace {

void upper_case(char* arg) {
    for (; *arg != '\0'; ++arg) {
        if (*arg >= 'a' && *arg <= 'z')
            *arg = static_cast<char>(*arg - 'a' + 'A');
    }
}

bool ends_in_backslash(const char* value) {
    size_t len = strlen(value);
    return len > 0 && value[len - 1] == '\\';
}

}  // namespace

int parse_args(int argc, char** argv, ListRun* run) {
    RunConfig* config = &run->run_config;
    // Exactly one list and one destination: a second "-f" would stand in
    // for a missing "-d" and send the files into the current directory. An
    // empty "-d" would name the root directory. (An empty "-f" names no list,
    // which the pass reports.)
    int flo_count = 0;
    int dest_count = 0;
    bool empty_dest = false;
    if (argc == 1)
        return 1;
    strcpy(config->log_name, "tarv.log");
    for (int i = 1; i < argc; ++i)
        upper_case(argv[i]);

    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') {
            report(run, MSG_INVALID_ARGUMENT, arg);
            continue;
        }
        char letter = arg[1];
        const char* value = letter != '\0' ? arg + 2 : arg + 1;
        bool add_backslash = letter == 'D' && !ends_in_backslash(value);
        // A value that does not fit its field is refused, never cut: a cut
        // path can name another file.
        size_t room = FIELD_SIZE - 1 - (add_backslash ? 1 : 0);
        if ((letter == 'L' || letter == 'F' || letter == 'D') && strlen(value) > room) {
            report(run, MSG_ARGUMENT_TOO_LONG, arg);
            return 1;
        }
        switch (letter) {
        case 'T':
            run->test_mode = 1;
            break;
        case 'L':
            if (value[0] != '\0')
                strcpy(config->log_name, value);
            config->log_enabled = 1;
            break;
        case 'F':
            strcpy(config->flo_name, value);
            ++flo_count;
            break;
        case 'D':
            strcpy(config->dest_dir, value);
            if (add_backslash)
                strcat(config->dest_dir, "\\");
            empty_dest = value[0] == '\0';
            ++dest_count;
            break;
        default:
            report(run, MSG_UNKNOWN_ARGUMENT, arg);
            break;
        }
    }
    if (flo_count != 1 || dest_count != 1 || empty_dest) {
        report(run, MSG_INSUFFICIENT_ARGUMENTS, "");
        return 1;
    }
    return 0;
}

void show_usage(ListRun* run) {
    report(run, MSG_USAGE, "");
}
