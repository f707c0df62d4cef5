// The kernel services of the platform interface on the host's drives and
// handles. Each runs in the one call frame (call_frame.h): missing pointers
// refused, a due fault taken, its work, its outcome traced last. Reading,
// writing and closing a handle are not traced. Duplicating a handle is the
// one service outside the frame: it has no fault word and no trace line.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host/services/clock.h"
#include "platform/host/media/drives.h"
#include "platform/host/kernel/handles.h"
#include "platform/host/kernel/call_frame.h"
#include "platform/host/services/signals.h"
#include "platform/host/services/outcome.h"
#include "platform/host/services/progress.h"
#include "platform/host/services/process_end.h"
#include "platform/host/console/console.h"
#include "platform/host/console/keyboard.h"
#include "platform/host/kernel/machine.h"
#include "platform/host/machine/machine_file.h"
#include "platform/host/media/path_names.h"
#include "platform/host/services/text.h"
#include "platform/zav.h"

using namespace zavhost;

namespace {

std::string hex_byte(unsigned value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// A failed step, kept for the words at the run's end: what it did, its code,
// the drive it concerns and the full path a 2 or 3 did not find.
void note_failed(outcome::Step step, const std::string& what, ReturnCode rc, const char* drive_of,
                 const char* missing = nullptr) {
    if (rc == rc_ok || preflight::active()) return;
    outcome::Failure failure;
    failure.what = what;
    failure.rc = rc;
    ZavPath path;
    if (drive_of != nullptr && normalise_path(drive_of, &path) == rc_ok) failure.drive = path.drive;
    if (missing != nullptr && normalise_path(missing, &path) == rc_ok) failure.path = zav_path_text(path);
    outcome::note_failure(step, failure);
}

// Turns a path into a drive, a path on it and that drive's medium. A bad name is refused before
// the medium is looked at. An empty path->path means the root directory, which callers must handle
// themselves.
ReturnCode named_medium(const char* text, ZavPath* path, std::shared_ptr<Medium>* medium) {
    keyboard::note_drive_operation();
    ReturnCode rc = normalise_path(text, path);
    if (rc != rc_ok) return rc;
    return usable_medium(path->drive, medium);
}

// The medium of an entry to be changed; the root directory itself is no such
// entry and answers at_root.
ReturnCode writable_entry(const char* text, ReturnCode at_root, ZavPath* path, std::shared_ptr<Medium>* medium) {
    // The first failure wins: a bad name or unusable medium, then write protection, then the root.
    // On a protected medium even the root answers rc_write_protected.
    ReturnCode rc = named_medium(text, path, medium);
    if (rc == rc_ok && (*medium)->write_protected()) rc = rc_write_protected;
    if (rc == rc_ok && path->path.empty()) rc = at_root;
    return rc;
}

// Lowest byte first, whatever the host's own byte order: 0x00000B40 is stored as 40 0B 00 00.
void put_u32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rounds up to whole allocation units: 1025 bytes in units of 512 give 3. The sum is made in 64
// bits so that a size near 4 GiB does not wrap. A unit of 0 gives 0 instead of a division by zero.
std::uint32_t units_for(std::uint32_t bytes, std::uint32_t unit) {
    return unit == 0 ? 0 : static_cast<std::uint32_t>((static_cast<std::uint64_t>(bytes) + unit - 1) / unit);
}

// Where a copy goes: a directory or a root receives the file under its own
// name; a file of that name is one to replace.
struct CopyTarget {
    ZavPath path;
    std::shared_ptr<Medium> medium;
    EntryInfo info;
    bool replacing = false;
};

ReturnCode find_copy_target(const char* target, const ZavPath& from, CopyTarget* to) {
    if (ReturnCode rc = named_medium(target, &to->path, &to->medium); rc != rc_ok) return rc;
    ReturnCode found = to->path.path.empty() ? rc_ok : to->medium->stat(to->path.path, &to->info);
    // A copy never makes a file of the target's own name: where a directory
    // was meant but is missing, that file would stand in its place.
    if (found == rc_file_not_found) return rc_path_not_found;
    if (to->path.path.empty() || (found == rc_ok && to->info.directory)) {
        to->path.path.push_back(from.path.back());
        found = to->medium->stat(to->path.path, &to->info);
    }
    if (found != rc_ok && found != rc_file_not_found) return found;
    to->replacing = found == rc_ok;
    return rc_ok;
}

// What must be refused before anything is touched, in this order; a copy
// that cannot fit is refused too, so that a file being replaced is not lost
// for nothing.
ReturnCode refuse_copy(Medium& in_medium, const ZavPath& from, const EntryInfo& in_info, const CopyTarget& to,
                       std::uint16_t mode) {
    if (to.replacing && to.info.directory) return rc_access_denied;
    if (to.medium->write_protected()) return rc_write_protected;
    if (to.replacing && (same_file(in_medium, from.path, *to.medium, to.path.path) ||
                         (&in_medium == to.medium.get() && from.path == to.path.path)))
        return rc_access_denied;
    if (to.replacing && (mode & copy_replace) == 0) return rc_access_denied;
    if (to.replacing && (to.info.attributes & attribute_read_only) != 0) return rc_access_denied;
    std::uint32_t total = 0, available = 0, unit = 0;
    if (to.medium->query_allocation(&total, &available, &unit) == rc_ok && unit != 0) {
        std::uint64_t room = static_cast<std::uint64_t>(available) + (to.replacing ? units_for(to.info.size, unit) : 0);
        if (units_for(in_info.size, unit) > room) return rc_disk_full;
    }
    return rc_ok;
}

// The bytes, from in to out. Those the source had when it was opened go
// from host file to image without passing through this process, where the
// host can; the rest in steps through one buffer, taken once for the run
// (its pages only as far as files fill them). Most system files go in one
// step of eight pieces.
ReturnCode move_bytes(OpenFile& in, OpenFile& out) {
    constexpr std::size_t piece = CopyPieces::piece_bytes;
    constexpr std::size_t chunk = 8 * piece;
    // The kernel's copies take no buffer of ours: long steps, few calls.
    constexpr std::size_t direct_step = 256 * piece;
    static const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[chunk]);
    CopyPieces pieces;
    ReturnCode rc = rc_ok;
    std::uint64_t copied = 0;
    for (bool direct = in.size() > 0; direct;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(direct_step, in.size() - copied));
        std::size_t allowed = pieces.writable(copied, want);
        std::size_t actual = 0;
        if (allowed > 0) rc = out.write_from(in, allowed, &actual);
        if (rc == rc_invalid_function) {
            rc = rc_ok;
            break;
        }
        copied += actual;
        // A faulted piece ends the direct way: the copy fails, or (a fault
        // of code 0) the piece is passed over as below.
        if (rc == rc_ok && actual == allowed && allowed < want) rc = pieces.faulted();
        direct = rc == rc_ok && actual == want && copied < in.size();
    }
    const bool whole = rc == rc_ok && in.size() > 0 && copied == in.size();
    while (rc == rc_ok && !whole) {
        std::size_t actual = 0;
        rc = in.read(buffer.get(), chunk, &actual);
        if (rc != rc_ok) break;
        for (std::size_t at = 0; at < actual && rc == rc_ok;) {
            std::size_t allowed = pieces.writable(copied, actual - at);
            if (allowed > 0) rc = out.write(buffer.get() + at, allowed);
            at += allowed;
            copied += allowed;
            if (rc != rc_ok || at == actual) break;
            rc = pieces.faulted();
            const std::size_t passed = std::min(piece, actual - at);
            at += passed;
            copied += passed;
            pieces.pass_over();
        }
        if (rc != rc_ok) break;
        // No file on a FAT volume is larger; a source that never ends is broken.
        if (copied > 0xFFFFFFFFull) return rc_read_fault;
        if (actual < chunk) break;
    }
    return rc;
}

// Streams source into target in three steps: find the target, refuse what
// must be refused, move the bytes. On any failure nothing of the new file
// stays (a file it was to replace stays, where the medium kept it whole).
ReturnCode copy_file(const char* source, const char* target, std::uint16_t mode) {
    // The rows that name the copy are on the screen while it runs.
    console::flush_paced();
    ZavPath from;
    std::shared_ptr<Medium> in_medium;
    if (ReturnCode rc = named_medium(source, &from, &in_medium); rc != rc_ok) return rc;
    if (from.path.empty()) return rc_access_denied;
    // The source is opened first, so that it is looked up once. One that
    // cannot be opened is looked at instead: its refusal then waits for the
    // checks below, in their order (a directory is refused at once).
    std::unique_ptr<OpenFile> in, out;
    EntryInfo in_info;
    ReturnCode opened = in_medium->open_file(from.path, OpenMode::read, &in);
    if (opened == rc_ok) {
        in_info.size = in->size();
    } else {
        in.reset();
        if (ReturnCode rc = in_medium->stat(from.path, &in_info); rc != rc_ok) return rc;
        if (in_info.directory) return rc_access_denied;
    }
    CopyTarget to;
    if (ReturnCode rc = find_copy_target(target, from, &to); rc != rc_ok) return rc;
    if (ReturnCode rc = refuse_copy(*in_medium, from, in_info, to, mode); rc != rc_ok) return rc;
    if (opened != rc_ok) return opened;
    if (ReturnCode rc = to.medium->open_file(to.path.path, OpenMode::write_whole, &out); rc != rc_ok) return rc;

    // A copy keeps its source's date, none later than SOURCE_DATE_EPOCH.
    ReturnCode rc = out->keep_write_time(clock_clamp(in->write_time()));
    // A failure gives back what the copy wrote; what it replaced stays where
    // the medium kept it whole, else the name goes too.
    bool kept = false;
    {
        // On a real drive the writing and the read-back at the close take
        // their time: row 23 says how far the copy is.
        std::string shown;
        for (const std::string& part : to.path.path) shown += "\\" + part;
        progress::Work work(to.path.drive, shown, in_info.size);
        if (rc == rc_ok) rc = move_bytes(*in, *out);
        if (rc == rc_ok) rc = out->close();
        if (rc != rc_ok) kept = out->abandon();
    }
    in->close();
    out.reset();
    if (rc != rc_ok && !kept) to.medium->delete_file(to.path.path);
    if (rc == rc_ok) outcome::note_written(to.path.drive, in_info.size);
    return rc;
}

ReturnCode open_file(const char* path, std::uint16_t mode, FileHandle* handle) {
    char letter = 0;
    DeviceKind device = device_kind(path, &letter);
    if (device == DeviceKind::null || device == DeviceKind::console) {
        HandleRef object = device == DeviceKind::null ? make_null_object() : make_console_object();
        return handle_add(object, handle);
    }
    std::uint16_t access = mode & 0x3;
    if (access == 3) return rc_invalid_parameter;
    ZavPath name;
    std::shared_ptr<Medium> medium;
    if (ReturnCode rc = named_medium(path, &name, &medium); rc != rc_ok) return rc;
    if (name.path.empty()) return rc_access_denied;

    auto object = std::make_shared<HandleObject>();
    object->kind = HandleObject::Kind::file;
    object->medium = medium;
    if (access == open_read_only) {
        if (ReturnCode rc = medium->open_file(name.path, OpenMode::read, &object->file); rc != rc_ok) return rc;
        object->readable = true;
    } else {
        if (medium->write_protected()) return rc_write_protected;
        EntryInfo info;
        ReturnCode found = medium->stat(name.path, &info);
        if (found != rc_ok && found != rc_file_not_found) return found;
        if (found == rc_ok) {
            if (info.directory || (info.attributes & attribute_read_only) != 0) return rc_access_denied;
            // Writing into an existing file in place is not offered.
            if ((mode & open_truncate) == 0) return rc_invalid_parameter;
        } else if ((mode & open_create) == 0 || (mode & open_existing_only) != 0) {
            return rc_file_not_found;
        }
        if (ReturnCode rc = medium->open_file(name.path, OpenMode::write_truncate, &object->file); rc != rc_ok)
            return rc;
        object->writable = true;
    }
    object->drive = name.drive;
    object->name = zav_path_text(name);
    return handle_add(object, handle);
}

ReturnCode open_device(const char* name, std::uint16_t mode, FileHandle* handle) {
    char letter = 0;
    switch (device_kind(name, &letter)) {
        case DeviceKind::machine: {
            auto object = std::make_shared<HandleObject>();
            object->kind = HandleObject::Kind::machine;
            return handle_add(object, handle);
        }
        case DeviceKind::drive: {
            preflight::drive_opened(letter);
            if (!drive_exists(letter)) return rc_invalid_drive;
            if (!drive_medium(letter)) return rc_not_ready;
            std::uint16_t share = mode & 0x70;
            bool exclusive = share != 0 && share != open_share_deny_none;
            bool any_open = false;
            bool locked = drive_open_exclusive(letter, &any_open);
            if (any_open && (locked || exclusive)) return rc_sharing_violation;
            auto object = std::make_shared<HandleObject>();
            object->kind = HandleObject::Kind::drive;
            object->drive = letter;
            object->exclusive = exclusive;
            // The drive the program opens whole is the one it builds on.
            outcome::note_target(letter);
            return handle_add(object, handle);
        }
        case DeviceKind::null:
            return handle_add(make_null_object(), handle);
        case DeviceKind::console:
            return handle_add(make_console_object(), handle);
        case DeviceKind::none:
            break;
    }
    return rc_file_not_found;
}

// The category and function pick the request first, then the handle's kind is checked, then the
// data buffer. A request sent to the wrong kind of handle therefore answers rc_invalid_function
// even when its buffer is missing.
ReturnCode device_control(FileHandle handle, std::uint16_t category, std::uint16_t function, void* data,
                          std::uint16_t size) {
    HandleRef object = handle_get(handle);
    if (!object) return rc_invalid_handle;
    auto* bytes = static_cast<std::uint8_t*>(data);
    if (category == device_category_disk && function == disk_request_removable) {
        if (object->kind != HandleObject::Kind::drive) return rc_invalid_function;
        if (bytes == nullptr || size < 1) return rc_invalid_parameter;
        // The answer is the reverse of the question: 0 for a removable drive, 1 for a fixed one.
        bytes[0] = drive_removable(object->drive) ? 0 : 1;
        return rc_ok;
    }
    if (category == device_category_machine && function == machine_request_firmware_info) {
        if (object->kind != HandleObject::Kind::machine) return rc_invalid_function;
        if (bytes == nullptr || size < firmware_packet_size) return rc_invalid_parameter;
        // Packet length, model and submodel of this invented machine, then the
        // firmware word.
        const std::uint16_t words[4] = {firmware_packet_size, 0x00F8, 0x0019,
                                        static_cast<std::uint16_t>(machine().advanced_firmware ? 1 : 0)};
        // Each word goes out low byte first, so 0x00F8 becomes F8 00 at bytes 2 and 3.
        for (int i = 0; i < 4; ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(words[i]);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        }
        return rc_ok;
    }
    return rc_invalid_function;
}

}  // namespace

// The work itself does nothing; the call is there to be counted, faulted and traced like the
// others.
ReturnCode sys_disable_error_popups() {
    return run_call({"popups"}, [] { return rc_ok; },
                    [](ReturnCode rc) { return rc == rc_ok ? std::string("popups off") : words_and_code("popups", rc); });
}

ReturnCode sys_query_version(std::uint8_t* major, std::uint8_t* minor) {
    return run_call(
        {"version", major != nullptr && minor != nullptr},
        [&] {
            *major = machine().version_major;
            *minor = machine().version_minor;
            return rc_ok;
        },
        [&](ReturnCode rc) {
            // The two bytes are read back only on success, because either pointer may be null when
            // the call was refused.
            return rc == rc_ok ? "version " + std::to_string(*major) + " " + std::to_string(*minor)
                               : words_and_code("version", rc);
        });
}

// Drives are numbered from 1, so C is returned as 3.
ReturnCode sys_query_boot_drive(std::uint16_t* drive) {
    return run_call(
        {"bootdrive", drive != nullptr},
        [&] {
            *drive = static_cast<std::uint16_t>(boot_drive() - 'A' + 1);
            return rc_ok;
        },
        [](ReturnCode rc) { return rc == rc_ok ? "bootdrive " + drive_text(boot_drive()) : words_and_code("bootdrive", rc); });
}

ReturnCode sys_query_current_drive(std::uint16_t* drive, std::uint32_t* map) {
    return run_call(
        {"curdrive", drive != nullptr},
        [&] {
            *drive = static_cast<std::uint16_t>(current_drive() - 'A' + 1);
            // The map is optional, so a null map is accepted and is not part of the pointer check
            // above.
            if (map != nullptr) *map = drive_map();
            return rc_ok;
        },
        [](ReturnCode rc) { return rc == rc_ok ? "curdrive " + drive_text(current_drive()) : words_and_code("curdrive", rc); });
}

ReturnCode sys_query_module_path(char* buffer, std::uint16_t size) {
    const std::string& path = machine().program;
    return run_call(
        {"modulepath", buffer != nullptr},
        [&] {
            // The ending zero needs room too: a path of 12 characters wants a size of 13. Nothing
            // is written to a buffer that is too small.
            if (path.size() + 1 > size) return rc_buffer_overflow;
            std::memcpy(buffer, path.c_str(), path.size() + 1);
            return rc_ok;
        },
        [&](ReturnCode rc) { return rc == rc_ok ? "modulepath " + path : words_and_code("modulepath", rc); });
}

ReturnCode sys_select_drive(std::uint16_t drive) {
    keyboard::note_drive_operation();
    // Number 3 gives C; 0 or 27 gives letter 0, which the work below refuses. The letter is found
    // outside the work because the trace needs it as well.
    char letter = drive >= 1 && drive <= 26 ? static_cast<char>('A' + drive - 1) : 0;
    return run_call(
        {"select"},
        [&] {
            if (letter == 0 || !drive_exists(letter)) return rc_invalid_drive;
            set_current_drive(letter);
            return rc_ok;
        },
        [&](ReturnCode rc) { return words_then_failure("select " + drive_text(letter), rc); });
}

ReturnCode sys_query_volume_label(std::uint16_t drive, VolumeLabelRecord* record) {
    char letter = drive_letter_of_number(drive);
    std::string label;
    ReturnCode result = run_call(
        {"label", record != nullptr},
        [&] {
            preflight::before_label(letter);
            // The medium's state decides the answer (no FAT volume: no label).
            std::shared_ptr<Medium> medium;
            ReturnCode rc = present_medium(letter, &medium);
            if (rc == rc_ok) rc = medium->query_label(&label);
            if (rc != rc_ok) return rc;
            if (label.size() > 11) label.resize(11);
            std::memset(record->bytes, 0, sizeof record->bytes);
            record->bytes[volume_label_text_offset - 1] = static_cast<std::uint8_t>(label.size());
            std::memcpy(record->bytes + volume_label_text_offset, label.data(), label.size());
            return rc_ok;
        },
        [&](ReturnCode rc) {
            return words_and_code("label " + drive_text(letter), rc) + (rc == rc_ok && !label.empty() ? " " + label : "");
        });
    // F12 works on the drive of the latest label query.
    keyboard::note_label_query(letter, result);
    if (result != rc_sector_not_found)
        note_failed(outcome::Step::label, std::string("reading the label of drive ") + letter, result, nullptr);
    return result;
}

ReturnCode sys_set_volume_label(std::uint16_t drive, const std::uint8_t* record, std::uint16_t size) {
    // The record here starts with its length byte, followed by the text. The frame asks for a size
    // of at least 1 because that first byte is read before anything else is known.
    keyboard::note_drive_operation();
    char letter = drive_letter_of_number(drive);
    return run_call(
        {"setlabel", record != nullptr && size >= 1, true},
        [&] {
            std::size_t length = record[0];
            // The length byte counts against the size as well: a label of 5 characters needs a
            // size of at least 6.
            if (length > 11 || length + 1 > size) return rc_invalid_parameter;
            std::shared_ptr<Medium> medium;
            if (ReturnCode rc = usable_medium(letter, &medium); rc != rc_ok) return rc;
            if (medium->write_protected()) return rc_write_protected;
            return medium->set_label(upper_ascii(std::string(reinterpret_cast<const char*>(record + 1), length)));
        },
        [&](ReturnCode rc) { return words_and_code("setlabel " + drive_text(letter), rc); });
}

ReturnCode sys_query_allocation(std::uint16_t drive, AllocationRecord* record) {
    keyboard::note_drive_operation();
    char letter = drive_letter_of_number(drive);
    std::uint32_t total = 0, available = 0, unit = 0;
    ReturnCode result = run_call(
        {"alloc", record != nullptr},
        [&] {
            std::shared_ptr<Medium> medium;
            ReturnCode rc = usable_medium(letter, &medium);
            if (rc == rc_ok) rc = medium->query_allocation(&total, &available, &unit);
            if (rc != rc_ok) {
                total = available = 0;
                return rc;
            }
            std::uint32_t sectors_per_unit = unit >= 512 ? unit / 512 : 1;
            std::memset(record->bytes, 0, sizeof record->bytes);
            put_u32(record->bytes + 4, sectors_per_unit);
            put_u32(record->bytes + allocation_total_offset, total);
            put_u32(record->bytes + allocation_available_offset, available);
            record->bytes[16] = 0x00;
            record->bytes[17] = 0x02;  // 512 bytes a sector
            return rc_ok;
        },
        [&](ReturnCode rc) {
            return words_and_code("alloc " + drive_text(letter), rc) + " " + std::to_string(total) + " " +
                   std::to_string(available);
        });
    if (result == rc_ok && total != available) keyboard::note_target_state(letter, keyboard::TargetState::holds_files);
    return result;
}

ReturnCode sys_make_dir(const char* path) {
    char letter = 0;
    ReturnCode result = run_call(
        {"mkdir", path != nullptr, true},
        [&] {
            ZavPath name;
            std::shared_ptr<Medium> medium;
            ReturnCode rc = writable_entry(path, rc_access_denied, &name, &medium);
            letter = name.drive;
            return rc == rc_ok ? medium->make_dir(name.path) : rc;
        },
        [&](ReturnCode rc) { return words_and_code("mkdir " + path_as_passed(path), rc); });
    if (result == rc_unrecognised_medium) keyboard::note_target_state(letter, keyboard::TargetState::no_volume);
    else if (letter == outcome::target())
        note_failed(outcome::Step::probe, "making the directory " + path_as_passed(path), result, path);
    return result;
}

ReturnCode sys_remove_dir(const char* path) {
    return run_call(
        {"rmdir", path != nullptr, true},
        [&] {
            ZavPath name;
            std::shared_ptr<Medium> medium;
            // The root answers rc_current_directory here, where making a directory or deleting a
            // file answers rc_access_denied.
            ReturnCode rc = writable_entry(path, rc_current_directory, &name, &medium);
            return rc == rc_ok ? medium->remove_dir(name.path) : rc;
        },
        [&](ReturnCode rc) { return words_and_code("rmdir " + path_as_passed(path), rc); });
}

ReturnCode sys_delete_file(const char* path) {
    return run_call(
        {"delete", path != nullptr, true},
        [&] {
            ZavPath name;
            std::shared_ptr<Medium> medium;
            EntryInfo info;
            ReturnCode rc = writable_entry(path, rc_access_denied, &name, &medium);
            if (rc == rc_ok) rc = medium->stat(name.path, &info);
            // A directory or a read-only file is refused here, before the medium is asked to
            // delete. A missing entry has already failed with the code from stat.
            if (rc == rc_ok && (info.directory || (info.attributes & attribute_read_only) != 0)) rc = rc_access_denied;
            return rc == rc_ok ? medium->delete_file(name.path) : rc;
        },
        [&](ReturnCode rc) { return words_and_code("delete " + path_as_passed(path), rc); });
}

ReturnCode sys_copy_file(const char* source, const char* target, std::uint16_t mode) {
    ReturnCode rc = run_call(
        {"copy", source != nullptr && target != nullptr, true},
        [&] { return preflight::active() ? preflight::copy(source, target, mode, copy_file) : copy_file(source, target, mode); },
        [&](ReturnCode rc) { return words_and_code("copy " + path_as_passed(source) + " " + path_as_passed(target), rc); });
    note_failed(outcome::Step::copy, "copying " + path_as_passed(source) + " to " + path_as_passed(target), rc, target,
                rc == rc_path_not_found ? target : source);
    return rc;
}

ReturnCode sys_query_file_attributes(const char* path, std::uint16_t* bits) {
    // Stays 0 on failure, so the trace shows 0x00 then. The caller's bits are written only on
    // success.
    std::uint16_t found = 0;
    return run_call(
        {"getattr", path != nullptr && bits != nullptr},
        [&] {
            ZavPath name;
            std::shared_ptr<Medium> medium;
            EntryInfo info;
            // Only reads, so write protection does not matter, and the root is passed on to stat
            // with an empty path.
            ReturnCode rc = named_medium(path, &name, &medium);
            if (rc == rc_ok) rc = medium->stat(name.path, &info);
            if (rc != rc_ok) return rc;
            found = info.attributes;
            *bits = found;
            return rc_ok;
        },
        [&](ReturnCode rc) { return words_and_code("getattr " + path_as_passed(path), rc) + " " + hex_byte(found); });
}

ReturnCode sys_set_file_attributes(const char* path, std::uint16_t bits) {
    return run_call(
        {"setattr", path != nullptr, true},
        [&] {
            ZavPath name;
            std::shared_ptr<Medium> medium;
            EntryInfo info;
            ReturnCode rc = writable_entry(path, rc_access_denied, &name, &medium);
            if (rc == rc_ok) rc = medium->stat(name.path, &info);
            if (rc != rc_ok) return rc;
            std::uint8_t kept = static_cast<std::uint8_t>(bits & settable_attribute_bits);
            // A directory keeps its directory bit whatever the caller passes, and does not take
            // the archive bit.
            if (info.directory) kept = static_cast<std::uint8_t>((kept & ~attribute_archive) | attribute_directory);
            // The trace below shows the bits as the caller passed them, not the kept ones.
            return medium->set_attributes(name.path, kept);
        },
        [&](ReturnCode rc) { return words_and_code("setattr " + path_as_passed(path) + " " + hex_byte(bits), rc); });
}

ReturnCode sys_open_device(const char* name, std::uint16_t open_mode, FileHandle* handle) {
    keyboard::note_drive_operation();
    ReturnCode rc = run_call(
        {"device", name != nullptr && handle != nullptr}, [&] { return open_device(name, open_mode, handle); },
        [&](ReturnCode rc) { return words_and_code("device " + path_as_passed(name), rc); });
    note_failed(outcome::Step::open_drive, "opening the drive " + path_as_passed(name), rc, nullptr);
    return rc;
}

ReturnCode sys_device_control(FileHandle handle, std::uint16_t category, std::uint16_t function, void* data,
                              std::uint16_t data_size) {
    // The frame checks no pointer, because device_control checks the data buffer itself for the
    // requests that need one.
    return run_call(
        {"ioctl"}, [&] { return device_control(handle, category, function, data, data_size); },
        [&](ReturnCode rc) { return words_and_code("ioctl " + hex_byte(category) + " " + hex_byte(function), rc); });
}

ReturnCode sys_open_file(const char* path, std::uint16_t open_mode, FileHandle* handle) {
    ReturnCode rc = run_call(
        {"open", path != nullptr && handle != nullptr, true},
        [&] {
            ReturnCode rc = open_file(path, open_mode, handle);
            return preflight::active() ? preflight::open_outcome(path, open_mode, rc, handle) : rc;
        },
        [&](ReturnCode rc) {
            std::uint16_t access = open_mode & 0x3;
            const char* mode_text = access == open_read_only ? "r" : access == open_write_only ? "w" : "rw";
            return words_and_code("open " + path_as_passed(path) + " " + mode_text, rc);
        });
    bool reading = (open_mode & 0x3) == open_read_only;
    note_failed(outcome::Step::copy, (reading ? "reading " : "writing ") + path_as_passed(path), rc,
                reading ? nullptr : path, path);
    return rc;
}

namespace {
// Reading, writing and closing a handle are counted for faults, not traced.
std::string untraced(ReturnCode) { return ""; }
}  // namespace

ReturnCode sys_read(FileHandle handle, void* buffer, std::uint16_t size, std::uint16_t* actual) {
    // Cleared before the frame runs, so a call that is refused or faulted reports no bytes. A null
    // buffer is accepted when the size is 0.
    if (actual != nullptr) *actual = 0;
    return run_call(
        {"read", actual != nullptr && (buffer != nullptr || size == 0)},
        [&] {
            // This reference keeps the object alive until the read returns.
            HandleRef object = handle_get(handle);
            if (!object) return rc_invalid_handle;
            std::size_t done = 0;
            ReturnCode rc = object_read(*object, static_cast<std::uint8_t*>(buffer), size, &done);
            *actual = static_cast<std::uint16_t>(done);
            return rc;
        },
        untraced);
}

ReturnCode sys_write(FileHandle handle, const void* buffer, std::uint16_t size, std::uint16_t* actual) {
    if (actual != nullptr) *actual = 0;
    // What the failure would name, taken before the write (which holds no
    // reference of ours).
    std::string written;
    if (HandleRef object = handle_get(handle); object && object->kind == HandleObject::Kind::file) written = object->name;
    ReturnCode rc = run_call(
        {"write", actual != nullptr && (buffer != nullptr || size == 0), true},
        [&] {
            HandleRef object = handle_get(handle);
            if (!object) return rc_invalid_handle;
            ReturnCode rc = object_write(*object, static_cast<const std::uint8_t*>(buffer), size);
            if (rc == rc_ok) *actual = size;
            return rc;
        },
        untraced);
    if (!written.empty()) note_failed(outcome::Step::copy, "writing " + written, rc, written.c_str());
    return rc;
}

// Does not pass through run_call, so duplicating is neither counted nor faulted. With new_handle
// the lowest free handle is returned in *duplicate; without it *duplicate is an input that names
// the handle to replace. Duplicating a handle onto itself keeps its object, since the local
// reference holds it during the change.
ReturnCode sys_duplicate_handle(FileHandle handle, FileHandle* duplicate, bool new_handle) {
    if (duplicate == nullptr) return rc_invalid_parameter;
    HandleRef object = handle_get(handle);
    if (!object) return rc_invalid_handle;
    if (new_handle) return handle_add(object, duplicate);
    return handle_put(*duplicate, object);
}

ReturnCode sys_close(FileHandle handle) {
    // A written file's last handle closes it: then it is written whole. The
    // handle's object is let go of before the close, which closes the file
    // only when the table holds its last reference.
    bool written = false, last = false;
    std::uint64_t size = 0;
    char drive = 0;
    std::string name;
    if (HandleRef closed = handle_get(handle); closed && closed->writable && closed->file) {
        written = true;
        last = closed.use_count() == 2;
        size = closed->file->size();
        drive = closed->drive;
        name = closed->name;
    }
    ReturnCode rc = run_call({"close", true, true}, [&] { return handle_close(handle); }, untraced);
    if (written && last && rc == rc_ok) outcome::note_written(drive, size);
    if (written) note_failed(outcome::Step::copy, "writing " + name, rc, name.c_str());
    return rc;
}

void sys_exit(std::uint16_t result_code) { host_exit(result_code); }
