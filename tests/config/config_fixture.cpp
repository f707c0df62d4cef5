/*
 * Sets up the fake machine for a configuration test, runs either the whole generator or a single
 * writer on it, and gathers what is left behind into an Outcome. SetUp has to come before the use_
 * and put_ calls, since it resets both the platform and the record that they change. A stop
 * arrives as a FakeExit, which generate and run_writer turn into an exit code; a normal return
 * carries none. Both end in collect, which reads CONFIG.SYS from the drive that use_target set.
 */
#include "config_fixture.h"

#include <ostream>

#include "config/config_statements.h"
#include "config_machine.h"
#include "runtime/format.h"
#include "runtime/text_stream.h"

namespace cfgtest {

const std::vector<std::string> boot_drive_files = {
    "\\ZAV\\HPFS.IFS",    "\\ZAV\\DLL\\UHPFS.DLL", "\\ZAV\\DISK01.ADD", "\\ZAV\\DLL\\BVHYRK.DLL",
    "\\ZAV\\YRKRING0.SYS", "\\ZAV\\YRK.RC",         "\\ZAV\\POINTDD.SYS", "\\ZAV\\MOUSE.SYS",
    "\\ZAV\\PCLOGIC.SYS", "\\ZAV\\VISION.SYS",     "\\ZAV\\COM.SYS",
};

// Puts a CR before each LF without looking at what precedes it, so the text passed in must not
// hold CR LF already.
std::string dos(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void PrintTo(const Copy& copy, std::ostream* os) { *os << '{' << copy.source << " -> " << copy.target << '}'; }

void ConfigTest::SetUp() {
    prepare_config_machine();
    run.target_removable = 1;
    fake::state().drives['B'] = fake::DriveState{true, true, false, "", 2880, 2880};
    for (const std::string& f : boot_drive_files) fake::put_file("C:" + f, "contents of " + f);
    use_target('A');
}

void ConfigTest::TearDown() {
    text_close_all();
    config_stream = nullptr;
}

void ConfigTest::use_type(SystemType type) {
    run.type_gx = type == SystemType::gx || type == SystemType::gx_and_vts;
    run.type_vts = type == SystemType::vts || type == SystemType::gx_and_vts;
}

// Only the drive letter of each path changes; the folders stay as the record has them. The letter
// must be a capital: 'B' - 'A' + 1 gives drive number 2.
void ConfigTest::use_target(char letter) {
    run.target_root[0] = letter;
    run.target_system_dir[0] = letter;
    run.target_library_dir[0] = letter;
    run.target_drive_number = static_cast<std::uint16_t>(letter - 'A' + 1);
    fake::make_dir(run.target_library_dir);
}

void ConfigTest::put_running_config(std::string_view bytes) { fake::put_file("C:\\CONFIG.SYS", std::string(bytes)); }

void ConfigTest::put_install_config(std::string_view bytes) {
    fake::put_file("C:\\QDLSTAGE\\CONFIG.SYS", std::string(bytes));
}

Outcome ConfigTest::collect(std::optional<std::uint16_t> exit_code) {
    // A stop has closed every stream with the process; a writer that
    // returned leaves the stream that the test opened.
    if (config_stream != nullptr && !exit_code) text_close(config_stream);
    config_stream = nullptr;
    Outcome outcome;
    outcome.exit_code = exit_code;
    std::string path = std::string(1, run.target_root[0]) + ":\\CONFIG.SYS";
    outcome.written = fake::file(path);
    outcome.copy_records = fake::state().copies;
    for (const fake::CopyRecord& c : fake::state().copies) outcome.copies.push_back({c.source, c.target});
    return outcome;
}

Outcome ConfigTest::generate() {
    try {
        write_generated_config();
    } catch (const fake::FakeExit& e) {
        return collect(e.code);
    }
    // Checked before collect, which would close a stream left open and clear the pointer.
    EXPECT_EQ(config_stream, nullptr) << "the generator leaves its stream open";
    return collect(std::nullopt);
}

Outcome ConfigTest::run_writer(void (*writer)()) {
    std::string path = std::string(1, run.target_root[0]) + ":\\CONFIG.SYS";
    config_stream = text_open(path.c_str(), "wt");
    EXPECT_NE(config_stream, nullptr);
    try {
        writer();
    } catch (const fake::FakeExit& e) {
        return collect(e.code);
    }
    return collect(std::nullopt);
}

}  // namespace cfgtest
