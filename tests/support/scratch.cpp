/*
 * Gives tests a unique folder that lasts as long as a ScratchDir object, and reads and writes
 * whole files as strings. Making a folder or writing a file throws on failure, while reading and
 * removing stay quiet.
 */
#include "support/scratch.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qtest {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder " + pattern);
    dir_ = name.data();
}

ScratchDir::~ScratchDir() {
    if (std::getenv("QTEST_KEEP") != nullptr) return;
    remove_tree(dir_);
}

void remove_tree(const std::string& dir) {
    std::error_code ec;
    // Read-only files and folders that a test made must not stop the clean-up.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    // The step to the next entry follows the body, so a locked folder is opened up before the walk
    // enters it. Links are left out because changing permissions would follow them.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_host_file(const std::string& path, const std::string& bytes) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows in the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps, and seed 0 starts at 12345: from zero the shifts would only ever
    // give zeros.
    std::uint32_t x = seed * 2654435761u + 12345;
    for (char& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

}  // namespace qtest
