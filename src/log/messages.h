// The program's fixed output. Operators' scripts and log readers match these
// texts: nothing may change them, not by a space or a line end.
//
// Each message has a console text, a log text (its twin, without the time
// stamp that every log entry gets), or both. A text takes at most one
// argument: the "%s" of report(), or the count of report_count().
#ifndef TARV_LOG_MESSAGES_H_
#define TARV_LOG_MESSAGES_H_

#include <stdint.h>

enum Message {
    // The run and its command line.
    MSG_BANNER,
    MSG_USAGE,
    MSG_INVALID_ARGUMENT,
    MSG_ARGUMENT_TOO_LONG,
    MSG_UNKNOWN_ARGUMENT,
    MSG_INSUFFICIENT_ARGUMENTS,
    MSG_FILES_PROCESSED,  // a count
    // The activity log.
    MSG_LOG_NOT_OPENED,
    MSG_LOG_BEGIN,
    MSG_LOG_END,
    // The list and what the pass holds.
    MSG_USING_LIST,
    MSG_LIST_NOT_OPENED,
    MSG_LIST_IN_USE,
    MSG_OUTBOUND_BUSY,
    MSG_FLAG_NOT_CREATED,
    MSG_FLAG_NOT_FILE,
    MSG_KEEP_FILE_IN_USE,
    MSG_KEEP_FILE_NOT_OPENED,
    MSG_KEEP_FILE_NOT_WRITTEN,
    MSG_STOP_REQUESTED,
    MSG_OUT_OF_MEMORY,
    MSG_LIST_NOT_READ,
    // What a stopped run's record asks, refused.
    MSG_RECORD_NOT_FILE,
    MSG_RECORD_REFUSED,
    MSG_RECORDED_ENTRY_REFUSED,
    MSG_RECORD_NOT_READ,
    // An entry.
    MSG_PROCESSING,
    MSG_ALREADY_HANDLED,
    MSG_SOURCE_NOT_OPENED,
    MSG_SAME_FILE,
    MSG_TARGET_NOT_OPENED,
    MSG_TARGET_EXISTS,
    MSG_COPY_FAILED,
    MSG_TEMP_NOT_DELETED,
    MSG_SOURCE_COPIED,
    MSG_SOURCE_CHANGED,
    MSG_TRUNCATE_FAILED,
    MSG_SOURCE_TRUNCATED,
    MSG_DELETE_FAILED,
    MSG_SOURCE_DELETED,
    // The end of the pass: the list replaced or deleted.
    MSG_UPDATING_LIST,
    MSG_LIST_UPDATED,
    MSG_LIST_NOT_UPDATED,
    MSG_DELETING_LIST,
    MSG_LIST_DELETED,
    MSG_LIST_NOT_DELETED,
    MSG_COUNT
};

struct MessageText {
    Message msg;
    const char* console;  // null when the message has none
    const char* log;      // null when the message has none
};

const MessageText& message_text(Message msg);

// The log's own framing: a blank line before each run's block, and the time
// stamp that begins every entry.
extern const char LOG_BLOCK_START[];
extern const char LOG_STAMP[];

#endif  // TARV_LOG_MESSAGES_H_
