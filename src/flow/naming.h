// What a list line names: its transfer mode and source path by its prefix,
// and the 8.3 name its copy takes in the destination.
#ifndef TARV_FLOW_NAMING_H_
#define TARV_FLOW_NAMING_H_

// Transfer modes, chosen by the first character of a list line.
enum class XferMode { XFER_COPY = 0, XFER_TRUNCATE = 1, XFER_DELETE = 2 };

// The mode of a list line by its first character, and in *source where its
// source path begins: "#" truncates, "^" (or "-") deletes, "@" only copies,
// and any other character is the path's own first one, copied only.
XferMode transfer_mode(const char* line, const char** source);
// Whether a line's first character says it was sent already ("~", or "!"),
// so that the line is dropped without a transfer.
bool is_sent_mark(char c);
void make_target_name(const char* source, char* name, unsigned size);
// The name in path after its last directory separator or its drive.
const char* name_part(const char* path);

#endif  // TARV_FLOW_NAMING_H_
