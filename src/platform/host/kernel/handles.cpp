/*
 * Keeps a fixed table of shared objects that file handles index, and reads and writes through
 * those objects by their kind. Duplicated handles are table entries that point to one object, so
 * they share its text position and its open file. An open file is closed when its last reference
 * goes: handle_close does it explicitly to get the result, the destructor covers the other ways.
 * The table must be filled by handles_start before the standard handles mean anything.
 */
#include "platform/host/kernel/handles.h"

#include <algorithm>
#include <array>

#include "platform/host/console/console.h"
#include "platform/host/console/keyboard.h"

namespace zavhost {
namespace {
std::array<HandleRef, handle_limit> table;
}

// Catches files dropped by handle_put, handles_close_all or a failed handle_add; the result of the
// close is lost here.
HandleObject::~HandleObject() {
    if (file) file->close();
}

HandleRef make_console_object() {
    auto object = std::make_shared<HandleObject>();
    object->kind = HandleObject::Kind::console;
    object->readable = object->writable = true;
    return object;
}

HandleRef make_null_object() {
    auto object = std::make_shared<HandleObject>();
    object->kind = HandleObject::Kind::null;
    object->readable = object->writable = true;
    return object;
}

HandleRef make_text_input(std::string text) {
    auto object = std::make_shared<HandleObject>();
    object->kind = HandleObject::Kind::text_input;
    object->readable = true;
    object->text = std::move(text);
    return object;
}

// The three standard handles share one object, so closing one leaves the console open for the
// other two.
void handles_start() {
    handles_close_all();
    HandleRef console = make_console_object();
    table[stdin_handle] = console;
    table[stdout_handle] = console;
    table[stderr_handle] = console;
}

void handles_close_all() {
    for (HandleRef& entry : table) entry.reset();
}

HandleRef handle_get(FileHandle handle) { return handle < handle_limit ? table[handle] : nullptr; }

ReturnCode handle_add(HandleRef object, FileHandle* handle) {
    for (std::size_t i = 0; i < handle_limit; ++i) {
        if (!table[i]) {
            table[i] = std::move(object);
            *handle = static_cast<FileHandle>(i);
            return rc_ok;
        }
    }
    return rc_too_many_open_files;
}

// Unlike handle_close, this reports nothing about a file that the replaced entry held last.
ReturnCode handle_put(FileHandle handle, HandleRef object) {
    if (handle >= handle_limit) return rc_invalid_handle;
    table[handle] = std::move(object);
    return rc_ok;
}

ReturnCode handle_close(FileHandle handle) {
    if (handle >= handle_limit || !table[handle]) return rc_invalid_handle;
    // Moving the entry out empties the slot first, so a use count of 1 means that no duplicate and
    // no other holder is left.
    HandleRef object = std::move(table[handle]);
    // The last handle of an open file closes it, and says whether all of it
    // reached the medium.
    if (object.use_count() == 1 && object->file) {
        ReturnCode rc = object->file->close();
        object->file.reset();
        return rc;
    }
    return rc_ok;
}

ReturnCode object_read(HandleObject& object, std::uint8_t* buffer, std::size_t size, std::size_t* actual) {
    *actual = 0;
    // Drive and machine objects from open_device are not readable, so they stop here.
    if (!object.readable) return rc_access_denied;
    switch (object.kind) {
        case HandleObject::Kind::null:
            return rc_ok;
        case HandleObject::Kind::console:
            // One byte a key; keys without a character give none.
            while (size > 0 && *actual == 0) {
                KeyEvent key = keyboard::next_key();
                // Such keys are skipped and the wait goes on; a size of 0 returns without waiting
                // for a key.
                if (key.character != 0 && key.character != 0xE0) buffer[(*actual)++] = key.character;
            }
            return rc_ok;
        case HandleObject::Kind::text_input: {
            // Once the text is used up n is 0, which the reader sees as success with no bytes.
            std::size_t n = std::min(size, object.text.size() - object.text_position);
            std::copy_n(object.text.data() + object.text_position, n, buffer);
            object.text_position += n;
            *actual = n;
            return rc_ok;
        }
        case HandleObject::Kind::file:
            if (!object.file) return rc_invalid_handle;
            return object.file->read(buffer, size, actual);
        default:
            return rc_invalid_function;
    }
}

ReturnCode object_write(HandleObject& object, const std::uint8_t* data, std::size_t size) {
    if (!object.writable) return rc_access_denied;
    switch (object.kind) {
        case HandleObject::Kind::null:
            return rc_ok;
        case HandleObject::Kind::console:
            console::write(data, size);
            return rc_ok;
        case HandleObject::Kind::file:
            if (!object.file) return rc_invalid_handle;
            // Asked at each write, not only when the file was opened.
            if (object.medium && object.medium->write_protected()) return rc_write_protected;
            return object.file->write(data, size);
        default:
            return rc_invalid_function;
    }
}

// Scans the whole table, because several handles may hold one drive when none of them is
// exclusive.
bool drive_open_exclusive(char letter, bool* any_open) {
    bool exclusive = false;
    *any_open = false;
    for (const HandleRef& entry : table) {
        if (entry && entry->kind == HandleObject::Kind::drive && entry->drive == letter) {
            *any_open = true;
            exclusive = exclusive || entry->exclusive;
        }
    }
    return exclusive;
}

}  // namespace zavhost
