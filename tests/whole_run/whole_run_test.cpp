// Whole runs of the real quarndel binary on the demo machine: every system
// type, with and without SOURCE=, onto the diskette in A: and the fixed disk
// E:, judged by the screen, the trace, the target volume and the running
// system, which must come out of every run as it went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo/generator/demo_machine.h"
#include "install/library_set.h"
#include "support/machine_fixture.h"
#include "support/media_view.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using zavdemo::Firmware;
using zavdemo::HardDisk;
using zavdemo::RunningConfig;

enum class Type { basic, gx, vts, gx_vts };

struct RunCase {
    const char* name;
    Type type;
    bool source;  // SOURCE=D:\INSTALL, else the installation diskettes
    char target;  // 'A' the diskette drive, 'E' the fixed disk
    Firmware firmware;
    RunningConfig config;
    HardDisk hard_disk;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

bool graphical(Type t) { return t != Type::basic; }
bool vts(Type t) { return t == Type::vts || t == Type::gx_vts; }

zavdemo::DemoOptions demo_options(const RunCase& c) {
    zavdemo::DemoOptions o;
    o.firmware = c.firmware;
    o.config = c.config;
    o.hard_disk = c.hard_disk;
    return o;
}

std::vector<std::string> arguments(const RunCase& c) {
    std::vector<std::string> args;
    if (c.type == Type::gx || c.type == Type::gx_vts) args.push_back("TYPE=GX");
    if (c.type == Type::vts || c.type == Type::gx_vts) args.push_back("TYPE=VTS");
    if (c.source) args.push_back("SOURCE=D:\\INSTALL");
    if (c.target != 'A') args.push_back(std::string("TARGET=") + c.target);
    return args;
}

// The keys a person would press: each installation diskette put in A: and
// confirmed, then the target diskette, or F at the fixed disk's warning,
// which comes before any format of a fixed disk: one that cannot be read may
// still hold data.
std::string script_for(const RunCase& c) {
    std::string s;
    if (!c.source) {
        s += "insert A: disk0.img\nkey enter\n";
        if (c.type == Type::basic) s += "insert A: disk1.img\nkey enter\n";
    }
    if (c.target == 'A') {
        if (!c.source) s += "insert A: target.img\n";
        s += "key enter\n";
    } else if (c.hard_disk != HardDisk::empty) {
        s += "key f\n";
    }
    return s;
}

std::size_t keys_in(const std::string& script) {
    std::size_t n = 0;
    for (const auto& line : qtest::split_lines(script))
        if (line.rfind("key ", 0) == 0) ++n;
    return n;
}

bool library_wanted(LibraryGroup group, Type type, bool removable) {
    switch (group) {
        case library_common: return true;
        case library_video_removable: return type == Type::basic && removable;
        case library_video_fixed: return type == Type::basic && !removable;
        case library_graphical: return graphical(type);
        case library_vts: return vts(type);
    }
    return false;
}

// Every copy of the run in order, as the trace writes it.
std::vector<std::string> expected_copies(const RunCase& c) {
    const std::string t(1, c.target);
    const std::string root = t + ":\\", sys = t + ":\\ZAV", lib = t + ":\\ZAV\\DLL";
    const bool removable = c.target == 'A';
    std::vector<std::string> v;
    auto copy = [&](const std::string& from, const std::string& to) { v.push_back("copy " + from + " " + to + " 0"); };

    if (!c.source) {
        copy("A:\\KELPWARD.COM", "C:\\TOOLS");
        if (c.type == Type::basic)
            for (const char* f : {"KEYBOARD.DCP", "VTBL850.DCP", "CONFIG.SYS"}) copy(std::string("A:\\") + f, "C:\\TOOLS");
    }
    if (graphical(c.type)) {
        copy("C:\\TOOLS\\QDL_USER.INI", sys);
        copy("C:\\TOOLS\\QDL_SYS.INI", sys);
        copy("C:\\ZAV\\KEYBOARD.DCP", sys);
        copy("C:\\ZAV\\VIOTBL.DCP", sys);
    } else {
        const std::string from = c.source ? "D:\\INSTALL\\DISK_1\\" : "C:\\TOOLS\\";
        copy(from + "KEYBOARD.DCP", sys);
        copy(from + "VTBL850.DCP", sys);
        // The fixed target's display statement names the boot drive's table.
        if (!removable) copy("C:\\ZAV\\VIOTBL.DCP", sys);
    }
    for (const char* f : {"\\ZAVLDR", "\\ZAVLDR.MSG", "\\ZAVKRNL", "\\ZAV\\SYSTEM\\COUNTRY.SYS"}) copy(f, root);
    copy("\\ZAV\\CMD.EXE", sys);
    if (graphical(c.type))
        for (const char* f : {"\\ZAV\\CHKDSK.COM", "\\ZAV\\SYSTEM\\MRV001.MSG", "\\ZAV\\GXSHELL.EXE", "\\ZAV\\GXDD.SYS"})
            copy(f, sys);

    // The running configuration's statements, in their order.
    copy("\\ZAV\\HPFS.IFS", sys);
    if (graphical(c.type)) copy("\\ZAV\\DLL\\UHPFS.DLL", lib);
    for (const char* f : {"\\ZAV\\FLOPPY01.ADD", "\\ZAV\\DISK01.ADD", "\\ZAV\\CDROM02.ADD"}) copy(f, sys);
    if (graphical(c.type)) {
        if (c.config == RunningConfig::serial_mouse) {
            copy("\\ZAV\\PCLOGIC.SYS", sys);
        } else {
            copy("\\ZAV\\POINTDD.SYS", sys);
            copy("\\ZAV\\MOUSE.SYS", sys);
        }
        copy("\\ZAV\\DLL\\BVHYRK.DLL", lib);
        copy("\\ZAV\\DLL\\BVHVGA.DLL", lib);
        copy("\\ZAV\\YRKRING0.SYS", sys);
        copy("\\ZAV\\YRK.RC", sys);
        if (c.config == RunningConfig::serial_mouse) copy("\\ZAV\\COM.SYS", sys);
    }

    if (c.firmware == Firmware::advanced) {
        for (const char* f : {"\\ZAV\\KRELM.SYS", "\\ZAV\\FWBUS01.BIN", "\\ZAV\\FWDSK01.BIN", "\\ZAV\\FWVID01.BIN",
                              "\\ZAV\\CLOCK02.SYS", "\\ZAV\\KBD02.SYS", "\\ZAV\\SCREEN02.SYS"})
            copy(f, sys);
    } else {
        for (const char* f : {"\\ZAV\\CLOCK01.SYS", "\\ZAV\\KBD01.SYS", "\\ZAV\\SCREEN01.SYS"}) copy(f, sys);
    }
    for (std::size_t i = 0; i < library_set_size; ++i)
        if (library_wanted(library_set[i].group, c.type, removable))
            copy(std::string("\\ZAV\\DLL\\") + library_set[i].name, lib);
    return v;
}

// The target's CONFIG.SYS, written out from the generation rules for the
// demo's running and installation configurations.
std::string expected_config(const RunCase& c) {
    const bool removable = c.target == 'A';
    std::string s =
        "PAUSEONERROR=NO\n"
        "LIBPATH=.;\\ZAV\\DLL;\n"
        "SET PATH=\\ZAV\n"
        "SET DPATH=\\ZAV\n"
        "\n";
    if (c.type == Type::basic) {
        s += "PROTSHELL=\\ZAV\\CMD.EXE\n"
             "MEMMAN=NOSWAP,PROTECT\n";
    } else {
        s += "PROTSHELL=\\ZAV\\GXSHELL.EXE\n";
        if (vts(c.type))
            s += "SET RUNVANTREL=\\ZAV\\GXSHELL.EXE\n"
                 "SET AUTOSTART=PROGRAMS,TASKLIST,FOLDERS\n";
        else
            s += "SET RUNVANTREL=\\ZAV\\CMD.EXE\n";
        s += "SET ZAV_SHELL=\\ZAV\\CMD.EXE\n"
             "SET USER_INI=\\ZAV\\QDL_USER.INI\n"
             "SET SYSTEM_INI=\\ZAV\\QDL_SYS.INI\n"
             "DEVICE=\\ZAV\\GXDD.SYS\n"
             "MEMMAN=SWAP,PROTECT\n";
        s += std::string("SWAPPATH=") + c.target + ":\\ 512\n";
    }
    s += "SET PROMPT=[$p]\n"
         "IOPL=YES\n"
         "\n"
         "IFS=\\ZAV\\HPFS.IFS /CACHE:64\n"
         "BASEDEV=FLOPPY01.ADD\n"
         "BASEDEV=DISK01.ADD\n"
         "BASEDEV=CDROM02.ADD\n";
    if (c.type == Type::basic) {
        s += removable ? "DEVINFO=SCR,EGA,\\ZAV\\VTBL850.DCP\n" : "DEVINFO=SCR,EGA,\\ZAV\\VIOTBL.DCP\n";
        s += "DEVINFO=KBD,US,\\ZAV\\KEYBOARD.DCP\n"
             "COUNTRY=001,\\COUNTRY.SYS\n"
             "CODEPAGE=437,850\n";
    } else {
        if (c.config == RunningConfig::serial_mouse)
            s += "\n"
                 "DEVICE=\\ZAV\\PCLOGIC.SYS SERIAL=COM1\n";
        else
            s += "\n"
                 "\n"
                 "DEVICE=\\ZAV\\POINTDD.SYS\n"
                 "\n"
                 "DEVICE=\\ZAV\\MOUSE.SYS TYPE=PS2\n";
        s += "DEVINFO=SCR,VGA,\\ZAV\\VIOTBL.DCP\n"
             "SET VIDEO_DEVICES=VIO_YRK\n"
             "\n"
             "SET VIO_YRK=DEVICE(BVHYRK,BVHVGA)\n"
             "\n"
             "DEVICE=\\ZAV\\YRKRING0.SYS\n"
             "DEVINFO=KBD,UK,\\ZAV\\KEYBOARD.DCP\n"
             "COUNTRY=044,\\COUNTRY.SYS\n"
             "CODEPAGE=850,437\n";
        if (c.config == RunningConfig::serial_mouse) s += "DEVICE=\\ZAV\\COM.SYS\n";
    }
    s += "SET KEYS=ON\n";
    std::string crlf;
    for (char ch : s) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    return crlf;
}

// Parts of a trace "copy SOURCE TARGET RC" line.
struct CopyLine {
    std::string source, target;
};
CopyLine parse_copy(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    CopyLine c;
    in >> word >> c.source >> c.target;
    return c;
}

std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a copied file lands on the target, from the medium's root ("ZAV\\CMD.EXE").
std::string landing_path(const CopyLine& c) {
    std::string dir = c.target.substr(3);  // after "A:\"
    return dir.empty() ? base_name(c.source) : dir + "\\" + base_name(c.source);
}

// The generated files by medium path: the running system, the installation
// tree and diskette 1 (whose files a run without SOURCE= stages in \TOOLS).
struct GeneratedFiles {
    std::map<std::string, std::string> system, install, diskette1;
    explicit GeneratedFiles(const zavdemo::DemoOptions& options) {
        for (auto& f : zavdemo::demo_system_files(options)) system[f.path] = std::move(f.bytes);
        for (auto& f : zavdemo::demo_install_files()) install[f.path] = std::move(f.bytes);
        for (auto& f : zavdemo::demo_diskette_files(1)) diskette1[f.path] = std::move(f.bytes);
    }
};

// The bytes a copy's source holds, from the generator.
std::string source_bytes(const CopyLine& c, const GeneratedFiles& g) {
    const std::string& path = c.source;
    const std::map<std::string, std::string>* files = &g.system;
    std::string key = path;
    if (path.rfind("D:\\", 0) == 0) {
        files = &g.install;
        key = path.substr(3);
    } else if (path.rfind("C:\\", 0) == 0) {
        key = path.substr(3);
    } else if (path.rfind("\\", 0) == 0) {
        key = path.substr(1);
    }
    if (!files->count(key) && key.rfind("TOOLS\\", 0) == 0) {
        files = &g.diskette1;
        key = base_name(key);
    }
    auto it = files->find(key);
    if (it != files->end()) return it->second;
    ADD_FAILURE() << "no generated file for " << c.source;
    return "";
}

using qtest::read_host_file;
using qtest::read_volume;
using qtest::Snapshot;
using qtest::snapshot;

// What the target must hold afterwards: its directories ("ZAV\\"), every
// copied file with its source's bytes, and the generated CONFIG.SYS.
std::map<std::string, std::string> wanted_files(const RunCase& c, const zavdemo::DemoOptions& options) {
    const GeneratedFiles generated(options);
    std::map<std::string, std::string> wanted{{"ZAV\\", ""}, {"ZAV\\DLL\\", ""}, {"CONFIG.SYS", expected_config(c)}};
    for (const auto& line : expected_copies(c)) {
        CopyLine cl = parse_copy(line);
        if (cl.target == "C:\\TOOLS") continue;  // staging
        wanted[landing_path(cl)] = source_bytes(cl, generated);
    }
    return wanted;
}

std::string target_image(const RunCase& c) {
    return c.target == 'A' ? zavdemo::target_image : zavdemo::hard_disk_image;
}

// The running system's boot files get back the attributes they had.
void expect_boot_file_attributes_restored(const qtest::RunResult& r) {
    for (const char* file : {"\\ZAVLDR", "\\ZAVLDR.MSG", "\\ZAVKRNL"}) {
        std::string had, last;
        for (const auto& line : r.trace) {
            std::istringstream in(line);
            std::string op, path, a, b;
            in >> op >> path >> a >> b;
            if (path != file) continue;
            if (op == "getattr" && a == "0" && had.empty()) had = b;
            if (op == "setattr") last = a;
        }
        if (!last.empty()) {
            EXPECT_EQ(last, had) << file << " keeps other attributes than it had";
        }
    }
}

class DemoRun {
public:
    explicit DemoRun(const zavdemo::DemoOptions& options) : options_(options) {
        std::string error;
        ready_ = zavdemo::make_demo_machine(machine_.dir(), options, &error);
        EXPECT_TRUE(ready_) << error;
    }
    bool ready() const { return ready_; }
    const qtest::Machine& machine() const { return machine_; }
    const zavdemo::DemoOptions& options() const { return options_; }
    std::string system_dir() const { return machine_.path(zavdemo::system_folder); }

private:
    qtest::Machine machine_;
    zavdemo::DemoOptions options_;
    bool ready_ = false;
};

qtest::RunResult run_case(const DemoRun& demo, const RunCase& c, const std::string& fault = "") {
    qtest::RunOptions o;
    o.args = arguments(c);
    o.script = script_for(c);
    o.fault = fault;
    return demo.machine().run(o);
}

const RunCase run_cases[] = {
    {"BasicSourceDiskette", Type::basic, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::with_data},
    {"BasicDiskettesDiskette", Type::basic, false, 'A', Firmware::advanced, RunningConfig::standard, HardDisk::with_data},
    {"GxSourceDiskette", Type::gx, true, 'A', Firmware::advanced, RunningConfig::standard, HardDisk::none},
    {"GxDiskettesDiskette", Type::gx, false, 'A', Firmware::basic, RunningConfig::serial_mouse, HardDisk::none},
    {"VtsSourceDiskette", Type::vts, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::with_data},
    {"VtsDiskettesDiskette", Type::vts, false, 'A', Firmware::advanced, RunningConfig::standard, HardDisk::none},
    {"VtsSerialMouseDiskette", Type::vts, true, 'A', Firmware::advanced, RunningConfig::serial_mouse, HardDisk::none},
    {"GxAndVtsSourceDiskette", Type::gx_vts, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none},
    {"BasicSerialMouseDiskette", Type::basic, true, 'A', Firmware::advanced, RunningConfig::serial_mouse, HardDisk::none},
    {"BasicSourceHardDiskWithData", Type::basic, true, 'E', Firmware::basic, RunningConfig::standard, HardDisk::with_data},
    {"BasicDiskettesBlankHardDisk", Type::basic, false, 'E', Firmware::advanced, RunningConfig::standard, HardDisk::blank},
    {"GxDiskettesEmptyHardDisk", Type::gx, false, 'E', Firmware::basic, RunningConfig::standard, HardDisk::empty},
    {"VtsSourceHardDiskWithData", Type::vts, true, 'E', Firmware::advanced, RunningConfig::serial_mouse, HardDisk::with_data},
    {"GxAndVtsDiskettesHardDiskWithData", Type::gx_vts, false, 'E', Firmware::basic, RunningConfig::standard, HardDisk::with_data},
};

class WholeRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(WholeRun, BuildsTheBootSystemAndLeavesTheRunningSystemAsItWas) {
    const RunCase& c = GetParam();
    DemoRun demo(demo_options(c));
    ASSERT_TRUE(demo.ready());
    const Snapshot system_before = snapshot(demo.system_dir());
    const Snapshot install_before = snapshot(demo.machine().path(zavdemo::install_folder));
    const std::string disk0 = read_host_file(demo.machine().path(zavdemo::disk0_image));
    const std::string disk1 = read_host_file(demo.machine().path(zavdemo::disk1_image));

    const std::string script = script_for(c);
    qtest::RunResult r = run_case(demo, c);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << "stderr: " << r.err << "\nrow 10: " << r.row(10) << "\nrow 11: " << r.row(11);

    // Completion at slot 0, then the cursor left below the box.
    EXPECT_NE(r.row(11).find("ZAV V2 BOOT Disk Creation Complete"), std::string::npos) << r.row(11);
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.back(), "exit 0");
    std::vector<std::string> cursors = r.trace_of("cursor");
    ASSERT_FALSE(cursors.empty());
    EXPECT_EQ(cursors.back(), "cursor 21 0");
    EXPECT_EQ(r.trace_of("key").size(), keys_in(script)) << "the run waited for another number of keys";

    // The copies, in order.
    const std::vector<std::string> expected = expected_copies(c);
    EXPECT_EQ(r.trace_of("copy"), expected);

    std::size_t library_copies = 0;
    std::set<std::string> library_names;
    for (std::size_t i = 0; i < library_set_size; ++i) library_names.insert(library_set[i].name);
    for (const auto& line : r.trace_of("copy")) {
        CopyLine cl = parse_copy(line);
        if (cl.target == std::string(1, c.target) + ":\\ZAV\\DLL" && library_names.count(base_name(cl.source)))
            ++library_copies;
    }
    EXPECT_EQ(library_copies, c.type == Type::basic ? 16u : vts(c.type) ? 41u : 39u);

    // The target holds exactly the copied files, each with its source's bytes,
    // and the generated CONFIG.SYS.
    std::map<std::string, std::string> files;
    std::string label;
    ASSERT_TRUE(read_volume(demo.machine().path(target_image(c)), &files, &label));
    // An empty volume is used as it is, label and all.
    EXPECT_EQ(label, c.target == 'E' && c.hard_disk == HardDisk::empty ? "WORKDISK" : "QUARNDEL");
    const std::map<std::string, std::string> wanted = wanted_files(c, demo.options());
    std::vector<std::string> listed, wanted_names;
    for (const auto& [name, bytes] : files) listed.push_back(name);
    for (const auto& [name, bytes] : wanted) wanted_names.push_back(name);
    EXPECT_EQ(listed, wanted_names);
    for (const auto& [name, bytes] : wanted) {
        if (files.count(name)) {
            EXPECT_TRUE(files.at(name) == bytes) << name << " differs from its source";
        }
    }
    EXPECT_EQ(files["CONFIG.SYS"], expected_config(c));

    // Nothing staged stays, and the running system, the installation tree
    // and the diskettes are as they were.
    EXPECT_TRUE(snapshot(demo.system_dir()) == system_before) << "the running system's tree changed";
    EXPECT_TRUE(snapshot(demo.machine().path(zavdemo::install_folder)) == install_before);
    EXPECT_TRUE(read_host_file(demo.machine().path(zavdemo::disk0_image)) == disk0);
    EXPECT_TRUE(read_host_file(demo.machine().path(zavdemo::disk1_image)) == disk1);
    expect_boot_file_attributes_restored(r);
}

TEST_P(WholeRun, TargetPassesTheDosToolsChecks) {
    if (!qtest::have_program("fsck.fat") || !qtest::have_program("mcopy") || !qtest::have_program("mdir"))
        GTEST_SKIP() << "fsck.fat (dosfstools) and mcopy/mdir (mtools) are needed";
    const RunCase& c = GetParam();
    DemoRun demo(demo_options(c));
    ASSERT_TRUE(demo.ready());
    qtest::RunResult r = run_case(demo, c);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string image = demo.machine().path(target_image(c));
    std::string out;
    EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", image}, &out), 0) << out;
    EXPECT_EQ(out.find("dirty"), std::string::npos) << out;

    const std::string copied = demo.machine().path("CONFIG.mcopy");
    std::map<std::string, std::string> quiet{{"MTOOLS_SKIP_CHECK", "1"}};
    ASSERT_EQ(qtest::run_command({"mcopy", "-n", "-i", image, "::CONFIG.SYS", copied}, &out, quiet), 0) << out;
    EXPECT_EQ(read_host_file(copied), expected_config(c));

    ASSERT_EQ(qtest::run_command({"mdir", "-b", "-/", "-i", image, "::"}, &out, quiet), 0) << out;
    std::set<std::string> listed, wanted;
    for (const auto& line : qtest::split_lines(out)) listed.insert(line);
    for (const auto& [name, bytes] : wanted_files(c, demo.options())) {
        std::string p = "::/" + name;
        std::replace(p.begin(), p.end(), '\\', '/');
        wanted.insert(p);
    }
    EXPECT_EQ(listed, wanted);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeRun, ::testing::ValuesIn(run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The tests predict every byte from the generator, so the machine it makes
// must be the same each time, and the diskettes must be what the prompts ask for.
TEST(DemoMachine, IsMadeTheSameEveryTimeWithLabelledDiskettes) {
    zavdemo::DemoOptions options;
    DemoRun first(options), second(options);
    ASSERT_TRUE(first.ready() && second.ready());
    EXPECT_TRUE(snapshot(first.system_dir()) == snapshot(second.system_dir()));
    EXPECT_TRUE(snapshot(first.machine().path(zavdemo::install_folder)) ==
                snapshot(second.machine().path(zavdemo::install_folder)));
    EXPECT_EQ(first.machine().read_file(zavdemo::machine_file), second.machine().read_file(zavdemo::machine_file));

    for (int disk = 0; disk <= 1; ++disk) {
        std::map<std::string, std::string> files;
        std::string label;
        ASSERT_TRUE(read_volume(first.machine().path(disk == 0 ? zavdemo::disk0_image : zavdemo::disk1_image), &files,
                                &label));
        EXPECT_EQ(label, "DISK " + std::to_string(disk));
        std::map<std::string, std::string> wanted;
        for (auto& f : zavdemo::demo_diskette_files(disk)) wanted[f.path] = f.bytes;
        EXPECT_TRUE(files == wanted) << "diskette " << disk;
    }
    EXPECT_EQ(read_host_file(first.machine().path(zavdemo::target_image)),
              std::string(zavdemo::diskette_kib * 1024u, '\0'));
}

// A run that fails while copying the system files leaves in the staging
// folder only the staged files it had not used yet, the running system
// otherwise as it was, and a target volume that checks clean.
struct FaultCase {
    const char* name;
    RunCase run;
    const char* faulted_source;            // the copy made to fail with code 5
    std::vector<std::string> staged_left;  // in C:\TOOLS afterwards
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase fault_cases[] = {
    {"BasicDiskettesAtCommandInterpreter",
     {"", Type::basic, false, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none},
     "\\ZAV\\CMD.EXE",
     {"CONFIG.SYS"}},
    {"BasicDiskettesAtKernel",
     {"", Type::basic, false, 'E', Firmware::basic, RunningConfig::standard, HardDisk::blank},
     "\\ZAVKRNL",
     {"CONFIG.SYS"}},
    {"BasicDiskettesAtFirstCodePageTable",
     {"", Type::basic, false, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none},
     "C:\\TOOLS\\KEYBOARD.DCP",
     {"CONFIG.SYS", "KEYBOARD.DCP", "VTBL850.DCP"}},
    {"BasicSourceAtCommandInterpreter",
     {"", Type::basic, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none},
     "\\ZAV\\CMD.EXE",
     {}},
    {"VtsDiskettesAtShell",
     {"", Type::vts, false, 'A', Firmware::advanced, RunningConfig::standard, HardDisk::none},
     "\\ZAV\\GXSHELL.EXE",
     {}},
};

class FailedRun : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FailedRun, LeavesOnlyTheStagedFilesTheRunStillNeeded) {
    const FaultCase& f = GetParam();
    DemoRun demo(demo_options(f.run));
    ASSERT_TRUE(demo.ready());
    const Snapshot before = snapshot(demo.system_dir());

    std::vector<std::string> copies = expected_copies(f.run);
    std::size_t n = 0;
    while (n < copies.size() && parse_copy(copies[n]).source != f.faulted_source) ++n;
    ASSERT_LT(n, copies.size()) << f.faulted_source << " is not copied in this run";

    qtest::RunResult r = run_case(demo, f.run, "copy:" + std::to_string(n + 1) + ":5");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 8) << r.err;
    EXPECT_NE(r.row(10).find("Failure While Copying (RC=5)"), std::string::npos) << r.row(10);
    std::vector<std::string> traced = r.trace_of("copy");
    ASSERT_EQ(traced.size(), n + 1) << "the run went on after the failed copy";
    EXPECT_EQ(parse_copy(traced.back()).source, f.faulted_source);
    EXPECT_EQ(r.trace.back(), "exit 8");

    Snapshot after = snapshot(demo.system_dir());
    std::vector<std::string> staged;
    for (const auto& [path, content] : after)
        if (!before.count(path)) staged.push_back(fs::path(path).filename().string());
    std::vector<std::string> wanted = f.staged_left;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(staged, wanted);
    for (const auto& name : staged) {
        std::string bytes = read_host_file(demo.system_dir() + "/TOOLS/" + name);
        for (const auto& d : zavdemo::demo_diskette_files(1)) {
            if (d.path == name) {
                EXPECT_TRUE(bytes == d.bytes) << name << " is not the diskette's file";
            }
        }
    }
    for (const auto& [path, content] : before) {
        ASSERT_TRUE(after.count(path)) << path << " vanished from the running system";
        EXPECT_TRUE(after.at(path) == content) << path << " changed";
    }
    expect_boot_file_attributes_restored(r);

    if (qtest::have_program("fsck.fat")) {
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", demo.machine().path(target_image(f.run))}, &out), 0) << out;
    }
}

// A copy that fails while the configuration is written ends the run with
// the file on the target as far as it was written: what the program had
// written into the stream is on the volume, not lost with the process.
TEST(StoppedRun, LeavesTheConfigurationOnTheTargetAsFarAsItWasWritten) {
    const RunCase c{"", Type::gx, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none};
    DemoRun demo(demo_options(c));
    ASSERT_TRUE(demo.ready());
    // The video-handler statement is written before its first library is copied.
    const std::vector<std::string> copies = expected_copies(c);
    std::size_t n = 0;
    while (n < copies.size() && parse_copy(copies[n]).source != "\\ZAV\\DLL\\BVHYRK.DLL") ++n;
    ASSERT_LT(n, copies.size());
    const std::string config = expected_config(c);
    const std::string last_written = "SET VIO_YRK=DEVICE(BVHYRK,BVHVGA)\r\n\r\n";
    ASSERT_NE(config.find(last_written), std::string::npos);

    qtest::RunResult r = run_case(demo, c, "copy:" + std::to_string(n + 1) + ":5");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 8) << r.err;
    std::map<std::string, std::string> files;
    std::string label;
    ASSERT_TRUE(read_volume(demo.machine().path(target_image(c)), &files, &label));
    EXPECT_EQ(files["CONFIG.SYS"], config.substr(0, config.find(last_written) + last_written.size()));
    if (qtest::have_program("fsck.fat")) {
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", demo.machine().path(target_image(c))}, &out), 0) << out;
    }
}

// Diskette targets as mkfs.fat made them, then damaged: a record that does
// not add up over its FAT is formatted as any foreign diskette is; copies
// of the FAT that disagree on an empty volume, or a first copy damaged
// while the second is sound, end in agreement on the volume used as it is.
// Either way the run ends with a volume fsck.fat accepts.
struct DamagedTarget {
    const char* name;
    std::size_t offset;  // of the byte changed
    std::uint8_t value;
    bool formatted;
};
void PrintTo(const DamagedTarget& d, std::ostream* os) { *os << d.name; }

// mkfs.fat's 1.44 MB layout: one reserved sector, FATs of 9 sectors.
const DamagedTarget damaged_targets[] = {
    {"ReservedSectors", 14, 2, true},
    {"RootEntries", 17, 0xE5, true},
    {"MediaByte", 21, 0xF9, true},
    {"FirstFatEntry", 512, 0xF8, false},
    {"SecondFatCopy", 10 * 512 + 4000, 0x77, false},
};

class DamagedTargetRun : public ::testing::TestWithParam<DamagedTarget> {};

TEST_P(DamagedTargetRun, EndsWithAVolumeFsckAccepts) {
    if (!qtest::have_program("mkfs.fat") || !qtest::have_program("fsck.fat") || !qtest::have_program("mdir"))
        GTEST_SKIP() << "mkfs.fat, fsck.fat (dosfstools) and mdir (mtools) are needed";
    const DamagedTarget& d = GetParam();
    // mtools with its own checks of the record against the FAT.
    const std::map<std::string, std::string> checked{{"MTOOLS_SKIP_CHECK", "0"}};
    const RunCase c{"", Type::gx, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none};
    DemoRun demo(demo_options(c));
    ASSERT_TRUE(demo.ready());
    const std::string image = demo.machine().path(target_image(c));
    std::string out;
    ASSERT_EQ(qtest::run_command({"mkfs.fat", "-n", "OLDDISK", image}, &out), 0) << out;
    std::string bytes = read_host_file(image);
    bytes[d.offset] = static_cast<char>(d.value);
    demo.machine().write_file(target_image(c), bytes);
    std::string mdir_out;
    ASSERT_TRUE(qtest::run_command({"fsck.fat", "-n", image}, &out) != 0 ||
                qtest::run_command({"mdir", "-i", image, "::"}, &mdir_out, checked) != 0)
        << "the damage went unseen: " << out << mdir_out;

    qtest::RunOptions o;
    o.args = arguments(c);
    qtest::RunResult r = demo.machine().run(o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.row(11).find("ZAV V2 BOOT Disk Creation Complete"), std::string::npos) << r.row(11);
    EXPECT_EQ(r.trace_of("exec FORMAT.COM").size(), d.formatted ? 1u : 0u);

    EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", image}, &out), 0) << out;
    EXPECT_EQ(out.find("differ"), std::string::npos) << out;
    EXPECT_EQ(qtest::run_command({"mdir", "-i", image, "::"}, &out, checked), 0) << out;
    const std::string after = read_host_file(image);
    EXPECT_TRUE(after.substr(512, 9 * 512) == after.substr(10 * 512, 9 * 512)) << "the FAT copies differ";
    std::map<std::string, std::string> files;
    std::string label;
    ASSERT_TRUE(read_volume(image, &files, &label));
    EXPECT_EQ(files["CONFIG.SYS"], expected_config(c));
}

INSTANTIATE_TEST_SUITE_P(Bytes, DamagedTargetRun, ::testing::ValuesIn(damaged_targets),
                         [](const auto& info) { return std::string(info.param.name); });


// A boot file whose attributes cannot be put back ends the run on the
// copy-failure screen naming it, once every boot file has been tried: the
// running system is never left changed without a word.
TEST(StoppedRun, BootFileWhoseAttributesCannotBePutBackEndsTheRun) {
    const RunCase c{"", Type::vts, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none};
    const char* const boot_files[] = {"\\ZAVLDR", "\\ZAVLDR.MSG", "\\ZAVKRNL"};
    for (int i = 0; i < 3; ++i) {
        DemoRun demo(demo_options(c));
        ASSERT_TRUE(demo.ready());
        // Calls 1 to 3 clear the boot files' attributes, 4 to 6 put them back.
        qtest::RunResult r = run_case(demo, c, "setattr:" + std::to_string(4 + i) + ":5");
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 8) << boot_files[i] << " " << r.err;
        EXPECT_NE(r.row(10).find("Failure While Copying (RC=5)"), std::string::npos) << r.row(10);
        EXPECT_NE(r.row(13).find(std::string("\"") + boot_files[i] + "\""), std::string::npos) << r.row(13);
        EXPECT_EQ(r.trace_of("setattr").size(), 6u) << "every boot file is put back that can be";
        std::vector<std::string> copies = r.trace_of("copy");
        ASSERT_FALSE(copies.empty());
        EXPECT_EQ(parse_copy(copies.back()).source, "\\ZAVKRNL") << "the run went on past the boot files";
        EXPECT_EQ(r.trace.back(), "exit 8");
    }
}

// A target diskette that another formatter made with 1024-byte sectors:
// the run takes it as it is, but the installer refuses it, since the boot
// code reads 512-byte sectors. The run ends as a failed program does,
// before any copy, and the volume keeps its own boot record.
TEST(StoppedRun, InstallerRefusesATargetItsBootCodeCannotStart) {
    if (!qtest::have_program("mkfs.fat")) GTEST_SKIP() << "mkfs.fat (dosfstools) is needed";
    const RunCase c{"", Type::basic, true, 'A', Firmware::basic, RunningConfig::standard, HardDisk::none};
    DemoRun demo(demo_options(c));
    ASSERT_TRUE(demo.ready());
    const std::string image = demo.machine().path(zavdemo::target_image);
    std::remove(image.c_str());
    std::string out;
    ASSERT_EQ(qtest::run_command({"mkfs.fat", "-C", "-S", "1024", "-n", "THEIRS", image, "1440"}, &out), 0) << out;
    const std::string before = read_host_file(image);

    qtest::RunResult r = run_case(demo, c);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 6) << r.err << "\nrow 10: " << r.row(10);
    EXPECT_EQ(r.trace_of("exec"), std::vector<std::string>{"exec D:\\INSTALL\\DISK_0\\KELPWARD.COM \"A: C:\" 0 3"});
    EXPECT_TRUE(read_host_file(image).substr(0, 512) == before.substr(0, 512)) << "the refused boot record was written";
    EXPECT_TRUE(r.trace_of("copy").empty()) << "the run went on after the refusal";
    EXPECT_EQ(r.trace.back(), "exit 6");
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedRun, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
