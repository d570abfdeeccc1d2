// tarv-outbound [-n] [-c config]: sweeps the configured nodes' lists out of
// their outbounds into the hold directory (tarv-outbound(8)).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/user.h"
#include "run/sweep.h"
#include "run/sweep_config.h"
#include "run/sweep_find.h"
#include "run/sweep_messages.h"
#include "tarv.h"

namespace {

SweepStatus usage() {
    sweep_print(SweepText::Usage);
    return SweepStatus::Failed;
}

struct Options {
    bool dry_run = false;
    const char* config = "/etc/tarv/outbound.conf";
};

// As getopts reads "nc:": "-n", "-c FILE", "-cFILE", "-nc FILE", "--".
bool parse(int argc, char** argv, Options* options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        for (const char* p = argv[i] + 1; *p != '\0'; ++p) {
            if (*p == 'n') {
                options->dry_run = true;
            } else if (*p == 'c') {
                if (p[1] != '\0')
                    options->config = p + 1;
                else if (i + 1 < argc)
                    options->config = argv[++i];
                else
                    return false;
                break;
            } else {
                return false;
            }
        }
    }
    return i == argc;
}

// Why the directory at path cannot be held, links followed: a success where
// it can, ENOENT or ENOTDIR where no directory is there.
Status dir_status(const std::string& path) {
    errno = 0;
    PlacePtr dir(place_open_host_dir(path.c_str()));
    if (dir != nullptr)
        return Status();
    return Status::of(errno != 0 ? errno : ENOENT);
}

bool is_missing(const Status& why) {
    return why.error() == ENOENT || why.error() == ENOTDIR;
}

// The directories the sweep needs, as the configuration names them: false
// (said) when one is missing or cannot be written.
bool check_dirs(const SweepConfig& c, SweepStatus* status) {
    // A directory that is there but that the mail user may not reach is not
    // missing: making it would not help.
    for (const Outbound& o : c.outbounds) {
        Status why = dir_status(o.dir);
        if (!why.ok()) {
            *status =
                sweep_say(SweepStatus::Failed,
                          is_missing(why) ? SweepText::OutboundMissing : SweepText::NotEntered,
                          {o.dir.c_str()});
            return false;
        }
    }
    const struct {
        const std::string* dir;
        SweepText missing;
    } needed[] = {{&c.hold, SweepText::HoldMissing},
                  {&c.state, SweepText::StateMissing},
                  {&c.log_dir, SweepText::LogDirMissing}};
    for (const auto& n : needed) {
        Status why = dir_status(*n.dir);
        const char* dir = n.dir->c_str();
        if (is_missing(why)) {
            *status = sweep_say(SweepStatus::Failed, n.missing,
                                {dir, c.user.c_str(), c.user.c_str(), dir});
            return false;
        }
        if (!why.ok()) {
            *status = sweep_say(SweepStatus::Failed, SweepText::NotEntered, {dir});
            return false;
        }
    }
    if (!user_may_write_dir(c.state.c_str())) {
        *status = sweep_say(SweepStatus::Failed, SweepText::StateNotWritable, {c.state.c_str()});
        return false;
    }
    if (!user_may_write_dir(c.hold.c_str())) {
        *status = sweep_say(SweepStatus::Failed, SweepText::HoldNotWritable, {c.hold.c_str()});
        return false;
    }
    return true;
}

// Started as root, the sweep goes on as the mail user before it looks at
// any file: files made as root would be out of the mailer's reach.
bool become_mail_user(const SweepConfig& c, SweepStatus* status) {
    std::string why;
    if (user_is_root() && c.user != "root" && !user_become(c.user.c_str(), &why)) {
        *status =
            sweep_say(SweepStatus::Failed, SweepText::NotBecome, {c.user.c_str(), why.c_str()});
        return false;
    }
    std::string me = user_current();
    if (me != c.user) {
        *status =
            sweep_say(SweepStatus::Failed, SweepText::NotMailUser, {c.user.c_str(), me.c_str()});
        return false;
    }
    return true;
}

SweepStatus run(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options))
        return usage();
    SweepConfig config;
    std::string error;
    switch (read_sweep_config(options.config, &config, &error)) {
    case ConfigRead::Unreadable:
        return sweep_say(SweepStatus::Failed, SweepText::ConfigUnreadable, {options.config});
    case ConfigRead::Wrong:
        return sweep_say(SweepStatus::Failed, error);
    case ConfigRead::Read:
        break;
    }
    for (const std::string& notice : config.notices)
        sweep_say(SweepStatus::Clean, notice);
    SweepStatus status;
    if (!become_mail_user(config, &status))
        return status;
    platform_init();
    memory_reserve();
    if (!check_dirs(config, &status))
        return status;
    if (config.nodes.empty())
        return sweep_say(SweepStatus::Clean, SweepText::ConfigNoNode, {config.path.c_str()});
    for (const SweepConfig::Drive& drive : config.drives) {
        char name[] = "TARV_DRIVE_X";
        name[sizeof name - 2] = drive.letter;
        setenv(name, drive.dir.c_str(), 1);
    }
    // The keep files of the lists are made in the state directory.
    if (chdir(config.state.c_str()) != 0)
        return sweep_say(SweepStatus::Failed, SweepText::NotEntered, {config.state.c_str()});
    return sweep_outbound(config, options.dry_run);
}

}  // namespace

int main(int argc, char** argv) {
    return static_cast<int>(run(argc, argv));
}
