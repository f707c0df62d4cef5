// Scratch folders for tests, and whole host files in and out of them.
#pragma once

#include <cstddef>
#include <string>

namespace qtest {

// A fresh folder under the temporary directory ($TMPDIR), named after the
// prefix; removed with all it holds, read-only entries included, at
// destruction unless QTEST_KEEP is set. Throws std::runtime_error when no
// folder can be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "qdl");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }

private:
    std::string dir_;
};

// Removes the folder and everything below it, read-only entries included;
// quietly does nothing where there is nothing.
void remove_tree(const std::string& dir);

// The whole file; empty when it cannot be read.
std::string read_host_file(const std::string& path);
// Makes the parent folders; throws std::runtime_error when the file cannot
// be written whole.
void write_host_file(const std::string& path, const std::string& bytes);

// Bytes that no misplaced sector or cluster matches by chance, the same for
// the same seed.
std::string pattern_bytes(std::size_t size, unsigned seed);

}  // namespace qtest
