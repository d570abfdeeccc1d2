/*
 * Gives a test a fresh directory to work in and runs the program's driver inside the test process.
 * Building a Scratch saves the current directory, enters the new one and resets the resolver;
 * destroying it undoes this and deletes the tree. Relative paths land in the scratch directory
 * only between the two.
 */
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/resolve.h"
#include "tarv.h"

void reset_globals() {
    resolve_reset();
}

Scratch::Scratch() {
    char cwd[4096];
    saved_cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the name it chose over the X's, so the
    // template must be a writable string.
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarv-unit-XXXXXX";
    dir = mkdtemp(&templ[0]);
    EXPECT_EQ(0, chdir(dir.c_str()));
    reset_globals();
}

Scratch::~Scratch() {
    // Step out first, so the process is not left in a deleted directory.
    EXPECT_EQ(0, chdir(saved_cwd.c_str()));
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, system(command.c_str()));
    reset_globals();
}

void Scratch::write(const std::string& path, const std::string& bytes) const {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string Scratch::read(const std::string& path) const {
    // A file that cannot be opened reads as "", the same as an empty one; exists tells them apart.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool Scratch::exists(const std::string& path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void Scratch::mkdir(const std::string& path) const {
    EXPECT_EQ(0, ::mkdir(path.c_str(), 0777));
}

std::string run_captured(const char* const* args, long long* result) {
    std::vector<std::string> copies;
    for (const char* const* a = args; *a != nullptr; ++a)
        copies.push_back(*a);
    // Pointers are taken only once copies is full, since its growth could move the strings.
    std::vector<char*> argv;
    for (std::string& copy : copies)
        argv.push_back(&copy[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    long long r = run_tarv(static_cast<int>(copies.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    if (result != nullptr)
        *result = r;
    return out;
}
