// Places: a file's directory held open, and its name in it. What is done at
// a place is done in that very directory, whatever is renamed or replaced on
// the way to it meanwhile, so that the file looked at is the file destroyed.
#ifndef TARV_PLATFORM_PLACE_H_
#define TARV_PLATFORM_PLACE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/status.h"
#include "platform/stream.h"

// What naming a file did: Exists when the name was taken (nothing is
// replaced); Cannot (stream_link_at only): the host cannot make this link,
// the caller must do it another way. The cause of a failure is told in
// *why, where the call takes one and it is not null.
enum class Publish { Done, Exists, Failed, Cannot };

struct Place;
// The place of the file that path names, its directory never reached
// through a symbolic link as its last component; null when it cannot be held.
// A file in the directory of near (when not null) shares near's directory,
// held open until the last place in it is closed.
Place* place_open(const char* path, const Place* near);
// The same for the source a list line names, whose directory is held
// wherever the path leads now, through links too: the line could name that
// directory itself as well. From then on the source is looked at and
// destroyed in that very directory. Why it cannot be held is told in *why.
Place* place_open_source(const char* path, const Place* near, Status* why = nullptr);
// Another place of the same file, sharing its directory.
Place* place_copy(const Place* place);
void place_close(Place* place);
// A place closed when it goes out of scope.
struct PlaceCloser {
    void operator()(Place* place) const {
        place_close(place);
    }
};
using PlacePtr = std::unique_ptr<Place, PlaceCloser>;
// The place of directory dir itself (named with its separator or without),
// held open, never reached through a symbolic link as its last component.
// Files made in it are made at places within it.
Place* place_open_dir(const char* dir);
// The directory at the host path dir, as written, links followed: for the
// directories a configuration names.
Place* place_open_host_dir(const char* dir);
// The directory name within the directory held by dir, held in its turn,
// never reached through a link; null when there is none such.
Place* place_open_child(const Place* dir, const char* name);
// The same, made first when create and it is missing: only a directory of this
// user's that nobody else may enter (where the host has modes), never
// reached through a link. Null when there is none such.
Place* place_open_subdir(const Place* dir, const char* name, bool create);
// The place of the file that path names, in the directory held by dir,
// whatever the directory part of path names by now.
Place* place_open_in(const Place* dir, const char* path);
// The place of name, as the host spells it (as file_list_at tells it), in
// the directory held by dir.
Place* place_named(const Place* dir, const char* name);
// The host path of the file at a place, for messages and comparisons.
const char* place_host(const Place* place);
// Whether two places are one entry of one directory: the same directory
// held, under names that differ in case at most.
bool place_same_entry(const Place* a, const Place* b);
// stream_open, file_mark, file_type and file_remove of the file at a place;
// why, where not null, is told the cause of a failure (a kind Unknown).
Stream* stream_open_at(Place* place, OpenMode mode, Status* why = nullptr);
int file_mark_at(const Place* place, FileMark* mark, Status* why = nullptr);
FileKind file_type_at(Place* place, int64_t* mtime, Status* why = nullptr);
// What the file at a place is, a link not followed, and, for a regular
// file, its mark: one look.
FileKind file_look_at(Place* place, FileMark* mark);
Status file_remove_at(Place* place);
// A new binary file in the directory held by dir, written as with
// Access::OwnNewWrite,
// that no name shows until stream_publish_at gives it one: a run cut short
// leaves nothing of it behind. It has from the start the permission bits
// stream_copy_mode would give a copy of like. Null on failure, with
// *cannot set where the host has no such files and a named one must do, and
// the cause in *why.
Stream* stream_create_unnamed_at(Place* dir, Stream* like, bool* cannot, Status* why = nullptr);
// Gives the unnamed file of s the name at to, which must not exist.
Publish stream_publish_at(Stream* s, Place* to, Status* why = nullptr);
// Gives the file at from the name at to, which must not exist, within one
// directory or from one to another on one volume: Exists when to exists
// (nothing is replaced).
Publish file_publish_at(Place* from, Place* to, Status* why = nullptr);
// Gives the file open in s (the very file, whatever its name names by now)
// the second name to, never replacing a file there: Cannot where the two
// are not on one volume, or the file system or this user may make no such
// link.
Publish stream_link_at(Stream* s, Place* to, Status* why = nullptr);
// file_rename (replacing), file_remove_dir and file_age at places; a file
// is renamed within its directory only.
Status file_rename_at(Place* from, Place* to);
int file_remove_dir_at(Place* place);
int file_age_at(Place* place, int64_t* seconds);
// Whether the directory that holds a place is this user's and nobody else
// may change its names (never where the host has no modes; as it was first
// asked).
bool place_dir_private(const Place* place);
// Whether the directories that hold two places are on one mount, so that a
// file may be renamed from the one to the other (as far as the host tells;
// as first asked).
bool place_same_mount(const Place* a, const Place* b);
// Whether this user may make and remove names in the directory that holds a
// place, as far as can be told without trying (as it was first asked).
bool place_dir_writable(const Place* place);
// Whether the file at a place may be removed, as far as can be told without
// trying.
bool file_removable_at(Place* place);
// stream_same_file for the file at a place.
int stream_same_file_at(Stream* s, Place* place);
// The names in the directory held by dir; the fsync of the directory that
// holds a place, so that the place's entry survives a crash.
int file_list_at(const Place* dir, std::vector<std::string>* names);
Status file_sync_at(Place* place);

#endif  // TARV_PLATFORM_PLACE_H_
