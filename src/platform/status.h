// Why a step failed, carried from the call that failed up to where the
// failure is reported, so that the report can say it: the system's error
// number, or one of the program's own causes.
//
// The file layer (fs.h) leaves the cause of every failed call in errno, as
// the system leaves its own; the stream layer takes it from there at once,
// into a Status it hands up, before another call can change it.
#ifndef TARV_PLATFORM_STATUS_H_
#define TARV_PLATFORM_STATUS_H_

#include <string>

// Causes of the program's own, left in errno by the file layer beside the
// system's error numbers, which are all smaller.
enum {
    ERR_NOT_REGULAR = 0x7e01,  // a device, a pipe, a socket or a directory
    ERR_OTHER_NAMES = 0x7e02,  // a file that another name links to
    ERR_CHANGED = 0x7e03,      // not the file it was when looked at
    ERR_OWN_NAME = 0x7e04,     // a name the program keeps for files of its own
};

class Status {
  public:
    // Success.
    Status() = default;
    // The failure whose cause is error: a system's error number or ERR_*.
    static Status of(int error);
    // The failure of the file layer's call just made: its cause in errno.
    static Status last();
    bool ok() const {
        return error_ == 0;
    }
    int error() const {
        return error_;
    }
    // The cause in words: the system's own text for its error numbers (in
    // the C locale, the same on every run), else the program's.
    std::string reason() const;
    // The first failure of many: this one, unless this is a success.
    void keep_first(const Status& other) {
        if (ok())
            *this = other;
    }

  private:
    int error_ = 0;
};

#endif  // TARV_PLATFORM_STATUS_H_
