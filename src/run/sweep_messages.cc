// Every text tarv-outbound prints. Operators' scripts and monitoring match
// these texts: nothing may change them, not by a space.
#include "run/sweep_messages.h"

#include <stdio.h>

#include <string>

namespace {

// Short names for the table's stream column. Out goes to stdout bare and Err to stderr behind ME;
// ErrAlone, spelled out where it is used, goes to stderr without ME.
const SweepStream OUT = SweepStream::Out;
const SweepStream ERR = SweepStream::Err;

// In the order of enum class SweepText, each entry naming its text.
const SweepMessage g_texts[] = {
    {SweepText::Usage, SweepStream::ErrAlone, "usage: tarv-outbound [-n] [-c config]"},

    {SweepText::ConfigUnreadable, ERR, "cannot read %s"},
    {SweepText::ConfigNotAbsolute, ERR, "%s:%s: %s must be an absolute path: %s"},
    {SweepText::ConfigQuoteInPath, ERR, "%s:%s: %s may not hold a backslash or a quote: %s"},
    {SweepText::ConfigNotUnderstood, ERR, "%s:%s: not understood: %s"},
    {SweepText::ConfigNotZone, ERR, "%s:%s: not a zone number: %s"},
    {SweepText::ConfigNotDomain, ERR, "%s:%s: not a domain name: %s"},
    {SweepText::ConfigDomainTwice, ERR, "%s:%s: domain %s has an outbound already: %s"},
    {SweepText::ConfigDriveOwn, ERR, "%s:%s: drive %s is tarv-outbound's own"},
    {SweepText::ConfigNotDrive, ERR, "%s:%s: not a drive letter: %s"},
    {SweepText::ConfigNotUser, ERR, "%s:%s: not a user name: %s"},
    {SweepText::ConfigNodeNamesNone, ERR, "%s:%s: node names no node"},
    {SweepText::ConfigProgramUnused, ERR,
     "%s:%s: program is no longer used: the sweep moves the files itself"},
    {SweepText::ConfigNoOutbound, ERR, "%s: names no outbound"},
    {SweepText::ConfigNoZone, ERR, "%s: names no zone for the outbound"},
    {SweepText::ConfigNoHold, ERR, "%s: names no hold directory"},
    {SweepText::ConfigHoldTooLong, ERR,
     "%s: the hold directory's path is longer than 78 characters: %s"},
    {SweepText::ConfigOutboundName, ERR,
     "%s: the outbound's own name may hold only letters, digits, dots, underscores and "
     "dashes: %s"},
    {SweepText::ConfigLogName, ERR,
     "%s: the log's own name may hold only letters, digits, dots, underscores and dashes: %s"},
    {SweepText::ConfigNotNode, ERR, "%s: not a node's address or list base name: %s"},
    {SweepText::ConfigNoSuchDomain, ERR, "%s: names no outbound of domain %s: %s"},
    {SweepText::ConfigNoNode, ERR, "%s names no node: nothing to do"},

    {SweepText::NotBecome, ERR, "cannot become %s: %s"},
    {SweepText::NotMailUser, ERR, "runs as %s, the mail user, not as %s"},
    {SweepText::OutboundMissing, ERR, "the outbound %s is missing"},
    {SweepText::HoldMissing, ERR,
     "the hold directory %s is missing (make it with: install -d -o %s -g %s %s)"},
    {SweepText::StateMissing, ERR,
     "the state directory %s is missing (make it with: install -d -o %s -g %s %s)"},
    {SweepText::LogDirMissing, ERR,
     "the log's directory %s is missing (make it with: install -d -o %s -g %s %s)"},
    {SweepText::StateNotWritable, ERR, "cannot write in the state directory %s"},
    {SweepText::HoldNotWritable, ERR, "cannot write in the hold directory %s"},
    {SweepText::NotEntered, ERR, "cannot enter %s"},
    // The lock's name is the sweep's LOCK_NAME.
    {SweepText::LockNotOpened, ERR, "cannot open %s/tarv-outbound.lock"},
    {SweepText::AnotherSweep, ERR, "another sweep is running in %s"},
    {SweepText::LogNotOpened, ERR, "cannot open the log %s"},
    {SweepText::OutboundParentNotRead, ERR, "cannot read the directory %s that holds the outbound"},
    {SweepText::OutboundNotRead, ERR, "cannot read the outbound %s"},

    {SweepText::Link, ERR, "%s: a symbolic link, left alone"},
    {SweepText::NotRegular, ERR, "%s: not a regular file, left alone"},
    {SweepText::CaseTwins, ERR, "%s: another list differs from it only in case (%s), left alone"},
    {SweepText::PathTooLong, ERR, "%s: its path is longer than 79 characters, left alone"},
    {SweepText::DirNotEntered, ERR, "%s: a directory that cannot be entered, left alone"},
    {SweepText::DirNotRead, ERR, "%s: a directory that cannot be read, left alone"},
    {SweepText::NotReadable, ERR, "%s: cannot be read (owner %s, mode %s), left alone"},
    {SweepText::NotWritable, ERR, "%s: cannot be written (owner %s, mode %s), left alone"},
    // The system's reason the list could not be opened.
    {SweepText::LeftAloneWhy, ERR, "%s: %s, left alone"},

    {SweepText::WouldWork, OUT, "%s"},
    {SweepText::Busy, OUT, "%s: the node is busy, left to the next sweep"},
    {SweepText::NotWorked, OUT, "%s: not worked (see %s)"},
    {SweepText::NotWorkedToEnd, OUT, "%s: not worked to its end (see %s)"},
    {SweepText::OneLineStays, OUT, "%s: 1 line stays (see %s)"},
    {SweepText::LinesStay, OUT, "%s: %s lines stay (see %s)"},
    // A failure the list's block of the log shows: what failed and the
    // system's reason.
    {SweepText::Reason, ERR, "%s: %s"},
    {SweepText::Stopped, ERR, "stopped; the next sweep goes on from here"},
};
// sweep_message uses the enum's value as an index, so a SweepText without an entry, or an entry
// too many, stops the build here. Only the number is compared: a new entry must also stand at the
// place its name has in the enum.
static_assert(sizeof g_texts / sizeof g_texts[0] == static_cast<size_t>(SweepText::Count),
              "a text for every message");

// Put on only when a line is printed. sweep_text leaves it off, so that a made text can be kept or
// handed back as an error, as SweepFinder does, and still gets the prefix once.
const char ME[] = "tarv-outbound: ";

}  // namespace

// A plain array lookup, so text must be a real message: Count is one past the last entry. The
// reference is to the static table and the caller need not copy it.
const SweepMessage& sweep_message(SweepText text) {
    return g_texts[static_cast<size_t>(text)];
}

// Fills each %s with the next argument, in order. No other conversion is known, so numbers come as
// text. "cannot become %s: %s" with "mail" and "no such user" gives "cannot become mail: no such
// user". Arguments are appended and not scanned again, so a percent sign within a path stays as it
// is.
std::string sweep_text(SweepText text, std::initializer_list<const char*> args) {
    std::string out;
    const char* const* arg = args.begin();
    for (const char* p = sweep_message(text).format; *p != '\0'; ++p) {
        // Reading p[1] stays within the string even at its last character, where it is the
        // terminating null; a lone percent sign there is copied like other text.
        if (p[0] == '%' && p[1] == 's') {
            // With too few arguments the remaining %s become nothing, and surplus ones are
            // ignored. An argument must not be null, since it is appended as a C string.
            if (arg != args.end())
                out += *arg++;
            // Passes the 's'; the loop's own step passes the percent sign.
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            // Without this step the second percent sign could begin a new pair: "%%s" has to give
            // the text "%s", not a percent sign and an argument.
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The line is put together in full and written with one fputs, which takes no format, so percent
// signs in a path do no harm. The newline is added here; the table's texts have none.
void sweep_print(SweepText text, std::initializer_list<const char*> args) {
    std::string line = sweep_text(text, args);
    SweepStream stream = sweep_message(text).stream;
    // ErrAlone skips this, so the usage line begins with "usage:" and not with the program's name.
    if (stream == SweepStream::Err)
        line = ME + line;
    line += '\n';
    // Whatever is not Out goes to stderr, ErrAlone included.
    fputs(line.c_str(), stream == SweepStream::Out ? stdout : stderr);
}

// For a text already filled in, as sweep_text returns it. The line comes out as sweep_print would
// write an Err message, without a second pass through the formats.
void sweep_print_error(const std::string& made) {
    fputs((ME + made + "\n").c_str(), stderr);
}
