// A scratch directory that is the current directory for one test, and the
// program's globals reset around it.
#ifndef TARV_TESTS_SCRATCH_H_
#define TARV_TESTS_SCRATCH_H_

#include <string>

struct Scratch {
    Scratch();
    ~Scratch();
    // Host paths, relative to the scratch directory.
    void write(const std::string& path, const std::string& bytes) const;
    std::string read(const std::string& path) const;
    bool exists(const std::string& path) const;
    void mkdir(const std::string& path) const;

    std::string dir;
    std::string saved_cwd;
};

// Sets the program's run-wide state as a new process has it.
void reset_globals();

// Runs the program's driver and answers its console output.
std::string run_captured(const char* const* args, long long* result = nullptr);

#endif  // TARV_TESTS_SCRATCH_H_
