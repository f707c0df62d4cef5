// The user's own system: a machine made by zavmachine new from folders of
// plain files that no demo generator wrote, the check of what a run would
// lack, a real run after it, and images that keep their sources' dates and
// come out byte for byte the same under SOURCE_DATE_EPOCH.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "install/library_set.h"
#include "platform/host/media/medium.h"
#include "support/machine_fixture.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

// Drives zavmachine, quarndel and zavimg as child processes on machines laid out in scratch
// folders. Most tests take the same path: UserSystem writes a two-file system, zavmachine new
// makes the machine file, and fill_from_checks repeats the check and writes the files it names
// until none is missing. A test then changes one thing, such as a file, a diskette or a date, and
// compares exit status, report lines or image bytes. Snapshots from host_tree before and after a
// command show whether it wrote anything. The order matters: the folders must exist before
// make_machine, and the machine before a check or a run.
const std::string zavmachine = ZAVMACHINE_BINARY;
const std::string quarndel = QUARNDEL_BINARY;
const std::string zavimg = ZAVIMG_BINARY;

// 2020-09-13 12:26:40 UTC, after every date a test sets on purpose.
const std::string epoch = "1600000000";

// The result of one command with both streams in one text; run_apart serves where the streams must
// be told apart.
struct Ran {
    int status = -1;
    std::string out;  // standard output, then standard error
    std::vector<std::string> lines;
};

Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    Ran r;
    r.status = qtest::run_command(argv, &r.out, env);
    // Split once here, so that tests can look at the last line or at lines with a given beginning.
    r.lines = qtest::split_lines(r.out);
    return r;
}

// The lines that begin with the word.
std::vector<std::string> lines_of(const Ran& r, const std::string& word) {
    std::vector<std::string> found;
    // rfind with position 0 tries only the start of the line, so a word further along does not
    // count.
    for (const auto& line : r.lines)
        if (line.rfind(word, 0) == 0) found.push_back(line);
    return found;
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> host_tree(const std::string& root) {
    // Keys are paths relative to the root. Folders get a marker in place of bytes, so a new empty
    // folder shows as a difference too. Dates are not part of the snapshot: rewriting a file with
    // the same bytes goes unseen.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            tree[fs::relative(entry.path(), root).string()] = qtest::read_host_file(entry.path().string());
        else if (entry.is_directory())
            tree[fs::relative(entry.path(), root).string()] = "<dir>";
    }
    return tree;
}

// Sets the access and the modification time alike. The function returns void because ASSERT_EQ
// needs that; a failure leaves this helper and is recorded, but does not by itself end the calling
// test. The same holds for the other void helpers here that use ASSERT_EQ.
void set_mtime(const std::string& path, std::int64_t seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A running system's configuration as a user's system has it: statements
// that make the run copy drivers and libraries of its own.
const char* const user_config =
    "REM The system on my old disk\r\n"
    "IFS=C:\\ZAV\\HPFS.IFS /CACHE:64\r\n"
    "BASEDEV=FLOPPY01.ADD\r\n"
    "DEVICE=C:\\ZAV\\POINTDD.SYS\r\n"
    "DEVICE=C:\\ZAV\\MOUSE.SYS TYPE=PS2\r\n"
    "DEVINFO=SCR,VGA,C:\\ZAV\\VIOTBL.DCP\r\n"
    "SET VIO_YRK=DEVICE(BVHYRK,BVHVGA)\r\n"
    "DEVINFO=KBD,US,C:\\ZAV\\KEYBOARD.DCP\r\n"
    "COUNTRY=001,C:\\ZAV\\SYSTEM\\COUNTRY.SYS\r\n"
    "CODEPAGE=437,850\r\n";

// The firmware list names a file of its own; the check finds it only once
// the list is there.
const char* const firmware_list = "FWBOARD.BIN  the board's patch\r\n";

// A user's machine folder: system/ (C:), install/ (D:), made by
// zavmachine new.
class UserSystem {
public:
    // Every instance has its own scratch folder, so two of them can stand side by side in one
    // test.
    UserSystem() : dir_("usersys") {}

    std::string path(const std::string& relative) const { return dir_.path(relative); }
    std::string machine() const { return path("machine/machine.ini"); }

    // The machine file, with the system and installation folders as they stand.
    void make_machine(const std::vector<std::string>& extra = {}) {
        // Call write_start first, since new refuses a system folder that does not exist. The extra
        // arguments follow the fixed ones, and the program path C:\TOOLS\QUARNDEL.EXE meets the
        // file system/tools/quarndel.exe because case does not count.
        std::vector<std::string> argv{zavmachine, "new",           path("machine"), "--system", path("system"),
                                      "--install", path("install"), "--program",    "C:\\TOOLS\\QUARNDEL.EXE"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Ran r = run(argv);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // Plain files the user's system starts with: the boot files (zavmachine
    // new takes no tree without them), the program, its configuration, and
    // nothing else.
    void write_start() {
        for (const char* boot : {"zavldr", "zavldr.msg", "zavkrnl"})
            qtest::write_host_file(path(std::string("system/") + boot), boot);
        qtest::write_host_file(path("system/tools/quarndel.exe"), "QUARNDEL");
        qtest::write_host_file(path("system/config.sys"), user_config);
        fs::create_directories(path("install"));
    }

    // The host file for a ZAV path of C: or D:, named in small letters as
    // a user's folder may have it (names are matched without case).
    std::string host_file(const std::string& zav_path) const {
        // C:\ZAV\CMD.EXE becomes system/zav/cmd.exe: the letter picks the folder, substr(3) drops
        // "C:\", and the rest gets slashes and small letters. Any letter other than a capital C
        // leads to the install folder, so this serves for C: and D: only.
        std::string folder = zav_path[0] == 'C' ? "system" : "install";
        std::string rest = zav_path.substr(3);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative
        // values, for which its result is undefined.
        std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::tolower(c); });
        return path(folder + "/" + rest);
    }

    // Writes what the check says is missing, as plain files.
    void write_missing(const Ran& check) {
        for (const std::string& line : lines_of(check, "missing ")) {
            // The 8 is the length of "missing " with its space; what remains is the full ZAV path.
            std::string zav_path = line.substr(8);
            std::string name = zav_path.substr(zav_path.find_last_of('\\') + 1);
            // The size follows from the length of the name: CMD.EXE has 7 characters and gets 1500
            // + 7 * 97 = 2179 bytes. KRELM.SYS needs readable text instead, because its content
            // names the further file that the next check has to find.
            std::string bytes = name == "KRELM.SYS" ? firmware_list : qtest::pattern_bytes(1500 + name.size() * 97, 7);
            qtest::write_host_file(host_file(zav_path), bytes);
        }
    }

    Ran check(const std::vector<std::string>& options) const {
        // The options are those a real run would get, so one list can be handed to both check and
        // real_run.
        std::vector<std::string> argv{zavmachine, "check", "--machine", machine()};
        argv.insert(argv.end(), options.begin(), options.end());
        return run(argv);
    }

    // A real run; the user presses a key when the blank diskette is asked for.
    Ran real_run(const std::vector<std::string>& options, const std::map<std::string, std::string>& env = {}) const {
        std::vector<std::string> argv{quarndel};
        argv.insert(argv.end(), options.begin(), options.end());
        qtest::write_host_file(path("keys.txt"), "key space\n");
        // Works on a copy of the caller's environment, then sets the machine and the script last,
        // so these two override entries of the same name. The key file is written anew for every
        // run.
        std::map<std::string, std::string> e = env;
        e["ZAV_MACHINE"] = machine();
        e["ZAV_SCRIPT"] = path("keys.txt");
        return run(argv, e);
    }

    // The check, then the files it names, until it finds nothing missing.
    Ran fill_from_checks(const std::vector<std::string>& options, int* rounds) {
        Ran last;
        // The count includes the final check that finds nothing: two rounds with missing files and
        // one without give 3. If files are still missing in the fifth round the loop ends with
        // *rounds at 6, and the result is the check made before the last files were written.
        // Callers therefore test the returned status.
        for (*rounds = 1; *rounds <= 5; ++*rounds) {
            last = check(options);
            if (lines_of(last, "missing ").empty()) break;
            // A check that lists missing files must also fail, so the status and the lines cannot
            // disagree.
            EXPECT_EQ(last.status, 1) << last.out;
            write_missing(last);
        }
        return last;
    }

private:
    qtest::ScratchDir dir_;
};

std::string mdir(const std::string& image, const std::string& path) {
    std::string out;
    // The "::" prefix means the image given with -i. In a POSIX TZ the sign is reversed, so QDL-02
    // is two hours ahead of UTC; a fixed zone keeps the printed times the same on every host. The
    // exit status is not used: after a failure the text simply lacks what the test looks for.
    qtest::run_command({"mdir", "-i", image, "::" + path}, &out, {{"MTOOLS_SKIP_CHECK", "1"}, {"TZ", "QDL-02"}});
    return out;
}

TEST(UserSystem, CheckNamesEveryFileARunLacksAndARealRunThenCompletes) {
    UserSystem u;
    u.write_start();
    u.make_machine({"--firmware", "advanced"});
    const std::vector<std::string> options{"SOURCE=D:\\", "TYPE=VTS"};

    // The first check names what a system of its boot files, the program
    // and its configuration lacks: the install source's files, the
    // libraries of the program's own table, and the drivers that the
    // configuration names.
    Ran first = u.check(options);
    EXPECT_EQ(first.status, 1) << first.out;
    std::set<std::string> missing;
    for (const auto& line : lines_of(first, "missing ")) missing.insert(line.substr(8));
    for (const char* wanted : {"C:\\ZAV\\CMD.EXE", "C:\\ZAV\\SYSTEM\\COUNTRY.SYS",
                               "C:\\ZAV\\KRELM.SYS", "C:\\ZAV\\CLOCK02.SYS", "C:\\ZAV\\MOUSE.SYS",
                               "C:\\ZAV\\HPFS.IFS", "C:\\TOOLS\\QDL_USER.INI", "D:\\DISK_0\\KELPWARD.COM"})
        EXPECT_EQ(missing.count(wanted), 1u) << wanted << "\n" << first.out;
    for (std::size_t i = 0; i < library_set_size; ++i)
        EXPECT_EQ(missing.count(std::string("C:\\ZAV\\DLL\\") + library_set[i].name),
                  library_set[i].group == library_video_removable || library_set[i].group == library_video_fixed ? 0u
                                                                                                                  : 1u)
            << library_set[i].name;
    EXPECT_EQ(lines_of(first, "target A: blank").size(), 1u) << first.out;
    EXPECT_EQ(first.lines.back(), "the run cannot complete: " + std::to_string(missing.size()) + " files are missing");

    // The user writes what it names; the firmware list names one more file,
    // which the next check finds. Then nothing is missing.
    int rounds = 0;
    Ran last = u.fill_from_checks(options, &rounds);
    EXPECT_EQ(rounds, 3) << last.out;
    EXPECT_EQ(last.status, 0) << last.out;
    EXPECT_EQ(last.lines.back(), "the run can complete");
    ASSERT_EQ(lines_of(last, "the files fit").size(), 1u) << last.out;

    // The check told the truth: the real run completes and the diskette
    // holds what the run copied.
    Ran real = u.real_run(options);
    EXPECT_EQ(real.status, 0) << real.out;
    if (qtest::have_program("fsck.fat")) {
        std::string out;
        EXPECT_EQ(qtest::run_command({"fsck.fat", "-n", u.path("machine/target.img")}, &out), 0) << out;
    }
    if (qtest::have_program("mdir")) {
        std::string zav = mdir(u.path("machine/target.img"), "/ZAV");
        EXPECT_NE(zav.find("FWBOARD  BIN"), std::string::npos) << zav;
        EXPECT_NE(zav.find("MOUSE    SYS"), std::string::npos) << zav;
    }
}

TEST(UserSystem, ACheckWritesNothingOfTheMachineAndAgreesWithTheRealRun) {
    UserSystem u;
    u.write_start();
    u.make_machine();
    const std::vector<std::string> options{"SOURCE=D:\\", "TYPE=GX"};
    int rounds = 0;
    ASSERT_EQ(u.fill_from_checks(options, &rounds).status, 0);

    // One library of the program's table goes missing; the check names it
    // and no other file, and changes nothing of the machine.
    std::string gone;
    // The name comes from the table, not from a literal, so the test does not depend on any one
    // library. The loop ends as soon as gone is filled.
    for (std::size_t i = 0; i < library_set_size && gone.empty(); ++i)
        if (library_set[i].group == library_graphical) gone = library_set[i].name;
    fs::remove(u.host_file("C:\\ZAV\\DLL\\" + gone));
    // Taken after the removal, so that only changes made by the check itself could show.
    const auto before = host_tree(u.path(""));
    Ran check = u.check(options);
    EXPECT_EQ(check.status, 1) << check.out;
    // The whole list is compared, so a second missing file would fail as well as a wrong one.
    EXPECT_EQ(lines_of(check, "missing "), std::vector<std::string>{"missing C:\\ZAV\\DLL\\" + gone});
    EXPECT_EQ(host_tree(u.path("")), before);

    // The real run stops at that very file.
    Ran real = u.real_run(options);
    // The same gap ends the check with status 1 but the real run with 8: the check only reports,
    // while the run fails in its work.
    EXPECT_EQ(real.status, 8) << real.out;
}

// A diskette image with one file on it, written by the host's FAT engine.
void image_with_a_file(const std::string& path) {
    // Creates an empty labelled diskette first and then opens it through the engine to add the
    // file, since a diskette without files would count as empty. The file is declared after the
    // medium and so is destroyed before it.
    std::string out;
    ASSERT_EQ(qtest::run_command({zavimg, "create", path, "1440", "OLD"}, &out), 0) << out;
    std::unique_ptr<zavhost::Medium> medium;
    ASSERT_EQ(zavhost::open_image_medium(path, false, &medium), rc_ok);
    std::unique_ptr<zavhost::OpenFile> file;
    ASSERT_EQ(medium->open_file({"NOTES.TXT"}, zavhost::OpenMode::write_truncate, &file), rc_ok);
    ASSERT_EQ(file->write(reinterpret_cast<const std::uint8_t*>("notes"), 5), rc_ok);
    ASSERT_EQ(file->close(), rc_ok);
}

TEST(UserSystem, CheckTellsTheTargetsStateAndWhetherTheFilesFit) {
    UserSystem u;
    u.write_start();
    // A placeholder until each case lays its own fixed disk.
    qtest::write_host_file(u.path("hd.img"), std::string(160 * 1024, '\0'));
    u.make_machine({"--hard-disk", u.path("hd.img")});
    int rounds = 0;
    ASSERT_EQ(u.fill_from_checks({"SOURCE=D:\\", "TYPE=VTS"}, &rounds).status, 0);
    // The cases run both with and without TYPE=VTS. Filling for both option sets leaves no file
    // missing in any case, so the status below depends on the target alone.
    ASSERT_EQ(u.fill_from_checks({"SOURCE=D:\\"}, &rounds).status, 0);

    // How the disks are laid before a case. All but small describe the diskette in A:; small
    // concerns the fixed disk E:.
    enum class Lay { blank, foreign, files, empty, protect, none, small };
    struct Case {
        const char* what;
        Lay lay;
        std::vector<std::string> options;
        std::string target_line;
        int status;
    };
    // A target that merely has to be formatted, asked about or inserted still gives status 0, as
    // the run can go on. Only the write-protected diskette and the disk that is too small give 1.
    const Case cases[] = {
        {"blank diskette", Lay::blank, {"SOURCE=D:\\"}, "target A: blank (the run formats it)", 0},
        {"foreign diskette", Lay::foreign, {"SOURCE=D:\\"}, "target A: foreign (the run formats it)", 0},
        {"diskette with files", Lay::files, {"SOURCE=D:\\"},
         "target A: holds files (the run asks before it formats them)", 0},
        {"empty diskette", Lay::empty, {"SOURCE=D:\\"}, "target A: empty (the run uses it as it is)", 0},
        {"protected diskette", Lay::protect, {"SOURCE=D:\\"},
         "target A: blank (the run formats it), write-protected (the run cannot write it)", 1},
        {"no diskette", Lay::none, {"SOURCE=D:\\"}, "target A: not ready (the run asks for a diskette)", 0},
        {"fixed disk too small", Lay::small, {"SOURCE=D:\\", "TYPE=VTS", "TARGET=E"},
         "target E: empty (the run uses it as it is)", 1},
    };
    const std::string a = u.path("machine/target.img"), e = u.path("hd.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // The last case's diskette goes first, so that Lay::none really leaves the drive without
        // one.
        fs::remove(a);
        switch (c.lay) {
            case Lay::blank:
            case Lay::protect:
                qtest::write_host_file(a, std::string(1440 * 1024, '\0'));
                if (c.lay == Lay::protect) fs::permissions(a, fs::perms::all, fs::perm_options::remove);
                break;
            case Lay::foreign: {
                // The bytes 55 AA at 510 and 511 are the usual boot sector signature, but the rest
                // is no FAT layout: the sector size field would read 0x5A5A, that is 23130, which
                // is not a power of two. Such a diskette is neither blank nor FAT.
                std::string bytes(1440 * 1024, '\x5A');
                bytes[510] = '\x55';
                bytes[511] = '\xAA';
                qtest::write_host_file(a, bytes);
                break;
            }
            case Lay::files: image_with_a_file(a); break;
            case Lay::empty:
            case Lay::small:
                // Small takes an ordinary empty diskette in A: too, as its options aim the run at
                // E:.
                ASSERT_EQ(qtest::run_command({zavimg, "create", a, "1440", "OLD"}, &out), 0) << out;
                break;
            case Lay::none: break;
        }
        fs::remove(e);
        // Drive E: is made anew for every case: 160K where the files must not fit, 4M otherwise.
        ASSERT_EQ(qtest::run_command({zavimg, "create", e, c.lay == Lay::small ? "160K" : "4M", "DATA"}, &out), 0)
            << out;
        // Both disks are in their final state by now, so the comparison below concerns the check
        // alone.
        const auto before = host_tree(u.path(""));
        Ran check = u.check(c.options);
        EXPECT_EQ(check.status, c.status) << check.out;
        // Exactly one target line is allowed, and it must match in full, including the remark on
        // what the run will do.
        EXPECT_EQ(lines_of(check, "target "), std::vector<std::string>{c.target_line}) << check.out;
        EXPECT_EQ(host_tree(u.path("")), before);
        // Whether the files fit is told apart from the target's state: the line is expected even
        // with no diskette or a protected one.
        EXPECT_EQ(lines_of(check, c.lay == Lay::small ? "the files do not fit" : "the files fit").size(), 1u)
            << check.out;
        if (c.lay == Lay::protect) fs::permissions(a, fs::perms::owner_write, fs::perm_options::add);
    }
}

TEST(UserSystem, NewWritesAMachineFileWithPathsFromItsFolderAndABlankTarget) {
    UserSystem u;
    u.write_start();
    qtest::write_host_file(u.path("disks/work.img"), std::string(4 << 20, '\0'));
    Ran r = run({zavmachine, "new", u.path("machine"), "--system", u.path("system"), "--install", u.path("install"),
                 "--hard-disk", u.path("disks/work.img"), "--program", "C:\\TOOLS\\QUARNDEL.EXE", "--firmware=advanced",
                 "--version", "20.40"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string ini = qtest::read_host_file(u.machine());
    for (const char* wanted : {"version  = 20.40\n", "program  = C:\\TOOLS\\QUARNDEL.EXE\n", "firmware = advanced\n",
                               "[drive A]\nremovable = yes\nmedium    = target.img\nmedia     = target.img\n",
                               "[drive C]\nmedium = ../system/\n", "[drive D]\nmedium = ../install/\n",
                               "[drive E]\nremovable = no\nmedium    = ../disks/work.img\n"})
        EXPECT_NE(ini.find(wanted), std::string::npos) << wanted << "\n" << ini;
    EXPECT_EQ(qtest::read_host_file(u.path("machine/target.img")), std::string(1440 * 1024, '\0'));

    // The host runs the file as written: the usage box from C:\TOOLS.
    Ran usage = u.real_run({"?"});
    EXPECT_EQ(usage.status, 0) << usage.out;

    // It is not overwritten without --force, and a target that exists stays.
    qtest::write_host_file(u.path("machine/target.img"), "kept");
    Ran again = run({zavmachine, "new", u.path("machine"), "--system", u.path("system")});
    EXPECT_EQ(again.status, 2) << again.out;
    EXPECT_NE(again.out.find("--force"), std::string::npos) << again.out;
    EXPECT_EQ(qtest::read_host_file(u.machine()), ini);
    Ran forced = run({zavmachine, "new", u.path("machine"), "--system", u.path("system"), "--program",
                      "C:\\TOOLS\\QUARNDEL.EXE", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.out;
    EXPECT_NE(forced.out.find("neither a blank image nor a FAT volume"), std::string::npos)
        << "--force says what it takes as the target: " << forced.out;
    EXPECT_EQ(qtest::read_host_file(u.path("machine/target.img")), "kept");
    EXPECT_EQ(qtest::read_host_file(u.machine()).find("[drive D]"), std::string::npos);
}

// Every case must end with status 2, a message holding the given text, and neither of the two
// files that new writes. All cases share one folder, so an early one that wrote something would
// also disturb the later ones.
TEST(UserSystem, NewRefusesWhatCannotMakeAMachineAndWritesNothing) {
    UserSystem u;
    u.write_start();
    qtest::write_host_file(u.path("file.txt"), "x");
    const std::string dir = u.path("machine");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The same file.txt is refused for two reasons: --install wants a folder, while --system takes
    // a folder or a FAT image and so complains about the volume. LONGFILENAME has 12 characters
    // where 8.3 names allow 8, and Q: has no section in the machine file to be made.
    const Case cases[] = {
        {{"new", dir}, "--system"},
        {{"new", "--system", u.path("system")}, "DIR"},
        {{"new", dir, "--system", u.path("nowhere")}, "nowhere"},
        {{"new", dir, "--system", u.path("system"), "--install", u.path("file.txt")}, "not a folder"},
        {{"new", dir, "--system", u.path("file.txt")}, "no usable FAT volume"},
        {{"new", dir, "--system", u.path("system"), "--target", u.path("system")}, "not an image"},
        {{"new", dir, "--system", u.path("system"), "--hard-disk", u.path("none.img")}, "not an image"},
        {{"new", dir, "--system", u.path("system"), "--firmware", "turbo"}, "basic or advanced"},
        {{"new", dir, "--system", u.path("system"), "--version", "300.1"}, "bad version"},
        {{"new", dir, "--system", u.path("system"), "--program", "Q:\\QUARNDEL.EXE"}, "without a [drive] section"},
        {{"new", dir, "--system", u.path("system"), "--program", "C:\\LONGFILENAME.EXE"}, "8.3"},
        {{"new", dir, "--system", u.path("system"), "--colour"}, "unknown option"},
        {{"new", dir, "other", "--system", u.path("system")}, "one DIR"},
        {{"new", dir, "--system"}, "needs a value"},
        {{"frobnicate"}, "unknown command"},
        {{}, "no command"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{zavmachine};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.says << "\n" << r.out;
        // Looked at after each case, not once at the end, so the trace points to the case that
        // left a file.
        EXPECT_FALSE(fs::exists(dir + "/machine.ini")) << r.out;
        EXPECT_FALSE(fs::exists(dir + "/target.img")) << r.out;
    }
}

// zavmachine new takes nothing it did not make for what it is not: a target
// image of the user's (a run would format it), a tree that is no running
// system (/, /etc: a run would stage into it); and it never writes through
// a machine.ini that is a link.
TEST(UserSystem, NewTakesNoTargetItDidNotMakeAndNoTreeThatIsNoSystem) {
    UserSystem u;
    u.write_start();
    const std::string dir = u.path("machine");
    const std::vector<std::string> base{zavmachine, "new", dir, "--program", "C:\\TOOLS\\QUARNDEL.EXE"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv);
    };

    // A 1.44 MB text file where the target would be.
    const std::string text(1440 * 1024, 'x');
    qtest::write_host_file(dir + "/target.img", text);
    Ran refused = with({"--system", u.path("system")});
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.out.find("neither a blank image nor a FAT volume"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(u.machine()));
    // A blank one and a FAT volume are taken.
    qtest::write_host_file(dir + "/target.img", std::string(1440 * 1024, '\0'));
    EXPECT_EQ(with({"--system", u.path("system")}).status, 0);
    Ran formatted = run({zavimg, "create", "--force", dir + "/target.img", "1440"});
    ASSERT_EQ(formatted.status, 0) << formatted.out;
    EXPECT_EQ(with({"--system", u.path("system"), "--force"}).status, 0);

    // Trees that are no running system, each named where it was looked at.
    for (const std::string& tree : {std::string("/"), std::string("/etc"), u.path("install")}) {
        Ran r = with({"--system", tree, "--force"});
        EXPECT_EQ(r.status, 2) << tree << ": " << r.out;
        EXPECT_NE(r.out.find("not a running system's tree"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ZAVLDR is missing"), std::string::npos) << r.out;
    }
    fs::remove(u.path("system/tools/quarndel.exe"));
    Ran no_program = with({"--system", u.path("system"), "--force"});
    EXPECT_EQ(no_program.status, 2) << no_program.out;
    EXPECT_NE(no_program.out.find("QUARNDEL.EXE is missing"), std::string::npos) << no_program.out;
    qtest::write_host_file(u.path("system/tools/quarndel.exe"), "QUARNDEL");

    // An installation tree without its diskettes: taken, with a warning.
    Ran bare = with({"--system", u.path("system"), "--install", u.path("install"), "--force"});
    EXPECT_EQ(bare.status, 0) << bare.out;
    EXPECT_NE(bare.out.find("holds no DISK_0 and DISK_1"), std::string::npos) << bare.out;

    // machine.ini a link to a file outside DIR: the link is replaced.
    const std::string outside = u.path("elsewhere.txt");
    qtest::write_host_file(outside, "the user's file");
    fs::remove(u.machine());
    fs::create_symlink(outside, u.machine());
    EXPECT_EQ(with({"--system", u.path("system"), "--force"}).status, 0);
    EXPECT_EQ(qtest::read_host_file(outside), "the user's file");
    EXPECT_FALSE(fs::is_symlink(u.machine()));
    EXPECT_NE(qtest::read_host_file(u.machine()).find("[drive C]"), std::string::npos);
}

// The tool's two streams apart.
struct Streams {
    int status = -1;
    std::string out, err;
};
Streams run_apart(const std::vector<std::string>& argv) {
    qtest::ScratchDir dir("streams");
    // The command is filled by position, so the values must keep the order of its fields:
    // arguments, environment, an empty string, then the output and error paths.
    qtest::Ended ended = qtest::run_process({argv, {}, "", dir.path("out"), dir.path("err")}, 30);
    // The values in the braces are computed before dir is destroyed, so the stream files are still
    // there to be read.
    return {ended.status, qtest::read_host_file(dir.path("out")), qtest::read_host_file(dir.path("err"))};
}

TEST(UserSystem, HelpAndVersionAnswerOnStandardOutputAndUsageErrorsOnStandardError) {
    for (const char* ask : {"--help", "-h"}) {
        Streams r = run_apart({zavmachine, ask});
        EXPECT_EQ(r.status, 0) << ask;
        EXPECT_NE(r.out.find("zavmachine new DIR --system PATH"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    Streams version = run_apart({zavmachine, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("zavmachine (QUARNDEL) ") + ZAVMACHINE_VERSION + "\n");
    Streams wrong = run_apart({zavmachine, "check", "--fast"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "zavmachine: check: unknown option --fast\nTry 'zavmachine --help'.\n");
}

TEST(UserSystem, CheckRefusesBadUseWithExitTwo) {
    UserSystem u;
    u.write_start();
    // The files that a run needs are left missing on purpose. An accepted check would end with 1
    // here, so a 2 shows that the use itself was refused.
    u.make_machine();
    qtest::write_host_file(u.path("broken.ini"), "[machine]\nboot = C\n");
    // The commands run while the array is built, in the order written. The message check below
    // picks the unknown parameter by its index 3, so a case put in before it shifts that index.
    const Ran cases[] = {
        run({zavmachine, "check", "--machine", u.path("none.ini")}),
        run({zavmachine, "check", "--machine", u.path("broken.ini")}),
        run({zavmachine, "check", "--machine", u.machine(), "--fast"}),
        run({zavmachine, "check", "--machine", u.machine(), "SOURCE=D:\\", "COLOUR=RED"}),
        run({zavmachine, "check", "--machine", u.machine(), "SOURCE=D:\\"}, {{"SOURCE_DATE_EPOCH", "soon"}}),
        run({zavmachine, "show", "--machine", u.path("none.ini")}),
    };
    for (const Ran& r : cases) EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(cases[3].out.find("Invalid Invocation Parameter \"COLOUR=RED\""), std::string::npos) << cases[3].out;
}

TEST(UserSystem, CheckWithoutInstallationDiskettesSaysWhatTheRunWaitsFor) {
    UserSystem u;
    u.write_start();
    u.make_machine();
    const auto before = host_tree(u.path(""));
    // No SOURCE is given, so the run asks for the installation diskettes in A:, where the machine
    // has only its blank target.
    Ran r = u.check({"TYPE=GX"});
    EXPECT_EQ(r.status, 1) << r.out;
    // The run never got to the target: what the machine puts there.
    EXPECT_EQ(lines_of(r, "target "), std::vector<std::string>{"target A: blank (the run formats it)"}) << r.out;
    // The stop is reported once, with the prompt the user would have seen, so the reader knows
    // which diskette was awaited.
    ASSERT_EQ(lines_of(r, "the run stops: ").size(), 1u) << r.out;
    EXPECT_NE(r.out.find("drive A: that the machine does not hold (\"Insert ZAV V2 Install Disk 0 in Drive A:\")"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(host_tree(u.path("")), before);
}

TEST(UserSystem, CheckTakesTheInstallationDiskettesFromTheMediaList) {
    UserSystem u;
    u.write_start();
    u.make_machine();
    int rounds = 0;
    ASSERT_EQ(u.fill_from_checks({"SOURCE=D:\\"}, &rounds).status, 0);
    // The diskettes as images with the installation tree's files.
    for (int disk = 0; disk <= 1; ++disk) {
        std::string image = u.path("machine/disk" + std::to_string(disk) + ".img");
        std::string out;
        ASSERT_EQ(qtest::run_command({zavimg, "create", image, "1440", "DISK " + std::to_string(disk)}, &out), 0)
            << out;
        // The medium belongs to one turn of the loop, so each image is let go before the next is
        // made and before any check reads it.
        std::unique_ptr<zavhost::Medium> medium;
        ASSERT_EQ(zavhost::open_image_medium(image, false, &medium), rc_ok);
        for (const auto& entry : fs::directory_iterator(u.path("install/disk_" + std::to_string(disk)))) {
            std::string name = entry.path().filename().string();
            // host_file wrote the names in small letters; on the diskette they are put in
            // capitals, the form of FAT short names.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
            std::string bytes = qtest::read_host_file(entry.path().string());
            std::unique_ptr<zavhost::OpenFile> file;
            ASSERT_EQ(medium->open_file({name}, zavhost::OpenMode::write_truncate, &file), rc_ok);
            ASSERT_EQ(file->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), rc_ok);
            ASSERT_EQ(file->close(), rc_ok);
        }
    }
    std::string ini = qtest::read_host_file(u.machine());
    // The 22 is the length of the text found: "media" and five spaces make 10, "= " makes 12 and
    // "target.img" 22. The target stays in the list, because after the installation diskettes the
    // run still needs one to write to.
    ini.replace(ini.find("media     = target.img"), 22, "media     = disk0.img disk1.img target.img");
    qtest::write_host_file(u.machine(), ini);
    const auto before = host_tree(u.path(""));
    // No options at all: the source can only come from the diskettes in the media list.
    Ran r = u.check({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.lines.back(), "the run can complete") << r.out;
    EXPECT_EQ(host_tree(u.path("")), before);
    // Without the second diskette the run cannot go past the first.
    fs::remove(u.path("machine/disk1.img"));
    Ran short_of_one = u.check({});
    EXPECT_EQ(short_of_one.status, 1) << short_of_one.out;
    EXPECT_NE(short_of_one.out.find("Install Disk 1"), std::string::npos) << short_of_one.out;
}

TEST(UserSystem, ShowListsEveryDriveAndWritesNothing) {
    UserSystem u;
    u.write_start();
    std::string out;
    ASSERT_EQ(qtest::run_command({zavimg, "create", u.path("hd.img"), "4M", "WORK"}, &out), 0) << out;
    u.make_machine({"--hard-disk", u.path("hd.img")});
    const auto before = host_tree(u.path(""));
    Ran r = run({zavmachine, "show", "--machine", u.machine()});
    ASSERT_EQ(r.status, 0) << r.out;
    // One line for each drive, in the order of the letters, so the tests below can go by index.
    ASSERT_EQ(r.lines.size(), 4u) << r.out;
    EXPECT_EQ(r.lines[0], "A: removable, image target.img, blank, media: target.img");
    // The folder and hard disk lines are compared by their beginning only; what follows is left
    // open.
    EXPECT_EQ(r.lines[1].rfind("C: fixed, folder ../system/, a usable folder, no label, ", 0), 0u) << r.lines[1];
    EXPECT_EQ(r.lines[2].rfind("D: fixed, folder ../install/, a usable folder, no label, ", 0), 0u) << r.lines[2];
    EXPECT_EQ(r.lines[3].rfind("E: fixed, image ../hd.img, empty, label WORK, 4", 0), 0u) << r.lines[3];
    // Without its image drive A: must still be listed, as not ready, and not drop out of the list.
    fs::remove(u.path("machine/target.img"));
    Ran empty = run({zavmachine, "show", "--machine", u.machine()});
    EXPECT_EQ(empty.lines[0], "A: removable, nothing (target.img cannot be used or does not exist), not ready, media: target.img");
    fs::remove(u.path("machine/target.img"));
    // Puts the blank target back, because the snapshot taken at the start includes it.
    qtest::write_host_file(u.path("machine/target.img"), std::string(1440 * 1024, '\0'));
    EXPECT_EQ(host_tree(u.path("")), before);
}

TEST(UserSystem, ACopyKeepsItsDateAndTwoRunsUnderSourceDateEpochWriteTheSameImage) {
    // Two users with the same system, written at different times.
    UserSystem one, two;
    const std::vector<std::string> options{"SOURCE=D:\\", "TYPE=VTS"};
    int rounds = 0;
    for (UserSystem* u : {&one, &two}) {
        u->write_start();
        u->make_machine();
        // Each system is filled on its own, so both have the same set of files before the bytes
        // and dates are made to differ or agree below.
        ASSERT_EQ(u->fill_from_checks(options, &rounds).status, 0);
    }
    // Copy the first tree's bytes over the second, with other dates: every
    // source date is later than the epoch, except CMD.EXE's, which is kept.
    for (const auto& entry : fs::recursive_directory_iterator(one.path("system"))) {
        if (!entry.is_regular_file()) continue;
        // Relative to the root of the first user, so the path keeps its leading system/ and can be
        // used under the second user as it is.
        std::string relative = fs::relative(entry.path(), one.path("")).string();
        qtest::write_host_file(two.path(relative), qtest::read_host_file(entry.path().string()));
        // 1700000000 is later than the epoch of 1600000000, as are the dates just given to the
        // first user's files by writing them. The two sets differ, so equal images show that the
        // epoch replaced them.
        set_mtime(two.path(relative), 1700000000);
    }
    const std::int64_t old_date = 981173107;  // 2001-02-03 04:05:07 UTC
    // Must come after the copying loop, which would otherwise set the second CMD.EXE to the later
    // date again. This date is earlier than the epoch, so it has to survive in both images.
    set_mtime(one.host_file("C:\\ZAV\\CMD.EXE"), old_date);
    set_mtime(two.host_file("C:\\ZAV\\CMD.EXE"), old_date);

    const std::map<std::string, std::string> fixed{{"SOURCE_DATE_EPOCH", epoch}, {"TZ", "QDL-02"}};
    Ran a = one.real_run(options, fixed);
    ASSERT_EQ(a.status, 0) << a.out;
    Ran b = two.real_run(options, fixed);
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string image_one = qtest::read_host_file(one.path("machine/target.img"));
    EXPECT_EQ(image_one.size(), 1440u * 1024);
    // Compared inside EXPECT_TRUE so that a difference does not print two whole images.
    EXPECT_TRUE(image_one == qtest::read_host_file(two.path("machine/target.img")));

    if (qtest::have_program("mdir")) {
        std::string zav = mdir(one.path("machine/target.img"), "/ZAV");
        // Kept (local time, to two seconds), and clamped to the epoch.
        auto line_of = [&](const std::string& name) {
            // Gives an empty string when the name is not listed; the searches below then fail in
            // the ordinary way and show the listing.
            for (const auto& line : qtest::split_lines(zav))
                if (line.rfind(name, 0) == 0) return line;
            return std::string();
        };
        // 04:05:07 UTC is 06:05:07 two hours to the east, and FAT keeps only even seconds, so
        // 06:05:06 is stored and 6:05 shown.
        EXPECT_NE(line_of("CMD      EXE").find("2001-02-03   6:05"), std::string::npos) << zav;
        // A file dated after the epoch takes the epoch itself: 12:26:40 UTC, which is 14:26 in
        // this zone.
        EXPECT_NE(line_of("GXSHELL  EXE").find("2020-09-13  14:26"), std::string::npos) << zav;
    }

    // Without the epoch the clock is the host's: the serial numbers differ.
    fs::remove(two.path("machine/target.img"));
    // The first runs filled both diskettes. Blank ones are needed again, as the run asks before it
    // formats a diskette with files.
    qtest::write_host_file(two.path("machine/target.img"), std::string(1440 * 1024, '\0'));
    fs::remove(one.path("machine/target.img"));
    qtest::write_host_file(one.path("machine/target.img"), std::string(1440 * 1024, '\0'));
    ASSERT_EQ(one.real_run(options).status, 0);
    ASSERT_EQ(two.real_run(options).status, 0);
    EXPECT_FALSE(qtest::read_host_file(one.path("machine/target.img")) ==
                 qtest::read_host_file(two.path("machine/target.img")));
}

// A host folder's files in a new FAT image, through the host's engine.
void folder_into_image(const std::string& folder, const std::string& image) {
    std::string out;
    ASSERT_EQ(qtest::run_command({zavimg, "create", image, "8M", "ZAVSYS"}, &out), 0) << out;
    std::unique_ptr<zavhost::Medium> medium;
    ASSERT_EQ(zavhost::open_image_medium(image, false, &medium), rc_ok);
    // The iterator gives a folder before what lies in it, so make_dir has always made the parent
    // by the time a file is opened in it.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        zavhost::MediumPath path;
        // Builds the path one name at a time: zav/dll/x.dll becomes {"ZAV", "DLL", "X.DLL"}.
        for (const auto& part : fs::relative(entry.path(), folder)) {
            std::string name = part.string();
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
            path.push_back(name);
        }
        if (entry.is_directory()) {
            ASSERT_EQ(medium->make_dir(path), rc_ok) << entry.path();
            // A folder has no bytes to copy; its contents come as later entries of the same loop.
            continue;
        }
        std::string bytes = qtest::read_host_file(entry.path().string());
        std::unique_ptr<zavhost::OpenFile> file;
        ASSERT_EQ(medium->open_file(path, zavhost::OpenMode::write_truncate, &file), rc_ok) << entry.path();
        ASSERT_EQ(file->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), rc_ok);
        ASSERT_EQ(file->close(), rc_ok);
    }
}

TEST(UserSystem, ASystemInAFatImageIsCheckedAndRunLikeAFolder) {
    UserSystem u;
    u.write_start();
    u.make_machine();
    const std::vector<std::string> options{"SOURCE=D:\\", "TYPE=GX"};
    int rounds = 0;
    // The filling is done while the system is still a folder, since write_missing writes host
    // files. Only then is the full folder copied into the image.
    ASSERT_EQ(u.fill_from_checks(options, &rounds).status, 0);
    folder_into_image(u.path("system"), u.path("system.img"));
    // --force is needed because make_machine has already written the machine file. The target
    // stays, still blank, as only checks have run so far.
    Ran made = run({zavmachine, "new", u.path("machine"), "--system", u.path("system.img"), "--install",
                    u.path("install"), "--program", "C:\\TOOLS\\QUARNDEL.EXE", "--force"});
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string before = qtest::read_host_file(u.path("system.img"));
    Ran check = u.check(options);
    EXPECT_EQ(check.status, 0) << check.out;
    // The system image is compared as a whole, so even a changed date inside it would show that
    // the check wrote to it.
    EXPECT_TRUE(qtest::read_host_file(u.path("system.img")) == before);
    // The real run comes last, after the comparison, because only the check has to leave the image
    // as it was.
    Ran real = u.real_run(options);
    EXPECT_EQ(real.status, 0) << real.out;
}

}  // namespace
