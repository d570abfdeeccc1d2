/*
 * Turns error numbers into failures and failures into words; a Status built here from a number is
 * never a success.
 */
#include "platform/status.h"

#include <errno.h>
#include <string.h>

Status Status::of(int error) {
    Status s;
    // A failure always has a cause, even one nobody named.
    s.error_ = error != 0 ? error : EIO;
    return s;
}

Status Status::last() {
    // Even after a call that worked this gives a failure, since an errno of 0 becomes EIO.
    return of(errno);
}

std::string Status::reason() const {
    switch (error_) {
    case 0:
        return "Success";
    case ERR_NOT_REGULAR:
        return "Not a regular file";
    case ERR_OTHER_NAMES:
        return "The file has other names";
    case ERR_CHANGED:
        return "The file changed while it was looked at";
    case ERR_OWN_NAME:
        return "A name Tarv keeps for its own files";
    default:
        return strerror(error_);
    }
}
