// The keep file: the lines that stay, collected while the list is read, in
// the list's own order, each ending in CR LF.
#ifndef TARV_FLOW_KEEP_FILE_H_
#define TARV_FLOW_KEEP_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "flow/list_reader.h"
#include "platform/status.h"
#include "tarv.h"

struct Stream;

// Its stream is the run's keep_fp, held from the start of the pass.
class KeepFile {
  public:
    explicit KeepFile(ListRun* run) : run_(run) {}
    // Opens it only when the first line stays: for a run that no other may
    // share the keep file's name with (a sweep's list, under its own).
    void hold_when_needed() {
        later_ = true;
    }
    // Opens and locks it, never through a link, at the start of the pass:
    // two runs in one current directory must not share it. False when
    // another run holds it. One that cannot be opened is reported when the
    // first line stays.
    bool hold(Stream* list);
    // Adds a line (false, reported, when it cannot): its text, or for a line
    // longer than an entry its bytes as they stand in the list.
    bool keep(Stream* list, const ListLine& line);
    bool keep_text(const char* text, size_t len);
    // Closes it, and removes it when this run made it or kept a line in it,
    // or when it was an empty one that a killed run left. Its lines are no
    // longer needed whatever became of the list: a replaced list holds them,
    // and one that could not be replaced still holds them as they were read.
    void let_go();

    // Whether a line stayed, and the bytes of the whole lines in it.
    bool used() const {
        return used_;
    }
    int64_t bytes() const {
        return bytes_;
    }
    // How many lines it holds, and a digest of their bytes.
    int64_t lines() const {
        return lines_;
    }
    uint64_t digest() const {
        return digest_;
    }

  private:
    ListRun* run_;
    bool start();
    bool add(const char* data, size_t size);
    bool add_long_line(Stream* list, const ListLine& line);
    bool failed(int64_t before);

    Stream* list_ = nullptr;
    bool later_ = false;
    bool created_ = false;
    bool stale_ = false;  // an empty one was left by a killed run
    bool used_ = false;
    int64_t bytes_ = 0;
    int64_t lines_ = 0;
    static const uint64_t FNV_START = 0xcbf29ce484222325ULL;
    uint64_t digest_ = FNV_START;
    std::vector<char> buffer_;
    Status failure_;  // why it could not be had, or a long line not read
};

#endif  // TARV_FLOW_KEEP_FILE_H_
