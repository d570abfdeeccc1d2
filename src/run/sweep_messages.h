// Every text tarv-outbound prints, on standard output or standard error.
// Operators' scripts and monitoring match these texts, and tarv-outbound(8)
// lists each of them: nothing may change them, not by a space.
//
// A text is a printf format whose only conversion is "%s": each is filled in
// with its arguments in order, so that no argument's own "%" is ever read as
// a conversion.
#ifndef TARV_RUN_SWEEP_MESSAGES_H_
#define TARV_RUN_SWEEP_MESSAGES_H_

#include <initializer_list>
#include <string>

enum class SweepText {
    // The command line.
    Usage,
    // The configuration: the file's path first, then, for a line, its number.
    ConfigUnreadable,
    ConfigNotAbsolute,
    ConfigQuoteInPath,
    ConfigNotUnderstood,
    ConfigNotZone,
    ConfigNotDomain,
    ConfigDomainTwice,
    ConfigDriveOwn,
    ConfigNotDrive,
    ConfigNotUser,
    ConfigNodeNamesNone,
    ConfigProgramUnused,
    ConfigNoOutbound,
    ConfigNoZone,
    ConfigNoHold,
    ConfigHoldTooLong,
    ConfigOutboundName,
    ConfigLogName,
    ConfigNotNode,
    ConfigNoSuchDomain,
    ConfigNoNode,
    // The mail user and the directories the sweep needs.
    NotBecome,
    NotMailUser,
    OutboundMissing,
    HoldMissing,
    StateMissing,
    LogDirMissing,
    StateNotWritable,
    HoldNotWritable,
    NotEntered,
    LockNotOpened,
    AnotherSweep,
    LogNotOpened,
    OutboundParentNotRead,
    OutboundNotRead,
    // A list, or a zone's or point's directory, left alone.
    Link,
    NotRegular,
    CaseTwins,
    PathTooLong,
    DirNotEntered,
    DirNotRead,
    NotReadable,
    NotWritable,
    LeftAloneWhy,
    // What became of a list.
    WouldWork,
    Busy,
    NotWorked,
    NotWorkedToEnd,
    OneLineStays,
    LinesStay,
    Reason,
    Stopped,
    Count
};

// Where a text goes: standard output, standard error after the program's
// name ("tarv-outbound: "), or standard error as it is.
enum class SweepStream { Out, Err, ErrAlone };

struct SweepMessage {
    SweepText text;
    SweepStream stream;
    const char* format;  // without the program's name and the line end
};

const SweepMessage& sweep_message(SweepText text);

// The text filled in: its first "%s" by the first argument, and so on; a
// "%s" without an argument is left empty.
std::string sweep_text(SweepText text, std::initializer_list<const char*> args = {});

// Writes the text, filled in, to its stream, with its line end.
void sweep_print(SweepText text, std::initializer_list<const char*> args = {});

// Writes a text that sweep_text made to standard error, after the program's
// name.
void sweep_print_error(const std::string& made);

#endif  // TARV_RUN_SWEEP_MESSAGES_H_
