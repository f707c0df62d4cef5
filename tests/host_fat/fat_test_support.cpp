/*
 * Turns the tests' slash-separated strings into medium paths and moves whole files in and out of a
 * medium as byte strings. An image is opened or formatted first, and the medium that comes back is
 * passed to the file helpers, which open, transfer and close within one call. Opening and
 * formatting record their failures as test expectations, while transfers hand their code to the
 * caller. The fsck check needs just the image's path.
 */
#include "fat_test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fattest {

namespace fs = std::filesystem;

zavhost::MediumPath P(const std::string& path) {
    zavhost::MediumPath parts;
    std::stringstream s(path);
    std::string part;
    // Empty parts are dropped, so "/A//B/" gives {"A", "B"}.
    while (std::getline(s, part, '/'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::unique_ptr<zavhost::Medium> open_image(const std::string& path, bool read_only) {
    std::unique_ptr<zavhost::Medium> m;
    ReturnCode rc = zavhost::open_image_medium(path, read_only, &m);
    EXPECT_EQ(rc, rc_ok) << path;
    return m;
}

std::unique_ptr<zavhost::Medium> engine_image(const std::string& path, std::uint64_t kib, const std::string& label) {
    {
        // Truncating first drops an older image's bytes; the resize below then extends the empty
        // file with zeros.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(path, kib * 1024);
    auto m = open_image(path);
    if (m) {
        EXPECT_EQ(m->format(label), rc_ok);
    }
    return m;
}

ReturnCode put_file(zavhost::Medium& m, const std::string& path, const std::string& bytes) {
    std::unique_ptr<zavhost::OpenFile> f;
    ReturnCode rc = m.open_file(P(path), zavhost::OpenMode::write_truncate, &f);
    if (rc != rc_ok) return rc;
    // In pieces, as the host's copy writes.
    for (std::size_t at = 0; at < bytes.size() && rc == rc_ok; at += 8192) {
        std::size_t n = std::min<std::size_t>(8192, bytes.size() - at);
        rc = f->write(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
    }
    ReturnCode closed = f->close();
    // The file is closed even after a failed write, and the write's code, being the earlier one,
    // wins.
    return rc != rc_ok ? rc : closed;
}

std::string get_file(zavhost::Medium& m, const std::string& path, ReturnCode* rc) {
    std::unique_ptr<zavhost::OpenFile> f;
    *rc = m.open_file(P(path), zavhost::OpenMode::read, &f);
    if (*rc != rc_ok) return "";
    std::string bytes;
    std::uint8_t buf[5000];
    for (;;) {
        std::size_t got = 0;
        *rc = f->read(buf, sizeof buf, &got);
        if (*rc != rc_ok) return bytes;
        bytes.append(reinterpret_cast<char*>(buf), got);
        // A short read marks the end. A file of 10000 bytes fills the buffer twice, so a third
        // read returning 0 ends the loop.
        if (got < sizeof buf) break;
    }
    *rc = f->close();
    return bytes;
}

bool fsck_clean(const std::string& image, std::string* report) {
    int status = run({"fsck.fat", "-n", image}, report);
    // A clean check prints its version and one summary line; some faults
    // show only as text ("Not auto-correcting ..." under -n), so any other
    // line is a finding.
    int lines = 0;
    bool summary = false;
    std::stringstream s(*report);
    std::string line;
    while (std::getline(s, line)) {
        ++lines;
        if (line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos) summary = true;
    }
    return status == 0 && summary && lines == 2;
}

}  // namespace fattest
