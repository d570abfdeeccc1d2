// The program's fixed output: every console text and log text it writes.
// Operators' scripts and log readers match these texts: nothing may change
// them, not by a space or a line end.
#include "log/messages.h"

#include <inttypes.h>

namespace {

// In the order of enum Message, each entry naming its message.
const MessageText g_texts[] = {
    {MSG_BANNER,
     "Tarv, %s\n"
     "Free software, provided as is, without warranty of any kind.\n"
     "Written and maintained by the Tarv developers;\n"
     "send reports with the console output and the list to the Tarv tracker.\n"
     "\n",
     nullptr},
    {MSG_USAGE,
     "\nUsage:\tTarv -f<floname> -d<path> [-l<logname>]\n\n"
     "  -f<flofile>  = Bink/Opus style .flo file list\n"
     "  -d<path>     = Destination directory\n"
     "  -l<logname> = (Opt) Logfile name (default: Tarv.Log)\n"
     "  -t          = (Opt) Test mode only\n"
     "\nPlease refer to documentation for additional information.\n",
     nullptr},
    {MSG_INVALID_ARGUMENT, "Invalid command line argument: %s\n", nullptr},
    {MSG_ARGUMENT_TOO_LONG, "Argument too long: %s\n", nullptr},
    {MSG_UNKNOWN_ARGUMENT, "Unknown command line argument: %s\n", nullptr},
    {MSG_INSUFFICIENT_ARGUMENTS, "Insufficient arguments\n", nullptr},
    {MSG_FILES_PROCESSED, "\n\nFiles processed: %" PRId64 "\n", "Files processed: %" PRId64},

    {MSG_LOG_NOT_OPENED, "Could not open logfile: %s ... Logging disabled\n", nullptr},
    {MSG_LOG_BEGIN, nullptr, "Begin %s"},
    {MSG_LOG_END, nullptr, "End"},

    {MSG_USING_LIST, "\nUsing input file: %s\n", "Input file: %s"},
    {MSG_LIST_NOT_OPENED, "Couldn't open input file: %s ... Aborting\n",
     "Couldn't open input file: %s"},
    {MSG_LIST_IN_USE, "Input file in use: %s ... Aborting\n", "Input file in use: %s"},
    {MSG_OUTBOUND_BUSY, "Outbound busy: %s ... Aborting\n", "Outbound busy: %s"},
    {MSG_FLAG_NOT_CREATED, "Couldn't create busy flag: %s ... Aborting\n",
     "Couldn't create busy flag: %s"},
    {MSG_FLAG_NOT_FILE, "Busy flag is not a file: %s\n", "Busy flag is not a file: %s"},
    {MSG_KEEP_FILE_IN_USE, "Keep file in use: %s ... Aborting\n", "Keep file in use: %s"},
    {MSG_KEEP_FILE_NOT_OPENED, "Couldn't open keep file: %s - Stopping\n",
     "Couldn't open keep file: %s - Stopped"},
    {MSG_KEEP_FILE_NOT_WRITTEN, "Error writing keep file: %s - Stopping\n",
     "Error writing keep file: %s - Stopped"},
    {MSG_STOP_REQUESTED, "Stop requested: %s - Stopping\n", "Stop requested: %s - Stopped"},
    {MSG_OUT_OF_MEMORY, "Out of memory - Stopping\n", "Out of memory - Stopped"},
    {MSG_LIST_NOT_READ, "Error reading input file: %s - Stopping\n",
     "Error reading input file: %s - Stopped"},

    {MSG_RECORD_NOT_FILE, "Batch record is not a file: %s\n", "Batch record is not a file: %s"},
    {MSG_RECORD_REFUSED, "Batch record refused, kept aside as: %s\n",
     "Batch record refused, kept aside as: %s"},
    {MSG_RECORDED_ENTRY_REFUSED, "Recorded entry refused, source left alone: %s\n",
     "Recorded entry refused, source left alone: %s"},
    {MSG_RECORD_NOT_READ, "Error reading batch record: %s - Stopping\n",
     "Error reading batch record: %s - Stopped"},

    {MSG_PROCESSING, "Processing: %s\n", "Processing: %s"},
    {MSG_ALREADY_HANDLED, "Entry already handled: %s - Dropping\n",
     "Entry already handled: %s - Dropped"},
    {MSG_SOURCE_NOT_OPENED, "Couldn't open or nonexistant file: %s - Skipping\n",
     "Couldn't open or nonexistant file: %s - Skipped"},
    {MSG_SAME_FILE, "Source and destination are the same file: %s - Skipping\n",
     "Source and destination are the same file: %s - Skipped"},
    {MSG_TARGET_NOT_OPENED, "Couldn't open destination file: %s - Skipping\n",
     "Couldn't open target file: %s - Skipped"},
    {MSG_TARGET_EXISTS, "Destination file exists: %s - Skipping\n",
     "Destination file exists: %s - Skipped"},
    {MSG_COPY_FAILED, "Error copying to destination file: %s - Skipping\n",
     "Error copying to target file: %s - Skipped"},
    {MSG_TEMP_NOT_DELETED, "Error deleting temporary file: %s\n",
     "Error deleting temporary file: %s"},
    {MSG_SOURCE_COPIED, "Source file copied to: %s\n", "Source file copied to: %s"},
    {MSG_SOURCE_CHANGED, "Source file changed during copy: %s - Skipping\n",
     "Source file changed during copy: %s - Skipped"},
    {MSG_TRUNCATE_FAILED, "Error truncating source file: %s\n", "Error truncating source file: %s"},
    {MSG_SOURCE_TRUNCATED, "Source file truncated: %s\n", "Source file truncated: %s"},
    {MSG_DELETE_FAILED, "Error deleting source file: %s\n", "Error deleting source file: %s"},
    {MSG_SOURCE_DELETED, "Source file deleted: %s\n", "Source file deleted: %s"},

    {MSG_UPDATING_LIST, "Updating input file: %s\n", nullptr},
    {MSG_LIST_UPDATED, nullptr, "Updated input file: %s"},
    {MSG_LIST_NOT_UPDATED, "Error updating input file: %s\n", "Error updating input file: %s"},
    {MSG_DELETING_LIST, "Deleting input file: %s\n", nullptr},
    {MSG_LIST_DELETED, nullptr, "Deleted input file: %s"},
    {MSG_LIST_NOT_DELETED, "Error deleting input file: %s\n", "Error deleting input file: %s"},
};
// The table takes its size from its rows, so a message added to the enum without a row here, or a
// row without its message, stops the build. The check compares counts only and cannot see order:
// message_text uses the message's value as the index, so a new row must stand at the same position
// as its message in the enum.
static_assert(sizeof g_texts / sizeof g_texts[0] == MSG_COUNT, "a text for every message");

}  // namespace

// Written once at the head of a block, to the log or to the text that waits for it. Entries carry
// no line end of their own, so after a block that ended in "End" this newline finishes that line,
// and the newline that opens the next stamp leaves one empty line between the two blocks.
const char LOG_BLOCK_START[] = "\n";
// Goes before each log entry, as a printf format whose one %s takes the text from clock_stamp. The
// newline comes first, which is why the log texts above have none at their end: MSG_LOG_END comes
// out as "\n_ <stamp> Tarv End", and its line stays open until something more is appended.
// log_stamp and log_entry both pass exactly one string, so the conversions here must stay in step
// with both.
const char LOG_STAMP[] = "\n_ %s Tarv ";

// The result refers to the constant table, so it stays valid for the whole run and nobody frees
// it. A null console or log text means that the message is not shown there, and callers test for
// it. The texts serve as printf formats: report and report_bytes supply a string, report_count an
// int64_t, so MSG_FILES_PROCESSED, with its PRId64, has to go through report_count. A text without
// a conversion, such as "End", simply ignores the argument.
const MessageText& message_text(Message msg) {
    // A plain index with no range check: msg must be below MSG_COUNT, which is itself one past the
    // last row. The message named in the row is not compared with msg.
    return g_texts[msg];
}
