/*
 * Starts and stops the platform's host state inside the test process, and reads and writes whole
 * files through the platform calls. start() writes machine.ini, starts the host on it, clears the
 * faults and then sends standard output and error to the null device; start_text() does only the
 * first two steps. The file helpers work on platform handles, so they need a started machine.
 */
#include "host_machine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/host/services/fault.h"
#include "platform/host/kernel/machine.h"
#include "platform/zav.h"

namespace hosttest {

HostMachine::~HostMachine() { zavhost::stop_machine(); }

void HostMachine::start(const qtest::MachineSpec& spec) {
    write_machine(spec);
    std::string error;
    ASSERT_TRUE(zavhost::start_machine(path("machine.ini"), &error)) << error;
    ASSERT_TRUE(zavhost::fault_configure("", &error)) << error;
    FileHandle null_handle = 0;
    ASSERT_EQ(sys_open_file("NUL", open_write_only, &null_handle), rc_ok);
    FileHandle out = stdout_handle, err = stderr_handle;
    ASSERT_EQ(sys_duplicate_handle(null_handle, &out, false), rc_ok);
    ASSERT_EQ(sys_duplicate_handle(null_handle, &err, false), rc_ok);
    ASSERT_EQ(sys_close(null_handle), rc_ok);
}

void HostMachine::start_text(const std::string& ini) {
    write_machine_text(ini);
    std::string error;
    ASSERT_TRUE(zavhost::start_machine(path("machine.ini"), &error)) << error;
}

qtest::DriveSpec system_drive(const std::string& folder) {
    qtest::DriveSpec c = drive('C', folder);
    c.label = "ZAVSYS";
    return c;
}

qtest::DriveSpec drive(char letter, const std::string& medium, const std::string& media) {
    qtest::DriveSpec d;
    d.letter = letter;
    d.medium = medium;
    d.media = media;
    return d;
}

std::string read_zav_file(const char* path) {
    FileHandle h = 0;
    if (sys_open_file(path, open_read_only, &h) != rc_ok) return "(cannot open)";
    std::string text;
    char buffer[4096];
    std::uint16_t actual = 0;
    while (sys_read(h, buffer, sizeof buffer, &actual) == rc_ok && actual > 0) text.append(buffer, actual);
    sys_close(h);
    return text;
}

ReturnCode write_zav_file(const char* path, const std::string& bytes) {
    FileHandle h = 0;
    ReturnCode rc = sys_open_file(path, open_write_only | open_create | open_truncate, &h);
    if (rc != rc_ok) return rc;
    for (std::size_t done = 0; done < bytes.size() && rc == rc_ok;) {
        // The count of one write is 16 bits wide, so the bytes go in pieces of at most 32768:
        // 70000 bytes are written as 32768, 32768 and 4464.
        std::uint16_t piece = static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size() - done, 32 * 1024));
        std::uint16_t actual = 0;
        rc = sys_write(h, bytes.data() + done, piece, &actual);
        // A write that succeeds but takes nothing would keep the loop going for ever, so it counts
        // as a full disk.
        if (rc == rc_ok && actual == 0) rc = rc_disk_full;
        done += actual;
    }
    // Closed after a failed write too; the write's code then wins over that of the close.
    ReturnCode closed = sys_close(h);
    return rc != rc_ok ? rc : closed;
}

}  // namespace hosttest
