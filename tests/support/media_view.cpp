/*
 * Reads what a run left on its media into maps keyed by relative path, and copies folder trees
 * without writing out blocks of zeros. An image volume is walked through the host's medium
 * interface with a work list of directories, while host folders are walked with std::filesystem.
 * The two kinds of code report trouble differently: the volume readers return false, while a
 * folder that cannot be walked or a file that cannot be copied raises an exception.
 */
#include "support/media_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/host/media/medium.h"
#include "support/scratch.h"

namespace qtest {

namespace fs = std::filesystem;

// The view is cleared first but filled as the walk goes, so after a false return it may hold part
// of a volume.
bool read_volume(const std::string& image, VolumeView* view) {
    *view = VolumeView{};
    std::unique_ptr<zavhost::Medium> medium;
    if (zavhost::open_image_medium(image, true, &medium) != rc_ok || !medium) return false;
    if (medium->state() != zavhost::MediumState::usable || medium->query_label(&view->label) != rc_ok) return false;
    std::vector<std::pair<zavhost::MediumPath, std::string>> pending{{{}, ""}};
    // Bounded: a volume whose directories loop cannot keep the walk going.
    for (std::size_t i = 0; i < pending.size() && i < 10000; ++i) {
        // A copy, not a reference: push_back below can reallocate pending while dir and prefix are
        // still in use.
        auto [dir, prefix] = pending[i];
        std::vector<zavhost::EntryInfo> entries;
        if (medium->list(dir, &entries) != rc_ok) return false;
        for (const auto& e : entries) {
            // These two entries lead back to the directory itself and its parent, so following
            // them would list the same directories again.
            if (e.name == "." || e.name == "..") continue;
            zavhost::MediumPath p = dir;
            p.push_back(e.name);
            std::string rel = prefix.empty() ? e.name : prefix + "\\" + e.name;
            if (e.directory) {
                // The trailing backslash tells a directory from a file and lets an empty directory
                // show up in a comparison.
                view->files[rel + "\\"] = "";
                view->attributes[rel + "\\"] = e.attributes;
                pending.push_back({p, rel});
                continue;
            }
            std::unique_ptr<zavhost::OpenFile> f;
            if (medium->open_file(p, zavhost::OpenMode::read, &f) != rc_ok) return false;
            std::string bytes(f->size(), '\0');
            std::size_t got = 0;
            if (f->read(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), &got) != rc_ok ||
                got != bytes.size())
                return false;
            f->close();
            view->files[rel] = std::move(bytes);
            view->attributes[rel] = e.attributes;
        }
    }
    return true;
}

// The outputs are assigned only after a complete read, so a failure leaves the caller's values
// alone.
bool read_volume(const std::string& image, std::map<std::string, std::string>* files, std::string* label) {
    VolumeView view;
    if (!read_volume(image, &view)) return false;
    *files = std::move(view.files);
    *label = std::move(view.label);
    return true;
}

Snapshot snapshot(const std::string& dir) {
    Snapshot s;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(entry.path(), dir).string();
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // The mode is written in decimal: a file with mode 0644 gets a value starting "420 ",
        // followed by its bytes.
        std::string mode = std::to_string(st.st_mode & 07777);
        if (entry.is_directory())
            s[rel + "/"] = "dir " + mode;
        else
            s[rel] = mode + " " + read_host_file(entry.path().string());
    }
    return s;
}

namespace {

void copy_file_sparse(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read " + from.string());
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        throw std::runtime_error("cannot write " + to.string());
    }
    std::vector<char> block(64 * 1024);
    off_t size = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        bool zero = std::all_of(block.begin(), block.begin() + n, [](char c) { return c == 0; });
        // An all-zero block is skipped while size still advances, so the next pwrite lands past it
        // and leaves a hole.
        if (!zero && ::pwrite(out, block.data(), static_cast<std::size_t>(n), size) != n) {
            ok = false;
            break;
        }
        size += n;
    }
    // Sets the length when the file ends in skipped blocks: 200000 zero bytes cause no pwrite at
    // all, only this call.
    ok = ok && ::ftruncate(out, size) == 0;
    ::close(in);
    // close stands first so that it runs even when ok is already false.
    ok = ::close(out) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot copy " + from.string());
}

}  // namespace

void copy_tree_sparse(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        fs::path target = fs::path(to) / fs::relative(entry.path(), from);
        if (entry.is_directory())
            fs::create_directories(target);
        else if (entry.is_regular_file())
            copy_file_sparse(entry.path(), target);
        fs::permissions(target, entry.status().permissions());
    }
}

}  // namespace qtest
