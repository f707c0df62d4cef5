/*
 * Builds the screen rows that tests expect and the machine contents they start from. The row
 * helpers share one frame: two blanks, a border, 73 cells and a border. The builders write beneath
 * the folder of the Machine passed in, with the running system under system/ and the source tree
 * under images/. standard_spec names those two folders as drives C and D but creates nothing, so
 * both sides must keep to the same paths.
 */
#include "test_machine.h"

#include <stdexcept>

#include "install/library_set.h"

namespace ptest {

namespace {

// The frame characters take several bytes each in UTF-8, so std::string(n, c), which repeats one
// byte, cannot build the edges.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string vertical = "\u2551";

void run_mtools(const std::vector<std::string>& argv) {
    std::string out;
    if (qtest::run_command(argv, &out, {{"MTOOLS_SKIP_CHECK", "1"}}) != 0)
        throw std::runtime_error(argv[0] + " failed: " + out);
}

}  // namespace

std::string box_top() { return "  \u2554" + repeat("\u2550", 73) + "\u2557"; }
std::string box_bottom() { return "  \u255A" + repeat("\u2550", 73) + "\u255D"; }
std::string framed_blank() { return "  " + vertical + std::string(73, ' ') + vertical; }

// Columns count from 0: blanks and border take 0 to 2, so first_column must be at least 3. With
// column 10 and a text of 3 bytes, lead is 7 and 63 blanks follow. Text reaching past the 73 cells
// wraps the unsigned subtraction, and the string constructor throws.
std::string framed_at(const std::string& text, int first_column) {
    std::size_t lead = static_cast<std::size_t>(first_column - 3);
    return "  " + vertical + std::string(lead, ' ') + text + std::string(73 - lead - text.size(), ' ') + vertical;
}

// An odd blank goes to the right: a text of 10 leaves 63, so 31 come before it and 32 after.
std::string framed_centred(const std::string& text) {
    return framed_at(text, 3 + static_cast<int>((73 - text.size()) / 2));
}

std::string copy_arrows() { return "\u2193\u2193  \u2193\u2193"; }

void make_system_drive(const qtest::Machine& m) {
    m.write_file("system/ZAV/FORMAT.COM", "format stand-in");
    m.write_file("system/ZAV/CMD.EXE", "interpreter stand-in");
    m.make_dir("system/TOOLS");
}

void make_full_system(const qtest::Machine& m, bool graphical, bool vts) {
    make_system_drive(m);
    const char* files[] = {"ZAVLDR", "ZAVLDR.MSG", "ZAVKRNL", "ZAV/SYSTEM/COUNTRY.SYS", "ZAV/CLOCK01.SYS",
                           "ZAV/KBD01.SYS", "ZAV/SCREEN01.SYS", "ZAV/CLOCK02.SYS", "ZAV/KBD02.SYS",
                           "ZAV/SCREEN02.SYS", "ZAV/VIOTBL.DCP", "ZAV/KEYBOARD.DCP"};
    for (const char* f : files) m.write_file(std::string("system/") + f, std::string("file ") + f);
    if (graphical) {
        const char* more[] = {"ZAV/CHKDSK.COM", "ZAV/SYSTEM/MRV001.MSG", "ZAV/GXSHELL.EXE", "ZAV/GXDD.SYS",
                              "TOOLS/QDL_USER.INI", "TOOLS/QDL_SYS.INI"};
        for (const char* f : more) m.write_file(std::string("system/") + f, std::string("file ") + f);
    }
    for (std::size_t i = 0; i < library_set_size; ++i) {
        LibraryGroup g = library_set[i].group;
        // A library in neither group is written whatever the flags are.
        if ((g == library_graphical && !graphical) || (g == library_vts && !vts)) continue;
        m.write_file(std::string("system/ZAV/DLL/") + library_set[i].name, "library");
    }
    m.write_file("system/CONFIG.SYS", "REM the running system\r\n");
}

void put_into_image(const qtest::Machine& m, const std::string& image, const std::string& name,
                    const std::string& bytes) {
    std::string host_file = m.path("put-" + name);
    m.write_file("put-" + name, bytes);
    // The image must already exist and be formatted. -o replaces a file of the same name where
    // mcopy would otherwise ask, and :: stands for the image given with -i.
    run_mtools({"mcopy", "-o", "-i", m.path(image), host_file, "::" + name});
}

void make_foreign_image(const qtest::Machine& m, const std::string& image, unsigned kib) {
    std::string bytes(kib * 1024u, '\0');
    // The signature ends the first 512-byte sector, so kib must be at least 1.
    bytes[510] = '\x55';
    bytes[511] = '\xAA';
    m.write_file(image, bytes);
}

bool have_mtools() { return qtest::have_program("mcopy"); }

void make_install_disks(const qtest::Machine& m, bool with_installer) {
    m.make_image("disk0.img", 1440, "DISK 0");
    if (with_installer) put_into_image(m, "disk0.img", "KELPWARD.COM", "installer stand-in");
    m.make_image("disk1.img", 1440, "DISK 1");
    put_into_image(m, "disk1.img", "KEYBOARD.DCP", "keyboard table");
    put_into_image(m, "disk1.img", "VTBL850.DCP", "screen table");
    put_into_image(m, "disk1.img", "CONFIG.SYS", "DEVINFO=SCR,VGA,A:\\ZAV\\VTBL850.DCP\r\n");
}

void make_source_tree(const qtest::Machine& m, bool with_installer) {
    if (with_installer) m.write_file("images/IMAGES/DISK_0/KELPWARD.COM", "installer stand-in");
    // Keeps DISK_0 present, though empty, when there is no installer.
    m.make_dir("images/IMAGES/DISK_0");
    m.write_file("images/IMAGES/DISK_1/KEYBOARD.DCP", "keyboard table");
    m.write_file("images/IMAGES/DISK_1/VTBL850.DCP", "screen table");
    m.write_file("images/IMAGES/DISK_1/CONFIG.SYS", "DEVINFO=SCR,VGA,A:\\ZAV\\VTBL850.DCP\r\n");
}

qtest::MachineSpec standard_spec(const std::string& a_medium, const std::string& b_medium) {
    qtest::MachineSpec spec;
    // write_machine leaves out an empty medium, so an empty drive names a file that no builder
    // here makes.
    spec.drives.push_back({'A', "yes", a_medium.empty() ? "nothing.img" : a_medium, "", "", ""});
    spec.drives.push_back({'B', "yes", b_medium.empty() ? "nothing.img" : b_medium, "", "", ""});
    spec.drives.push_back({'C', "no", "system/", "", "", "ZAVSYS"});
    spec.drives.push_back({'D', "no", "images/", "", "", "SOURCES"});
    return spec;
}

// A negative from starts at the first line. Only the prefix is compared, so "copy" also finds
// "copying"; pass the last index plus one to reach the next match.
int find_line(const std::vector<std::string>& lines, const std::string& prefix, int from) {
    for (int i = from < 0 ? 0 : from; i < static_cast<int>(lines.size()); ++i)
        if (lines[static_cast<std::size_t>(i)].rfind(prefix, 0) == 0) return i;
    return -1;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return find_line(lines, prefix) >= 0;
}

}  // namespace ptest
