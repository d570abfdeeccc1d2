// Commits: many files' data, or a whole volume's, made durable at once on a
// thread of its own while the caller goes on.
#ifndef TARV_PLATFORM_COMMIT_H_
#define TARV_PLATFORM_COMMIT_H_

#include <vector>

#include "platform/place.h"
#include "platform/status.h"
#include "platform/stream.h"

// Commits the data of files while the caller goes on: with whole_volume,
// every file written on the volume of the directory held by dir before the
// start (one syncfs), then each of files with an fsync of its own. The wait
// answers whether all of it reached stable storage; with failed, whether
// the commit as a whole did, each file that failed on its own added to
// *failed; the cause of the first failure in *why, where it is not null.
// One commit at a time.
void file_commit_start(const Place* dir, const std::vector<Stream*>& files, bool whole_volume);
bool file_commit_wait(std::vector<Stream*>* failed = nullptr, Status* why = nullptr);
// Whether the file system of the directory held by dir is known to pass a
// commit of its whole volume on to stable storage.
bool file_volume_commit_honoured(const Place* dir);
// Whether the file system of the directory held by dir makes every name it
// gave durable with the flush of any later file of its volume.
bool file_names_logged_in_order(const Place* dir);

#endif  // TARV_PLATFORM_COMMIT_H_
