// zavimg as users and tests run it.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fat_test_support.h"

namespace {

using namespace fattest;
namespace fs = std::filesystem;

// The path comes from the build as a macro. Kept as a std::string, it can stand first in an argv
// list and be joined into the shell command of the map test.
const std::string zavimg = HOST_FAT_ZAVIMG;

// Each size is created by zavimg and judged from outside it: the byte count by the host's file
// system, the label by the engine, and the volume's structure by fsck.fat where that is installed.
TEST(Zavimg, CreatesImagesOfTheSizeGivenInKibOrWithASuffix) {
    Scratch scratch;
    struct Row {
        const char* size;
        std::uint64_t bytes;
    };
    // A bare number counts KiB, so 1440 means 1,474,560 bytes. The last row needs the 64-bit
    // operand because 2 << 30 is 2,147,483,648, one more than a 32-bit int can hold.
    for (const Row& row : {Row{"1440", 1440 * 1024}, Row{"720K", 720 * 1024}, Row{"32M", 32 << 20},
                           Row{"2G", std::uint64_t{2} << 30}}) {
        SCOPED_TRACE(row.size);
        const std::string img = scratch.path("a.img");
        std::string out;
        ASSERT_EQ(run({zavimg, "create", img, row.size, "ZAVSYS"}, &out), 0) << out;
        EXPECT_EQ(fs::file_size(img), row.bytes);
        auto m = open_image(img, true);
        std::string label;
        EXPECT_EQ(m->query_label(&label), rc_ok);
        EXPECT_EQ(label, "ZAVSYS");
        if (have("fsck.fat")) {
            EXPECT_TRUE(fsck_clean(img, &out)) << out;
        }
        // The rows share one path and create refuses a file that exists, so without this removal
        // the second row would fail.
        fs::remove(img);
    }
}

TEST(Zavimg, BlankImagesAreAllZero) {
    Scratch scratch;
    const std::string img = scratch.path("b.img");
    std::string out;
    ASSERT_EQ(run({zavimg, "create", "--blank", img, "1440"}, &out), 0) << out;
    // One comparison covers both the length and the content: 1,474,560 bytes, none of them set.
    EXPECT_EQ(read_host_file(img), std::string(1440 * 1024, '\0'));
}

TEST(Zavimg, RefusesBadRequestsWithAMessageAndLeavesNoFile) {
    Scratch scratch;
    const std::string img = scratch.path("never.img");
    struct Row {
        std::vector<std::string> args;
        const char* says;
    };
    // The two rows that end in the --help hint pin the line breaks as well, so the hint has to
    // follow its message on a line of its own. The others look only for the telling words.
    const Row rows[] = {
        {{"create", img, "100"}, "no layout"},
        {{"create", img, "3G"}, "no layout"},
        {{"create", img, "1.44M"}, "not a size"},
        {{"create", img, "1440X"}, "not a size"},
        {{"create", img, "1440", "MUCH.TOO.LONG"}, "not a valid volume label"},
        {{"create", img}, "create needs FILE and SIZE\nTry 'zavimg --help'.\n"},
        {{"create", "--bogus", img, "1440"}, "unknown option"},
        {{"frobnicate"}, "unknown command"},
        {{}, "no command given\nTry 'zavimg --help'.\n"},
        {{"ls", img}, "No such file or directory"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv{zavimg};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::string out;
        // Any non-zero status will do here. The exact status for a host error is pinned in
        // ErrorsGiveTheHostsReasonNotAReturnCode.
        EXPECT_NE(run(argv, &out), 0) << out;
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
        // The rows share this one path, so a file left behind by an early row would also spoil the
        // ls row, which counts on the image being absent.
        EXPECT_FALSE(fs::exists(img));
    }
}

TEST(Zavimg, ListsADirectoryWithSizesAndAttributes) {
    Scratch scratch;
    const std::string img = scratch.path("l.img");
    {
        // The inner scope lets go of the engine's medium before zavimg is started, so the two do
        // not hold the image at the same time.
        auto m = engine_image(img, 1440, "ZAVSYS");
        ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
        ASSERT_EQ(put_file(*m, "ZAV/CMD.EXE", pattern(12345, 1)), rc_ok);
        ASSERT_EQ(put_file(*m, "ZAV/KEEP.SYS", "x"), rc_ok);
        // Three attributes are set, and the listing is expected to show them as RHS followed by a
        // dash for each of the two that are not.
        ASSERT_EQ(m->set_attributes(P("ZAV/KEEP.SYS"), attribute_read_only | attribute_hidden | attribute_system), rc_ok);
    }
    std::string out;
    // The directory was made as ZAV and is asked for as /zav, so this also covers the lower-case
    // spelling and the forward slash. The missing directory further down is asked for with a
    // backslash.
    ASSERT_EQ(run({zavimg, "ls", img, "/zav"}, &out), 0) << out;
    EXPECT_NE(out.find("ZAVSYS"), std::string::npos) << out;
    EXPECT_NE(out.find("CMD.EXE"), std::string::npos) << out;
    EXPECT_NE(out.find("12345"), std::string::npos) << out;
    EXPECT_NE(out.find("RHS--"), std::string::npos) << out;
    // With no directory named, ls lists the root, where ZAV itself appears as an entry marked
    // <DIR>.
    ASSERT_EQ(run({zavimg, "ls", img}, &out), 0) << out;
    EXPECT_NE(out.find("<DIR>"), std::string::npos) << out;

    EXPECT_NE(run({zavimg, "ls", img, "\\NOWHERE"}, &out), 0);
    EXPECT_NE(out.find("no such directory in the image"), std::string::npos) << out;
    const std::string blank = scratch.path("blank.img");
    ASSERT_EQ(run({zavimg, "create", "--blank", blank, "360"}, &out), 0) << out;
    EXPECT_NE(run({zavimg, "ls", blank}, &out), 0);
    EXPECT_NE(out.find("not a FAT volume: the image is blank (all zero)"), std::string::npos) << out;
    // A file of some other kind is no blank diskette.
    const std::string text = scratch.path("notes.txt");
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before zavimg reads it. At 2048 bytes the file reaches past offsets 510
    // and 511, which hold 'x' and therefore no signature.
    std::ofstream(text) << std::string(2048, 'x');
    EXPECT_NE(run({zavimg, "ls", text}, &out), 0);
    EXPECT_NE(out.find("not a FAT volume: no boot signature"), std::string::npos) << out;
    EXPECT_EQ(out.find("blank"), std::string::npos) << out;
}

// The system's tools write a label in capitals, whatever was typed.
TEST(Zavimg, CreateWritesTheLabelInCapitals) {
    Scratch scratch;
    const std::string img = scratch.path("small.img");
    std::string out;
    // The label holds a space but is a single element of the argument list, so it reaches zavimg
    // as one argument.
    ASSERT_EQ(run({zavimg, "create", img, "720K", "my disk"}, &out), 0) << out;
    ASSERT_EQ(run({zavimg, "ls", img}, &out), 0) << out;
    EXPECT_NE(out.find("Volume in " + img + " is MY DISK"), std::string::npos) << out;
}

TEST(Zavimg, CreateKeepsAFileThatExistsUnlessForced) {
    Scratch scratch;
    const std::string img = scratch.path("kept.img");
    {
        auto m = engine_image(img, 1440, "KEEPME");
        ASSERT_EQ(put_file(*m, "NOTES.TXT", "mine"), rc_ok);
    }
    // Taken after the engine's medium has gone out of scope, so the copy is the finished volume
    // with NOTES.TXT in it.
    const std::string before = read_host_file(img);
    std::string out;
    EXPECT_EQ(run({zavimg, "create", img, "720K"}, &out), 1) << out;
    EXPECT_NE(out.find("exists"), std::string::npos) << out;
    EXPECT_NE(out.find("--force"), std::string::npos) << out;
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two images
    // of 1.4 MB.
    EXPECT_TRUE(read_host_file(img) == before) << "the volume was touched";

    ASSERT_EQ(run({zavimg, "create", "--force", img, "720K", "NEW"}, &out), 0) << out;
    // The new image is half as long as the old one, so this fails if the old file is overwritten
    // in place without being cut to 737,280 bytes.
    EXPECT_EQ(fs::file_size(img), 720u * 1024);
    std::string label;
    EXPECT_EQ(open_image(img, true)->query_label(&label), rc_ok);
    EXPECT_EQ(label, "NEW");
}

// Errors name the host's reason, never a platform return code.
TEST(Zavimg, ErrorsGiveTheHostsReasonNotAReturnCode) {
    Scratch scratch;
    const std::string foreign = scratch.path("foreign.img");
    // Zero throughout except for the boot signature at bytes 510 and 511. That makes it neither a
    // blank image nor one without a signature, so the refusal has to come from the missing FAT
    // parameters.
    std::string sector(1440 * 1024, '\0');
    sector[510] = '\x55';
    sector[511] = '\xAA';
    write_host_file(foreign, sector);
    fs::create_directories(scratch.path("folder"));
    struct Row {
        std::vector<std::string> args;
        const char* says;
    };
    const Row rows[] = {
        {{"ls", scratch.path("missing.img")}, "No such file or directory"},
        {{"ls", scratch.path("folder")}, "Is a directory"},
        {{"ls", foreign}, "not a FAT volume"},
        {{"create", scratch.path("no/such/folder/x.img"), "1440"}, "No such file or directory"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv{zavimg};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::string out;
        // A reason given by the host ends with exactly 1. The two searches below look for the
        // forms in which a return code would be printed.
        EXPECT_EQ(run(argv, &out), 1) << out;
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
        EXPECT_EQ(out.find("rc "), std::string::npos) << out;
        EXPECT_EQ(out.find("RC="), std::string::npos) << out;
    }
}

}  // namespace

namespace {

// zavimg replaces only what it made: a regular file. A device node, a FIFO,
// a socket or a directory under the name is refused with what it is, at
// once, and left exactly as it was.
TEST(Zavimg, ForceReplacesOnlyARegularFileAndLsWaitsOnNothing) {
    Scratch scratch;
    struct Node {
        const char* name;
        mode_t type;
        const char* says;
    };
    const Node nodes[] = {
        {"fifo", S_IFIFO, "is a FIFO"},
        {"chardev", S_IFCHR, "is a character device"},
        {"socket", S_IFSOCK, "is a socket"},
    };
    for (const Node& n : nodes) {
        SCOPED_TRACE(n.name);
        const std::string node = scratch.path(n.name);
        // The zero device's numbers, on a node the test made and nothing else uses.
        if (::mknod(node.c_str(), n.type | 0600, n.type == S_IFCHR ? makedev(1, 5) : 0) != 0) {
            // Only this node is skipped; the remaining ones are still tested. Making a character
            // device needs a privilege that an ordinary user lacks, while a FIFO needs none.
            std::printf("skipped %s: %s (mknod needs root for a device node)\n", n.name, std::strerror(errno));
            continue;
        }
        // lstat and not stat, here and after the run, so that a symbolic link put in the node's
        // place would be seen as a link and not followed.
        struct stat before {};
        ASSERT_EQ(::lstat(node.c_str(), &before), 0);
        // The first list is spelled out as a vector because the loop deduces its element type from
        // it; the nested braces after it have no type of their own and are converted to that one.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"create", "--force", node, "1440"}, {"create", "--force", "--blank", node, "1440"},
              {"ls", node}}) {
            std::vector<std::string> argv{zavimg};
            argv.insert(argv.end(), args.begin(), args.end());
            std::string out;
            // An ordinary open of a FIFO blocks until its other end is opened, which nobody does
            // here, so a zavimg that opened the node before looking at its kind would hang. The
            // steady clock is not moved by a change of the system time.
            auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(qtest::run_command(argv, &out, {}, 20), 1) << args[0] << ": " << out;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "zavimg waited";
            EXPECT_NE(out.find(n.says), std::string::npos) << out;
            struct stat after {};
            ASSERT_EQ(::lstat(node.c_str(), &after), 0) << "zavimg removed the " << n.name;
            // The mode holds the kind and the permissions, the inode number tells a node that was
            // kept from one made anew, and st_rdev holds the numbers of a device.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
        }
    }
    // The inner folder shows whether the directory's contents survived, not just its name.
    fs::create_directories(scratch.path("folder/inside"));
    std::string out;
    EXPECT_EQ(run({zavimg, "create", "--force", scratch.path("folder"), "1440"}, &out), 1) << out;
    EXPECT_NE(out.find("is a directory"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(scratch.path("folder/inside")));

    // A regular file, and one behind a link, is made anew.
    const std::string img = scratch.path("old.img");
    write_host_file(img, "an old file");
    // The image is named through the link. The file behind it must grow from 11 bytes to 1,474,560
    // while the link stays a link; removing the name first and creating it again would lose the
    // link and leave the old file as it was.
    fs::create_symlink(img, scratch.path("link.img"));
    EXPECT_EQ(run({zavimg, "create", "--force", scratch.path("link.img"), "1440", "NEW"}, &out), 0) << out;
    EXPECT_EQ(fs::file_size(img), 1440u * 1024);
    EXPECT_TRUE(fs::is_symlink(scratch.path("link.img")));
}

// ---- map ----------------------------------------------------------------------

// A FAT12 entry of the volume at `at` in the file, in every table copy.
void set_fat12(const std::string& img, std::uint64_t at, std::uint32_t cluster, std::uint32_t value) {
    // The whole file is read, changed and written back, so the image must not be open elsewhere
    // meanwhile. The value must fit 12 bits, or it would spill into the neighbouring entry.
    std::string bytes = read_host_file(img);
    // The casts matter: where char is signed, a byte such as 0xF7 would be sign-extended and set
    // the upper bits of the result.
    auto u16 = [&](std::uint64_t o) { return static_cast<std::uint8_t>(bytes[o]) | static_cast<std::uint8_t>(bytes[o + 1]) << 8; };
    // These come from the volume's own parameter block: bytes per sector at 11, reserved sectors
    // at 14, sectors per table at 22, and the number of tables at 16.
    const std::uint32_t sector = u16(at + 11), reserved = u16(at + 14), fat_sectors = u16(at + 22);
    const auto copies = static_cast<std::uint8_t>(bytes[at + 16]);
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        const std::uint64_t o = at + std::uint64_t{reserved + copy * fat_sectors} * sector + cluster + cluster / 2;
        std::uint32_t pair = u16(o);
        // An entry is 12 bits, so two of them share three bytes. Entry 100 begins at byte 150 and
        // takes the low 12 bits of the pair; entry 101 begins at byte 151 and takes the high 12,
        // keeping the low nibble that belongs to 100. With 0xFF7 in both, bytes 150 to 152 become
        // F7 7F FF.
        pair = cluster % 2 == 0 ? (pair & 0xF000) | value : (pair & 0x000F) | value << 4;
        bytes[o] = static_cast<char>(pair & 0xFF);
        bytes[o + 1] = static_cast<char>(pair >> 8);
    }
    write_host_file(img, bytes);
}

// A disk of one FAT12 partition from sector 1 that holds the volume image.
std::string partitioned(const std::string& volume) {
    // The volume is placed right behind this one sector, which is why the entry's first sector is
    // 1. The entry begins at 446, with its type at 4, its start at 8 and its length at 12,
    // little-endian. A volume of 360 KB has 720 sectors, 0x2D0, stored as D0 02 00 00.
    std::string mbr(512, '\0');
    const std::uint32_t sectors = static_cast<std::uint32_t>(volume.size() / 512);
    char* e = mbr.data() + 446;
    e[4] = 0x01;
    e[8] = 1;
    for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<char>(sectors >> (8 * i) & 0xFF);
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xAA);
    return mbr + volume;
}

// IMG is filled in by with_name. Each row starts with the number of its first cluster and holds up
// to 64, so 354 clusters make five full rows and one of 34. The 12 system sectors are 6 KB, drawn
// as six letters at the scale of one cluster a character.
const char* const fresh_map = R"( Volume in IMG is FRESH
 FAT12, 354 clusters of 1024 bytes, one character a cluster

system SSSSSS
     2 ................................................................
    66 ................................................................
   130 ................................................................
   194 ................................................................
   258 ................................................................
   322 ..................................

 S system area  12 sectors (boot sector, tables, root directory)
 # used         0 clusters, 0 KB
 . free         354 clusters, 354 KB
 B bad          0 clusters, 0 KB
)";

// The same volume with \A.TXT (clusters 2-4), \ZAV (5) and \ZAV\B.BIN (6-7).
const char* const files_map = R"( Volume in IMG is FILES
 FAT12, 354 clusters of 1024 bytes, one character a cluster

system SSSSSS
     2 ######..........................................................
    66 ................................................................
   130 ................................................................
   194 ................................................................
   258 ................................................................
   322 ..................................

 S system area  12 sectors (boot sector, tables, root directory)
 # used         6 clusters, 6 KB
 . free         348 clusters, 348 KB
 B bad          0 clusters, 0 KB
)";

// The letters follow the files' sizes: 3000 bytes take three clusters of 1024, the directory one,
// and 1025 bytes two, since the last byte needs a cluster to itself. That makes 6 used and 348
// free.
const char* const owners_map = R"( Volume in IMG is FILES
 FAT12, 354 clusters of 1024 bytes, one character a cluster

system SSSSSS
     2 aaabcc..........................................................
    66 ................................................................
   130 ................................................................
   194 ................................................................
   258 ................................................................
   322 ..................................

 S system area  12 sectors (boot sector, tables, root directory)
 # used         6 clusters, 6 KB
 . free         348 clusters, 348 KB
 B bad          0 clusters, 0 KB

 a \A.TXT  2-4
 b \ZAV  5
 c \ZAV\B.BIN  6-7
)";

// Bad clusters 100, 101 and 300 on the volume with files, one file's chain
// looping back on itself, and a cluster that no entry reaches.
const char* const damaged_map = R"( Volume in IMG is FILES
 FAT12, 354 clusters of 1024 bytes, one character a cluster

system SSSSSS
     2 aaabcc..........................................................
    66 ..................................BB............................
   130 ................................................................
   194 ................................................................
   258 ..........................................B.....................
   322 .........................#........

 S system area  12 sectors (boot sector, tables, root directory)
 # used         7 clusters, 7 KB
 . free         344 clusters, 344 KB
 B bad          3 clusters, 3 KB

 a \A.TXT  2-4
 b \ZAV  5
 c \ZAV\B.BIN  6-7
 # used by no file or directory  1 cluster
)";

// Only the first IMG is replaced, the one in the heading. A text without it would make replace
// throw, because find would return npos.
std::string with_name(const char* text, const std::string& name) {
    std::string s = text;
    s.replace(s.find("IMG"), 3, name);
    return s;
}

TEST(Zavimg, MapDrawsTheSystemAreaUsedFreeAndBadClustersAsPlainTextWhenRedirected) {
    Scratch scratch;
    const std::string fresh = scratch.path("fresh.img");
    // The returned medium is dropped at once; only the file it leaves is wanted.
    engine_image(fresh, 360, "FRESH");
    const std::string files = scratch.path("files.img");
    {
        auto m = engine_image(files, 360, "FILES");
        // The order of these writes decides the cluster numbers in the expected maps: A.TXT first,
        // then the directory, then the file within it.
        ASSERT_EQ(put_file(*m, "A.TXT", pattern(3000, 1)), rc_ok);
        ASSERT_EQ(m->make_dir(P("ZAV")), rc_ok);
        ASSERT_EQ(put_file(*m, "ZAV/B.BIN", pattern(1025, 2)), rc_ok);
    }
    const std::string damaged = scratch.path("damaged.img");
    // The damage goes into a copy, because files.img is still needed intact for its own cases and
    // for the partitioned disk.
    fs::copy_file(files, damaged);
    // In the drawing, 100 and 101 are columns 34 and 35 of the row that starts at 66, and 300 is
    // column 42 of the row that starts at 258.
    for (std::uint32_t c : {100u, 101u, 300u}) set_fat12(damaged, 0, c, 0xFF7);
    // The chain now runs 2, 3, 4, 2 and has no end mark, so following it blindly would never
    // finish. The map must stop and still give the file clusters 2-4 once.
    set_fat12(damaged, 0, 4, 2);      // \A.TXT's last cluster leads back to its first
    // This cluster counts as used but gets no owner's letter. With the three bad ones it takes the
    // free count from 348 to 344.
    set_fat12(damaged, 0, 347, 0xFFF);  // lost: an end mark no entry leads to
    const std::string disk = scratch.path("disk.img");
    write_host_file(disk, partitioned(read_host_file(files)));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {"fresh", {fresh}, with_name(fresh_map, fresh)},
        {"with files", {files}, with_name(files_map, files)},
        {"whose files", {files, "--files"}, with_name(owners_map, files)},
        {"bad clusters, a loop and a lost cluster", {damaged, "--files"}, with_name(damaged_map, damaged)},
        {"a partition", {disk, "--partition", "1", "--files"}, with_name(owners_map, disk + " partition 1")},
        {"a partition, = form", {disk, "--partition=1"}, with_name(files_map, disk + " partition 1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{zavimg, "map"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        // A terminal's colours only on a terminal: TERM and all, the output here is a pipe.
        ASSERT_EQ(qtest::run_command(argv, &out, {{"TERM", "xterm-256color"}}), 0) << out;
        EXPECT_EQ(out, c.expected);
    }

    std::string out;
    // On a terminal (script's) the kinds are coloured, unless NO_COLOR says no.
    if (have("script")) {
        // script passes this string to a shell, so the paths in it must hold nothing that a shell
        // would split or expand. With -e script returns the command's own exit status, and the
        // typescript goes to /dev/null.
        const std::string shell = "exec " + zavimg + " map " + damaged;
        ASSERT_EQ(qtest::run_command({"script", "-qec", shell, "/dev/null"}, &out, {{"TERM", "xterm"}}), 0) << out;
        // The colour must enclose the whole run of equal letters; an escape sequence around each
        // letter would not match.
        EXPECT_NE(out.find("\x1b[41;97mBB\x1b[0m"), std::string::npos) << out;
        EXPECT_NE(out.find("\x1b[44;97mSSSSSS\x1b[0m"), std::string::npos) << out;
        ASSERT_EQ(qtest::run_command({"script", "-qec", shell, "/dev/null"}, &out, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}), 0)
            << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        EXPECT_NE(out.find("..BB.."), std::string::npos) << out;
    } else {
        std::printf("colours not checked: no script(1) for a terminal\n");
    }
    // Without --partition the disk is read as a volume. Its first sector carries the signature but
    // holds a partition table and no FAT parameters.
    EXPECT_EQ(run({zavimg, "map", disk}, &out), 1) << out;
    EXPECT_NE(out.find("not a FAT volume"), std::string::npos) << out;
    EXPECT_EQ(run({zavimg, "map", disk, "--partition", "2"}, &out), 1) << out;
    EXPECT_NE(out.find("partition 2: the entry is empty"), std::string::npos) << out;
    const std::string blank = scratch.path("blank.img");
    ASSERT_EQ(run({zavimg, "create", "--blank", blank, "360"}, &out), 0) << out;
    EXPECT_EQ(run({zavimg, "map", blank}, &out), 1) << out;
    EXPECT_NE(out.find("the image is blank"), std::string::npos) << out;
}

}  // namespace
