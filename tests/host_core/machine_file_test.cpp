/*
 * Checks how machine.ini is read, both from a text in memory and from a file on disk. A faulty
 * text must be refused with a message that names the file and the fault, and a good one must fill
 * a MachineConfig with the expected values. parse_machine() gets the text, the file name for its
 * messages and the folder that relative media are joined to; load_machine() takes a path and finds
 * that text and folder itself. Both return false and set the error text when they refuse.
 */
#include <gtest/gtest.h>

#include "platform/host/machine/machine_file.h"
#include "support/scratch.h"

using zavhost::MachineConfig;
using zavhost::parse_machine;

namespace {

// The message is searched for inside the error, so a row may give only the first part of a long
// line.
struct BadMachine {
    const char* text;
    const char* message;  // what the one line must say, after the file name
};

const BadMachine bad_machines[] = {
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\n\n\n[drive A]\ncolour = 7\n",
     "machine.ini:8: unknown key 'colour' in [drive A]"},
    {"[machine]\nversion = 2.x\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\n", "machine.ini:2: bad version '2.x'"},
    {"[machine]\nversion = 300.1\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\n", "machine.ini:2: bad version"},
    {"[machine]\nversion = 20\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\n", "machine.ini:2: bad version"},
    {"[machine]\nboot = D\nprogram = C:\\Q.EXE\n[drive C]\n", "machine.ini:2: boot drive D has no [drive D] section"},
    {"[machine]\nboot = C\ncurrent = E\nprogram = C:\\Q.EXE\n[drive C]\n",
     "machine.ini:3: current drive E has no [drive E] section"},
    {"[machine]\nboot = CC\nprogram = C:\\Q.EXE\n[drive C]\n", "machine.ini:2: bad boot drive 'CC'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\n[drive 1]\n", "machine.ini:5: bad drive letter '1'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\nremovable = maybe\n",
     "machine.ini:5: bad removable 'maybe' (expected yes or no) in [drive C]"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\nread-only = 1\n", "machine.ini:5: bad read-only '1'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\ncolours = 0x1G0\n[drive C]\n", "machine.ini:4: bad colours '0x1G0'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\ncolours = 256\n[drive C]\n", "machine.ini:4: bad colours '256'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\nfirmware = fancy\n[drive C]\n", "machine.ini:4: bad firmware 'fancy'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[disk C]\n", "machine.ini:4: unknown section '[disk C]'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C\n", "machine.ini:4: section header '[drive C' lacks its ']'"},
    {"boot = C\n", "machine.ini:1: key 'boot' outside a section"},
    {"[machine]\nboot C\n", "machine.ini:2: expected 'key = value'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\n[drive c]\n", "machine.ini:5: second [drive C] section"},
    {"[machine]\nboot = C\nboot = C\n", "machine.ini:3: key 'boot' given twice in [machine]"},
    {"[machine]\nboot = C\nprogram = Q:\\Q.EXE\n[drive C]\n", "machine.ini:3: program 'Q:\\Q.EXE' is on a drive without"},
    {"[machine]\nboot = C\nprogram = C:\\TOOLS\\QUARNDEL.EXE2\n[drive C]\n", "machine.ini:3: program"},
    {"[machine]\nboot = C\nprogram = QUARNDEL.EXE\n[drive C]\n", "machine.ini:3: program 'QUARNDEL.EXE' is not a full ZAV path"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\nlabel = TWELVE_CHARS\n", "machine.ini:5: label 'TWELVE_CHARS' is longer"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\npartition = 5\n",
     "machine.ini:5: bad partition '5' (expected 1 to 4, a primary partition) in [drive C]"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\npartition = 0\n", "machine.ini:5: bad partition '0'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\npartition = 12\n", "machine.ini:5: bad partition '12'"},
    {"[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\npartition = 1\npartition = 2\n",
     "machine.ini:6: key 'partition' given twice in [drive C]"},
    {"[drive C]\n", "no [machine] section"},
    {"[machine]\nprogram = C:\\Q.EXE\n[drive C]\n", "no 'boot' key in [machine]"},
};

TEST(MachineFile, EachFaultNamesTheFileTheLineAndTheFault) {
    for (const BadMachine& bad : bad_machines) {
        // Made anew for each row, so that a message left from the row before cannot pass for this
        // one's.
        MachineConfig m;
        std::string error;
        EXPECT_FALSE(parse_machine(bad.text, "machine.ini", "/machines/one", &m, &error)) << bad.text;
        EXPECT_NE(error.find(bad.message), std::string::npos) << "got: " << error << "\nwanted: " << bad.message;
    }
}

TEST(MachineFile, ReadsEveryKeyWithCommentsCaseAndDefaults) {
    // Mixes what the reader accepts: comments after ; and #, also behind a value, names of
    // sections and keys in either case, blanks around the parts, and slashes in the program's
    // path.
    const char* text =
        "; a machine for the tests\n"
        "[Machine]   # the machine itself\n"
        "  VERSION =  20.30  ; shown as 2.3\n"
        "Boot = c\n"
        "program = c:/tools/quarndel.exe\n"
        "FIRMWARE = Advanced\n"
        "colours = 0x1F\n"
        "[DRIVE a]\n"
        "medium = media/target.img\n"
        "media = disk0.img  /abs/disk1.img\n"
        "Read-Only = YES\n"
        "Partition = 2\n"
        "[drive C]\n"
        "medium = system/\n"
        "label = zavsys\n"
        "[drive D]\n";
    MachineConfig m;
    std::string error;
    ASSERT_TRUE(parse_machine(text, "m.ini", "/machines/one", &m, &error)) << error;
    // The version is two whole numbers around a dot and not a decimal fraction: 20.30 gives 20 and
    // 30.
    EXPECT_EQ(m.version_major, 20);
    EXPECT_EQ(m.version_minor, 30);
    EXPECT_EQ(m.boot, 'C');
    // The text has no "current" key, so the boot drive is the current one.
    EXPECT_EQ(m.current, 'C');
    // The path is stored in upper case with backslashes, whichever way it was written.
    EXPECT_EQ(m.program, "C:\\TOOLS\\QUARNDEL.EXE");
    EXPECT_TRUE(m.advanced_firmware);
    EXPECT_EQ(m.colours, 0x1F);
    const auto& a = m.drive('A');
    EXPECT_TRUE(a.present);
    // No key says so: A is removable by default, while C and D below are not.
    EXPECT_TRUE(a.removable);
    EXPECT_TRUE(a.read_only);
    // A relative path is joined to the machine's folder; the absolute one in the list below is
    // kept as it stands.
    EXPECT_EQ(a.medium, "/machines/one/media/target.img");
    ASSERT_EQ(a.media.size(), 2u);
    EXPECT_EQ(a.media[0], "/machines/one/disk0.img");
    EXPECT_EQ(a.media[1], "/abs/disk1.img");
    EXPECT_EQ(a.partition, 2);
    EXPECT_EQ(m.drive('C').partition, 0) << "the whole medium by default";
    EXPECT_EQ(m.drive('C').label, "ZAVSYS");
    EXPECT_FALSE(m.drive('C').removable);
    EXPECT_TRUE(m.drive('D').present);
    EXPECT_FALSE(m.drive('D').removable);
    // A section without a medium still makes the drive present, while B, which has no section, is
    // absent.
    EXPECT_TRUE(m.drive('D').medium.empty());
    EXPECT_FALSE(m.drive('B').present);
}

TEST(MachineFile, DecimalColoursAndAnExplicitCurrentDrive) {
    MachineConfig m;
    std::string error;
    // No blanks around the equals signs, and the current drive is given in lower case with a
    // colon. It is named before its own section, so it can be checked only once all sections are
    // known. The colours are decimal here, where the test above uses the 0x form.
    ASSERT_TRUE(parse_machine("[machine]\nboot=C\ncurrent=a:\ncolours=23\nprogram=C:\\Q.EXE\n[drive C]\n[drive A]\n",
                              "m.ini", "/x", &m, &error))
        << error;
    EXPECT_EQ(m.current, 'A');
    EXPECT_EQ(m.colours, 23);
}

TEST(MachineFile, AMissingFileIsNamed) {
    MachineConfig m;
    std::string error;
    EXPECT_FALSE(zavhost::load_machine("/nonexistent/machine.ini", &m, &error));
    // The text in brackets is the host's own reason for the failed open, here ENOENT.
    EXPECT_NE(error.find("/nonexistent/machine.ini: cannot read the machine file (No such file or directory)"),
              std::string::npos)
        << error;
}

// The file on disk is read as the text is parsed: every line, the last one
// without its end too, numbered as the editor shows them.
TEST(MachineFile, AFileOnDiskIsReadWholeAndLinesKeepTheirNumbers) {
    qtest::ScratchDir scratch;
    const std::string path = scratch.path("machine.ini");
    MachineConfig m;
    std::string error;
    // Both kinds of line end are mixed, and the last line has none. The CR must not become part of
    // a value, or "C" would not be taken as a drive letter, and the last line must still give the
    // medium "sys".
    qtest::write_host_file(path, "[machine]\r\nboot = C\r\n\r\nprogram = C:\\Q.EXE\n[drive C]\nmedium = sys");
    ASSERT_TRUE(zavhost::load_machine(path, &m, &error)) << error;
    EXPECT_EQ(m.program, "C:\\Q.EXE");
    EXPECT_EQ(m.folder, scratch.dir());
    EXPECT_EQ(m.drive('C').medium, scratch.path("sys"));

    qtest::write_host_file(path, "[machine]\n\n\nnonsense\n");
    EXPECT_FALSE(zavhost::load_machine(path, &m, &error));
    EXPECT_EQ(error, path + ":4: expected 'key = value' or '[section]', found 'nonsense'");

    // A directory does exist, so it gets a message of its own and not that of a missing file.
    EXPECT_FALSE(zavhost::load_machine(scratch.dir(), &m, &error));
    EXPECT_EQ(error, scratch.dir() + ": the machine file is a directory");
}

// A NUL byte is a fault on its line (it would cut a value short for whatever
// reads it as text); an editor's byte-order mark at the start is no fault; a
// diagnostic quotes at most 80 characters of a value.
TEST(MachineFile, ANulByteIsAFaultABomIsNotAndAHugeValueIsQuotedShort) {
    const std::string ok = "[machine]\nboot = C\nprogram = C:\\Q.EXE\n[drive C]\n";
    MachineConfig m;
    std::string error;
    EXPECT_FALSE(parse_machine(ok + std::string("medium = sys\0tem/\n", 18), "machine.ini", "/m", &m, &error));
    EXPECT_EQ(error, "machine.ini:5: a NUL byte in the line");
    // A NUL counts even inside a comment. substr(10) drops the "[machine]" line of ok, 9
    // characters and its line end, since the new text brings its own.
    EXPECT_FALSE(parse_machine(std::string("[machine]\n; a comment \0\n", 24) + ok.substr(10), "machine.ini", "/m", &m, &error));
    EXPECT_EQ(error, "machine.ini:2: a NUL byte in the line");

    // The three bytes are the UTF-8 form of the mark. At the start they are skipped, and the
    // section header behind them is still recognised.
    ASSERT_TRUE(parse_machine("\xEF\xBB\xBF" + ok, "machine.ini", "/m", &m, &error)) << error;
    EXPECT_EQ(m.program, "C:\\Q.EXE");
    EXPECT_FALSE(parse_machine("\xEF\xBB\xBF" + ok + "\xEF\xBB\xBF", "machine.ini", "/m", &m, &error))
        << "a mark elsewhere is text";

    // 2 << 20 is 2097152 characters, far more than a message should carry.
    const std::string huge(2 << 20, 'x');
    EXPECT_FALSE(parse_machine(ok + "removable = " + huge + "\n", "machine.ini", "/m", &m, &error));
    EXPECT_EQ(error, "machine.ini:5: bad removable '" + huge.substr(0, 80) + "...' (expected yes or no) in [drive C]");
    // Here the long text is a line without an equals sign, so another message quotes it; that one
    // must stay short as well.
    EXPECT_FALSE(parse_machine(ok + huge + "\n", "machine.ini", "/m", &m, &error));
    EXPECT_LT(error.size(), 200u);
    // Not cut inside a character.
    std::string utf8;
    // 60 characters of two bytes each make 120 bytes. The quote keeps the first 80 bytes, which
    // are 40 whole characters.
    for (int i = 0; i < 60; ++i) utf8 += "\xC3\xA9";
    EXPECT_FALSE(parse_machine(ok + "removable = " + utf8 + "\n", "machine.ini", "/m", &m, &error));
    EXPECT_NE(error.find("'" + utf8.substr(0, 80) + "...'"), std::string::npos) << error;
}

}  // namespace
