/*
 * Moves text between callers and platform files through one 512-byte buffer per stream,
 * translating line ends on the way. text_open fixes the direction for the stream's life: reading
 * goes through next_char, peek_byte and refill, writing through put_byte and flush. The first
 * failure stays in status and stops later transfers. Written bytes can wait in the buffer until
 * text_close, so success from text_write does not yet prove that they reached the file.
 */
#include "runtime/text_stream.h"

#include <cstring>

namespace {

inline constexpr char end_of_file_mark = 0x1A;
inline constexpr std::size_t stream_buffer_size = 512;

}  // namespace

struct TextStream {
    FileHandle handle = 0;
    bool writing = false;
    bool at_end = false;         // end of the file or its 0x1A mark reached
    ReturnCode status = rc_ok;   // the first failure; later transfers are refused
    std::size_t next = 0;        // reading: next byte to hand out
    // Reading: the end of what the last refill brought. Writing: the count of bytes not yet
    // flushed.
    std::size_t fill = 0;        // bytes held in the buffer
    char bytes[stream_buffer_size];
    TextStream* next_open = nullptr;
};

namespace {

// Every open stream, so that the process end can still reach and close them.
TextStream* open_streams = nullptr;

void unlink_stream(TextStream* stream) {
    // Walks the links rather than the streams, so taking out the head and taking out a later entry
    // are the same assignment.
    for (TextStream** link = &open_streams; *link != nullptr; link = &(*link)->next_open) {
        if (*link == stream) {
            *link = stream->next_open;
            return;
        }
    }
}

bool refill(TextStream* stream) {
    if (stream->at_end) return false;
    std::uint16_t actual = 0;
    ReturnCode rc = sys_read(stream->handle, stream->bytes, sizeof stream->bytes, &actual);
    if (rc != rc_ok) {
        stream->status = rc;
        stream->at_end = true;
        return false;
    }
    // A read that succeeds with no bytes is the end of the file; status stays rc_ok, which tells
    // it from a read error.
    if (actual == 0 || actual > sizeof stream->bytes) {
        stream->at_end = true;
        return false;
    }
    stream->next = 0;
    stream->fill = actual;
    return true;
}

// The next raw byte, or -1 at the end.
int peek_byte(TextStream* stream) {
    if (stream->at_end) return -1;
    // next and fill are both 0 in a fresh stream, so the first peek reads the first block.
    if (stream->next == stream->fill && !refill(stream)) return -1;
    return static_cast<unsigned char>(stream->bytes[stream->next]);
}

// The next character in text mode: CR LF as one line end, 0x1A as the end.
int next_char(TextStream* stream) {
    int c = peek_byte(stream);
    if (c < 0) return -1;
    if (c == end_of_file_mark) {
        stream->at_end = true;
        return -1;
    }
    ++stream->next;
    // c is already taken out, so this peek may refill the buffer when the CR was the last byte of
    // a block and its LF opens the next. A CR without an LF is handed out as it is.
    if (c == '\r' && peek_byte(stream) == '\n') {
        ++stream->next;
        return '\n';
    }
    return c;
}

bool flush(TextStream* stream) {
    std::size_t done = 0;
    while (stream->status == rc_ok && done < stream->fill) {
        std::uint16_t actual = 0;
        std::size_t left = stream->fill - done;
        ReturnCode rc = sys_write(stream->handle, stream->bytes + done, static_cast<std::uint16_t>(left), &actual);
        if (rc != rc_ok)
            stream->status = rc;
        else if (actual == 0 || actual > left)
            stream->status = rc_disk_full;  // a volume that takes nothing more
        else
            done += actual;
    }
    // Emptied after a failure too: bytes that could not be written are dropped, not tried again.
    stream->fill = 0;
    return stream->status == rc_ok;
}

bool put_byte(TextStream* stream, char c) {
    if (stream->fill == sizeof stream->bytes && !flush(stream)) return false;
    stream->bytes[stream->fill++] = c;
    return true;
}

}  // namespace

TextStream* text_open(const char* path, const char* mode, ReturnCode* rc) {
    bool writing;
    if (std::strcmp(mode, "rt") == 0)
        writing = false;
    else if (std::strcmp(mode, "wt") == 0)
        writing = true;
    else {
        if (rc != nullptr) *rc = rc_invalid_parameter;
        return nullptr;
    }
    std::uint16_t open_mode = writing ? open_write_only | open_create | open_truncate | open_share_deny_none
                                      : open_read_only | open_existing_only | open_share_deny_none;
    FileHandle handle = 0;
    ReturnCode opened = sys_open_file(path, open_mode, &handle);
    if (rc != nullptr) *rc = opened;
    if (opened != rc_ok) return nullptr;

    TextStream* stream = new TextStream;
    stream->handle = handle;
    stream->writing = writing;
    stream->next_open = open_streams;
    open_streams = stream;
    return stream;
}

bool text_read_line(TextStream* stream, char* buffer, std::size_t limit) {
    if (stream == nullptr || stream->writing || limit < 2) return false;
    std::size_t used = 0;
    // One byte stays free for the terminator: with limit 5, "ABCDEF" and its line end come back as
    // "ABCD", then as "EF" with the line end.
    while (used + 1 < limit) {
        int c = next_char(stream);
        if (c < 0) break;
        buffer[used++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[used] = '\0';
    // A read error ends the file there, whatever came before it.
    return used > 0 && stream->status == rc_ok;
}

bool text_write(TextStream* stream, const char* text, ReturnCode* rc) {
    if (stream == nullptr || !stream->writing) {
        if (rc != nullptr) *rc = rc_invalid_handle;
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        // put_byte fails when a flush failed, so after either break status holds the code to
        // report.
        if (*p == '\n' && !put_byte(stream, '\r')) break;
        if (!put_byte(stream, *p)) break;
    }
    if (rc != nullptr) *rc = stream->status;
    return stream->status == rc_ok;
}

ReturnCode text_status(const TextStream* stream) { return stream == nullptr ? rc_invalid_handle : stream->status; }

bool text_close(TextStream* stream, ReturnCode* rc) {
    if (stream == nullptr) {
        if (rc != nullptr) *rc = rc_invalid_handle;
        return false;
    }
    if (stream->writing) flush(stream);
    ReturnCode closed = sys_close(stream->handle);
    // The handle is closed even when the flush failed; the earlier write failure then takes
    // precedence over the code of the close.
    ReturnCode result = stream->writing && stream->status != rc_ok ? stream->status : closed;
    unlink_stream(stream);
    delete stream;
    if (rc != nullptr) *rc = result;
    return result == rc_ok;
}

// text_close unlinks the head whatever its result, so the loop ends even when closing fails.
void text_close_all() {
    while (open_streams != nullptr) text_close(open_streams);
}
