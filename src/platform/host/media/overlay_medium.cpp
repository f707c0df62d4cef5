// A folder seen through a check's overlay. What the run changes (files it
// writes or deletes, directories, attributes, the label) is kept here, in
// memory, keyed by the path from the medium's root; everything else is read
// from the medium below, which is opened read-only and never written.
#include <algorithm>
#include <map>
#include <utility>

#include "platform/host/services/clock.h"
#include "platform/host/media/held_label.h"
#include "platform/host/media/medium.h"
#include "platform/host/services/text.h"

namespace zavhost {
namespace {

// What a check may hold of files written to one folder; a run that writes
// more is answered as a full disk.
constexpr std::uint64_t held_bytes_limit = 256ull << 20;


// Joins the first count components, each with a backslash before it: {"ZAV", "DLL"} gives
// "\ZAV\DLL" for count 2, "\ZAV" for count 1, and the root gives an empty key. Keys compare byte
// for byte, so an entry must be spelled the same way on each call.
std::string key_of(const MediumPath& path, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) key += "\\" + path[i];
    return key;
}
std::string key_of(const MediumPath& path) { return key_of(path, path.size()); }

// Shared by the change that names the file and by each OverlayFile opened on it, so an open file
// stays usable after its path is deleted or written anew.
struct FileData {
    std::vector<std::uint8_t> bytes;
    std::int64_t write_time = 0;
};

// A change the run made at one path.
struct Change {
    enum class Kind {
        file,        // written here (data below)
        directory,   // made here: nothing of the medium below shows in it
        gone,        // deleted or removed: hides what lies below
        attributes,  // an entry of the medium below with other attribute bits
    };
    // The default matters: delete_file and remove_dir store a bare Change{} to mark a path as
    // gone.
    Kind kind = Kind::gone;
    std::uint8_t attributes = 0;
    std::shared_ptr<FileData> data;
};

// Either a reader or a writer for its whole life: a reader moves position_ forward, a writer only
// appends. Both work on the FileData held in the change, so a reader also sees bytes that a writer
// still open adds later.
class OverlayFile final : public OpenFile {
public:
    OverlayFile(std::shared_ptr<FileData> data, bool writer, std::uint64_t* held)
        : data_(std::move(data)), writer_(writer), held_(held) {}

    ReturnCode read(std::uint8_t* buffer, std::size_t size, std::size_t* actual) override {
        *actual = 0;
        if (writer_) return rc_access_denied;
        const auto& bytes = data_->bytes;
        // Compared first because the unsigned subtraction would wrap past the end. With 10 bytes
        // and position_ 8, a request for 4 gives 2; the next gives 0 with rc_ok, which marks the
        // end of the file.
        std::size_t n = position_ < bytes.size() ? std::min(size, bytes.size() - position_) : 0;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer);
        position_ += n;
        *actual = n;
        return rc_ok;
    }
    ReturnCode write(const std::uint8_t* buffer, std::size_t size) override {
        if (!writer_) return rc_access_denied;
        // Both limits are tested before anything is stored, so a refused write changes nothing.
        // The first keeps the length within the 32 bits that size() and info_of cast to; the
        // second covers all writers of this medium together.
        if (data_->bytes.size() + size > 0xFFFFFFFFull || *held_ + size > held_bytes_limit) return rc_disk_full;
        data_->bytes.insert(data_->bytes.end(), buffer, buffer + size);
        *held_ += size;
        return rc_ok;
    }
    std::uint32_t size() const override { return static_cast<std::uint32_t>(data_->bytes.size()); }
    std::int64_t write_time() const override { return data_->write_time; }
    ReturnCode keep_write_time(std::int64_t seconds) override {
        if (!writer_) return rc_access_denied;
        // The round trip through calendar fields leaves the time as those fields can hold it:
        // seconds become even, so 12:00:07 is kept as 12:00:06, and a year past 2107 becomes the
        // last even second of 2107.
        data_->write_time = seconds_of(system_time_of(seconds));
        return rc_ok;
    }
    ReturnCode close() override { return rc_ok; }

private:
    std::shared_ptr<FileData> data_;
    bool writer_;
    // Points at the medium's held_bytes_, so the medium must outlive each writer it opens.
    std::uint64_t* held_;
    std::size_t position_ = 0;
};

// Operations that record a change resolve the path with find() and make their checks before they
// touch changes_, so a refused call leaves it as it was. Entries there are replaced or updated but
// not erased, which keeps the pointers in Look valid.
class OverlayMedium final : public Medium {
public:
    OverlayMedium(std::shared_ptr<Medium> below, bool write_protected)
        : below_(std::move(below)), protected_(write_protected) {
        std::string label;
        below_->query_label(&label);
        label_ = HeldLabel(label);
    }

    MediumState state() const override { return below_->state(); }
    bool is_image() const override { return false; }
    std::string host_file_of(const MediumPath& path) override {
        Medium* below = below_for(path);
        return below != nullptr ? below->host_file_of(path) : "";
    }
    bool write_protected() const override { return protected_; }
    void set_write_protected(bool on) override { protected_ = on; }

    ReturnCode query_label(std::string* label) override { return label_.query(label); }
    ReturnCode set_label(const std::string& label) override { return label_.set(label, protected_); }
    ReturnCode query_allocation(std::uint32_t* total, std::uint32_t* available, std::uint32_t* unit) override {
        return below_->query_allocation(total, available, unit);
    }

    ReturnCode make_dir(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_access_denied;
        Look look;
        if (ReturnCode rc = find(path, &look); rc != rc_ok) return rc;
        if (look.exists) return rc_access_denied;
        // This may replace a gone mark. The directory then counts as fresh, so what the medium
        // below holds under the same path stays hidden.
        changes_[key_of(path)] = Change{Change::Kind::directory, attribute_directory, nullptr};
        return rc_ok;
    }

    ReturnCode remove_dir(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_current_directory;
        Look look;
        if (ReturnCode rc = find(path, &look); rc != rc_ok) return rc;
        if (!look.exists) return rc_path_not_found;
        if (!look.info.directory) return rc_access_denied;
        std::vector<EntryInfo> inside;
        // Emptiness is judged on the merged view: a directory whose files below were all deleted
        // by the run can be removed, one that holds only a file the run wrote cannot.
        if (ReturnCode rc = list(path, &inside); rc != rc_ok) return rc;
        if (!inside.empty()) return rc_directory_not_empty;
        // A mark is stored even for a directory the run made itself. If \OLD exists below and is
        // removed, made and removed again, erasing the entry would bring the old \OLD back into
        // view.
        changes_[key_of(path)] = Change{};
        return rc_ok;
    }

    ReturnCode delete_file(const MediumPath& path) override {
        if (protected_) return rc_write_protected;
        if (path.empty()) return rc_access_denied;
        Look look;
        if (ReturnCode rc = find(path, &look); rc != rc_ok) return rc;
        if (!look.exists) return rc_file_not_found;
        if (look.info.directory) return rc_access_denied;
        changes_[key_of(path)] = Change{};
        return rc_ok;
    }

    ReturnCode stat(const MediumPath& path, EntryInfo* info) override {
        Look look;
        if (ReturnCode rc = find(path, &look); rc != rc_ok) return rc;
        if (!look.exists) return rc_file_not_found;
        *info = look.info;
        return rc_ok;
    }

    ReturnCode set_attributes(const MediumPath& path, std::uint8_t attributes) override {
        if (protected_) return rc_write_protected;
        Look look;
        if (ReturnCode rc = find(path, &look); rc != rc_ok) return rc;
        if (!look.exists) return rc_file_not_found;
        std::uint8_t kept = attributes & settable_attribute_bits;
        if (look.info.directory) kept = static_cast<std::uint8_t>((kept & ~attribute_archive) | attribute_directory);
        // An existing change is updated in place so that its kind and data survive; a new
        // attributes change here would lose the contents of a file the run wrote.
        if (look.change != nullptr) {
            look.change->attributes = kept;
        } else {
            changes_[key_of(path)] = Change{Change::Kind::attributes, kept, nullptr};
        }
        return rc_ok;
    }

    ReturnCode list(const MediumPath& directory, std::vector<EntryInfo>* entries) override {
        entries->clear();
        Look look;
        if (ReturnCode rc = find(directory, &look); rc != rc_ok) return rc;
        if (!look.exists || !look.info.directory) return rc_path_not_found;
        const std::string prefix = key_of(directory) + "\\";
        if (!look.fresh) {
            std::vector<EntryInfo> below;
            if (ReturnCode rc = below_->list(directory, &below); rc != rc_ok) return rc;
            for (EntryInfo& info : below) {
                // An entry with no change passes as it is, one with changed attributes gets the
                // new bits, and one that is gone, rewritten or replaced is left out; the loop over
                // changes_ adds what now stands there.
                auto change = changes_.find(prefix + info.name);
                if (change == changes_.end()) {
                    entries->push_back(std::move(info));
                } else if (change->second.kind == Change::Kind::attributes) {
                    info.attributes = change->second.attributes;
                    entries->push_back(std::move(info));
                }
            }
        }
        // What the run made here, after what was here before it.
        for (auto at = changes_.lower_bound(prefix); at != changes_.end() && at->first.compare(0, prefix.size(), prefix) == 0;
             ++at) {
            std::string name = at->first.substr(prefix.size());
            // The key range holds the whole subtree. Listing the root, prefix "\" also matches
            // "\ZAV\DLL", whose remainder "ZAV\DLL" still has a separator and so belongs to a
            // deeper directory.
            if (name.find('\\') != std::string::npos) continue;
            // Attribute changes were applied in the pass over the medium below; taking them here
            // would list the entry twice.
            if (at->second.kind == Change::Kind::file || at->second.kind == Change::Kind::directory)
                entries->push_back(info_of(name, at->second));
        }
        return rc_ok;
    }

    ReturnCode open_file(const MediumPath& path, OpenMode mode, std::unique_ptr<OpenFile>* file) override {
        file->reset();
        if (path.empty()) return rc_access_denied;
        if (mode != OpenMode::read && protected_) return rc_write_protected;
        Look look;
        if (ReturnCode rc = find(path, &look); rc != rc_ok) return rc;
        if (look.exists && look.info.directory) return rc_access_denied;
        if (mode == OpenMode::read) {
            if (!look.exists) return rc_file_not_found;
            if (look.change == nullptr || look.change->kind == Change::Kind::attributes)
                return below_->open_file(path, mode, file);
            *file = std::make_unique<OverlayFile>(look.change->data, false, &held_bytes_);
            return rc_ok;
        }
        // A write starts with a new FileData instead of clearing the old one, so readers already
        // open keep the contents they had. The change is recorded at once: the path lists with
        // size 0 before the first write.
        auto data = std::make_shared<FileData>();
        data->write_time = clock_now().seconds;
        std::uint8_t attributes = look.exists ? look.info.attributes : attribute_archive;
        changes_[key_of(path)] = Change{Change::Kind::file, attributes, data};
        *file = std::make_unique<OverlayFile>(data, true, &held_bytes_);
        return rc_ok;
    }

    // What the run changed is the overlay's own; only what is held of the
    // folder below may be stale.
    ReturnCode forget_cached() override { return below_->forget_cached(); }

    ReturnCode format(const std::string&) override { return rc_access_denied; }
    ReturnCode install_boot_code(const std::uint8_t*) override { return rc_access_denied; }
    ReturnCode read_boot_sector(std::uint8_t*) override { return rc_access_denied; }
    // A file written and then deleted still counts, since its gone mark stays in changes_.
    bool overlay_written() const override { return label_.set_in_run() || !changes_.empty(); }

    // Null when the path or a directory on the way was written, made or removed by the run, since
    // the medium below then does not hold what the run sees. Attribute changes do not matter here.
    Medium* below_for(const MediumPath& path) {
        for (std::size_t i = 1; i <= path.size(); ++i) {
            auto change = changes_.find(key_of(path, i));
            if (change != changes_.end() && change->second.kind != Change::Kind::attributes) return nullptr;
        }
        return below_.get();
    }

private:
    struct Look {
        bool exists = false;
        bool fresh = false;  // a directory made by the run: nothing below shows in it
        EntryInfo info;
        Change* change = nullptr;
    };

    static EntryInfo info_of(const std::string& name, const Change& change) {
        EntryInfo info;
        info.name = name;
        info.attributes = change.attributes;
        info.directory = change.kind == Change::Kind::directory;
        info.size = change.data ? static_cast<std::uint32_t>(change.data->bytes.size()) : 0;
        return info;
    }

    // The entry at path as the run sees it: rc_path_not_found when a
    // directory on the way is missing; exists false for a missing last one.
    ReturnCode find(const MediumPath& path, Look* look) {
        *look = Look{};
        if (path.empty()) {
            look->exists = true;
            look->info.attributes = attribute_directory;
            look->info.directory = true;
            return rc_ok;
        }
        bool fresh = false;  // below a directory the run made
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto change = changes_.find(key_of(path, i + 1));
            if (change == changes_.end()) {
                // Under a directory the run made, a component without a change of its own cannot
                // exist. With \A made by the run, \A\B\C fails at \A\B instead of being looked up
                // below.
                if (fresh) return rc_path_not_found;
                continue;
            }
            if (change->second.kind == Change::Kind::gone || change->second.kind == Change::Kind::file)
                return rc_path_not_found;
            if (change->second.kind == Change::Kind::directory) fresh = true;
        }
        auto change = changes_.find(key_of(path));
        if (change != changes_.end() && change->second.kind != Change::Kind::attributes) {
            if (change->second.kind == Change::Kind::gone) return rc_ok;
            look->exists = true;
            look->fresh = change->second.kind == Change::Kind::directory;
            look->info = info_of(path.back(), change->second);
            look->change = &change->second;
            return rc_ok;
        }
        if (fresh) return rc_ok;
        // A directory below that a changed entry on the way leaves in view;
        // the medium below answers 3 itself when it lacks one of them.
        ReturnCode rc = below_->stat(path, &look->info);
        if (rc == rc_file_not_found) return rc_ok;
        if (rc != rc_ok) return rc;
        look->exists = true;
        // Only an attributes change can be left here, laid over what the medium below reported.
        if (change != changes_.end()) {
            look->info.attributes = change->second.attributes;
            look->change = &change->second;
        }
        return rc_ok;
    }

    std::shared_ptr<Medium> below_;
    bool protected_;
    HeldLabel label_;
    std::map<std::string, Change> changes_;
    std::uint64_t held_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Medium> make_overlay_medium(std::shared_ptr<Medium> below, bool write_protected) {
    return std::make_unique<OverlayMedium>(std::move(below), write_protected);
}

}  // namespace zavhost
