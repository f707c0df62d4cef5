// The handle table: what each file handle of the process refers to. A
// duplicate shares the referred object with its original, as on the kernel.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/media/medium.h"

namespace zavhost {

inline constexpr std::size_t handle_limit = 64;

struct HandleObject {
    enum class Kind { console, null, file, drive, machine, text_input };
    Kind kind = Kind::null;
    bool readable = false;
    bool writable = false;
    // file: the open file, and its medium kept alive beside it
    std::shared_ptr<Medium> medium;
    std::unique_ptr<OpenFile> file;
    std::string name;  // file: its full ZAV path, for the run's closing words
    // drive (and file): which one, and (drive) whether others are locked out
    char drive = 0;
    bool exclusive = false;
    // text_input: bytes that a pipe feeds to a tool's standard input
    std::string text;
    std::size_t text_position = 0;

    ~HandleObject();
};
using HandleRef = std::shared_ptr<HandleObject>;

// Handles 0, 1 and 2 on the console; the rest closed.
void handles_start();
void handles_close_all();

HandleRef handle_get(FileHandle handle);
// The lowest free handle gets the object; 4 when the table is full.
ReturnCode handle_add(HandleRef object, FileHandle* handle);
// Puts the object at a given handle, dropping what was there.
ReturnCode handle_put(FileHandle handle, HandleRef object);
ReturnCode handle_close(FileHandle handle);

// Reading and writing through an object, for the handles and for the tools.
ReturnCode object_read(HandleObject& object, std::uint8_t* buffer, std::size_t size, std::size_t* actual);
ReturnCode object_write(HandleObject& object, const std::uint8_t* data, std::size_t size);

// Whether one of the handles that hold the drive open (*any_open) holds it
// exclusively.
bool drive_open_exclusive(char letter, bool* any_open);

HandleRef make_console_object();
HandleRef make_null_object();
HandleRef make_text_input(std::string text);

}  // namespace zavhost
