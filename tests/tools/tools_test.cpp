// The host tools behave like their neighbours (mtools, dosfstools): --help
// and --version, usage errors with status 2; the install puts them, the
// demo loader and the manual pages under a prefix; the pages are clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

// Runs the command-line tools as child processes and judges them by exit status and captured
// output. The tests hand run_tool an argument vector, and sometimes environment variables, and get
// back a Streams with the status and both outputs as text. tools() and manual_pages() supply the
// lists that the version, option and groff tests loop over, and both adapt to whether zavmachine
// is there. The tests pass no data to one another and work in scratch folders; the install test
// also touches the build folder's manifest, which a KeptManifest holds for the length of the
// install.
struct Streams {
    int status = -1;
    std::string out;
    std::string err;
};

// Sends the two outputs to separate files in a scratch folder and reads them back after the
// process has ended, so a test can demand that one of them is empty. The texts are in the result
// before the scratch folder goes out of scope.
Streams run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    qtest::ScratchDir streams("qdl-tool");
    qtest::Command command;
    command.argv = argv;
    command.env = env;
    command.out_path = streams.path("out");
    command.err_path = streams.path("err");
    qtest::Ended ended = qtest::run_process(command, 60);
    Streams s;
    s.status = ended.status;
    s.out = qtest::read_host_file(command.out_path);
    s.err = qtest::read_host_file(command.err_path);
    return s;
}

// The name serves three ways: as the label in a failure, as the first word expected from
// --version, and as the stem of the page in section 1, so it must match the tool's own spelling.
struct Tool {
    const char* name;
    std::string path;
};

// quarndel is left out here; the help and version test adds it, while the option check against the
// manual pages runs on this list as it stands.
std::vector<Tool> tools() {
    std::vector<Tool> list{{"zavimg", ZAVIMG_BINARY}, {"zavdemo", ZAVDEMO_BINARY}};
#ifdef ZAVMACHINE_BINARY
    list.push_back({"zavmachine", ZAVMACHINE_BINARY});
#endif
    return list;
}

TEST(HostTools, AnswerHelpOnStandardOutputAndTheirVersion) {
    std::vector<Tool> all = tools();
    all.push_back({"quarndel", QUARNDEL_BINARY});
    for (const Tool& tool : all) {
        SCOPED_TRACE(tool.name);
        Streams help = run_tool({tool.path, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_NE(help.out.find("usage: "), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        // One form for every tool, as the neighbours' tools write it.
        Streams version = run_tool({tool.path, "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        // The whole output is compared, so an extra line or a missing newline fails: for zavimg it
        // is "zavimg (QUARNDEL) ", the project's version and one newline.
        EXPECT_EQ(version.out, std::string(tool.name) + " (QUARNDEL) " + PROJECT_VERSION_TEXT + "\n");
        EXPECT_EQ(version.err, "");
    }
}

// --help and --version alone are answered by the host before any machine
// file is read; with anything beside them, or in another case, they are the
// program's arguments.
TEST(HostTools, QuarndelHelpNeedsNoMachineFileAndOtherArgumentsReachTheProgram) {
    qtest::ScratchDir here("qdl-help");
    // none.ini is not created, so an answer with status 0 shows that no machine file was needed.
    const std::map<std::string, std::string> no_machine{{"ZAV_MACHINE", here.path("none.ini")}};
    Streams help = run_tool({QUARNDEL_BINARY, "--help"}, no_machine);
    EXPECT_EQ(help.status, 0) << help.err;
    for (const char* named : {"ZAV_MACHINE", "ZAV_SCRIPT", "ZAV_SCREEN", "ZAV_TRACE", "ZAV_FAULT", "ZAV_FAULT_COUNT",
                              "SOURCE_DATE_EPOCH", "NO_COLOR", "quarndel ?", "quarndel(1)", "zav-machine(5)"})
        EXPECT_NE(help.out.find(named), std::string::npos) << named << "\n" << help.out;
    // The status is enough here, since the text of --version is checked in the test above.
    EXPECT_EQ(run_tool({QUARNDEL_BINARY, "--version"}, no_machine).status, 0);

    // The program's own answers stand: no machine file is the host's 125,
    // and on a machine the program calls --HELP an invalid parameter.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--HELP"}, {"--help", "TYPE=VTS"}, {"TYPE=VTS", "--version"}}) {
        // The three argument lists cover another case, an option followed by an argument, and an
        // option that comes after one.
        std::vector<std::string> argv{QUARNDEL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        Streams s = run_tool(argv, no_machine);
        // The host answers 125 when it looks for the machine file and finds none, which shows that
        // it did not take the option for itself.
        EXPECT_EQ(s.status, 125) << args[0];
        EXPECT_EQ(s.out, "");
    }
    // The smallest machine for this check: one fixed drive C: whose medium is an empty folder.
    // With it the arguments get past the host to the program.
    qtest::Machine m;
    m.make_dir("system");
    qtest::MachineSpec spec;
    qtest::DriveSpec c;
    c.letter = 'C';
    c.removable = "no";
    c.medium = "system";
    spec.drives = {c};
    m.write_machine(spec);
    qtest::RunOptions options;
    options.args = {"--help", "TYPE=VTS"};
    qtest::RunResult r = m.run(options);
    // 3 comes from the program, unlike the host's 125 above. The argument went in as --help and is
    // named as --HELP in the message, so the check also covers the change to upper case.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.out.find("Invalid Invocation Parameter \"--HELP\""), std::string::npos) << r.out;
}

TEST(HostTools, AUsageErrorNamesWhatIsWrongOnStandardErrorWithStatus2) {
    // names is a piece of text that the first line of the error output must contain.
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        const char* names;
    };
    const Case cases[] = {
        {ZAVIMG_BINARY, {}, "no command given"},
        {ZAVIMG_BINARY, {"format", "x.img"}, "unknown command format"},
        {ZAVIMG_BINARY, {"create", "x.img"}, "create needs FILE and SIZE"},
        {ZAVIMG_BINARY, {"create", "--quick", "x.img", "1440"}, "unknown option --quick"},
        {ZAVIMG_BINARY, {"create", "x.img", "1440", "LABEL", "more"}, "not more"},
        {ZAVIMG_BINARY, {"ls"}, "ls needs FILE"},
        {ZAVIMG_BINARY, {"map"}, "map needs FILE"},
        {ZAVIMG_BINARY, {"map", "x.img", "more"}, "map takes FILE, not more"},
        {ZAVIMG_BINARY, {"map", "x.img", "--colour"}, "map: unknown option --colour"},
        {ZAVIMG_BINARY, {"map", "x.img", "--partition", "5"}, "map: --partition is 1 to 4, not 5"},
        {ZAVDEMO_BINARY, {}, "no OUTDIR given"},
        {ZAVDEMO_BINARY, {"--colour"}, "unknown option --colour"},
        {ZAVDEMO_BINARY, {"one", "two"}, "one OUTDIR only"},
        {ZAVDEMO_BINARY, {"dir", "--hard-disk=full"}, "not a value of --hard-disk: full"},
#ifdef ZAVMACHINE_BINARY
        {ZAVMACHINE_BINARY, {}, "no command"},
        {ZAVMACHINE_BINARY, {"make", "dir"}, "unknown command make"},
        {ZAVMACHINE_BINARY, {"new", "dir"}, "new needs --system PATH"},
        {ZAVMACHINE_BINARY, {"show", "extra"}, "show: unknown argument extra"},
#endif
    };
    qtest::ScratchDir here("qdl-usage");
    for (const Case& c : cases) {
        std::vector<std::string> argv{c.tool};
        // Arguments that are exactly x.img or dir become paths in the scratch folder, so a tool
        // that went ahead by mistake would write there and the checks below would see it. Others,
        // such as --hard-disk=full, go through unchanged.
        for (const std::string& a : c.args) argv.push_back(a == "x.img" || a == "dir" ? here.path(a) : a);
        SCOPED_TRACE(c.tool + " " + c.names);
        Streams s = run_tool(argv);
        EXPECT_EQ(s.status, 2) << s.err;
        // One line that names what is wrong, and one that points to --help.
        std::string name = fs::path(c.tool).filename().string();
        std::vector<std::string> lines = qtest::split_lines(s.err);
        // This must stop the test on a mismatch, because the lines below index both elements.
        ASSERT_EQ(lines.size(), 2u) << s.err;
        EXPECT_EQ(lines[0].rfind(name + ": ", 0), 0u) << s.err;
        EXPECT_NE(lines[0].find(c.names), std::string::npos) << s.err;
        EXPECT_EQ(lines[1], "Try '" + name + " --help'.");
        EXPECT_EQ(s.out, "");
        // A refused command must leave nothing behind, also where the rest of its arguments would
        // do, as in create --quick x.img 1440.
        EXPECT_FALSE(fs::exists(here.path("x.img")));
        EXPECT_FALSE(fs::exists(here.path("dir")));
    }
}

// ---- manual pages ---------------------------------------------------------------

std::vector<std::string> manual_pages() {
    std::vector<std::string> pages{"quarndel.1", "zavimg.1", "zavdemo.1", "zav-machine.5"};
    // Decided at run time by the page's presence, whereas tools() goes by a macro set at build
    // time; the two can differ.
    if (fs::exists(std::string(MAN_FOLDER) + "/zavmachine.1")) pages.push_back("zavmachine.1");
    return pages;
}

// zavdemo writes over no machine it finds in the folder (the user's own
// target diskette among its media) unless --force.
TEST(Zavdemo, RefusesAFolderThatHoldsAMachineUnlessForced) {
    qtest::ScratchDir scratch("qdl-demo");
    const std::string dir = scratch.path("machine");
    Streams first = run_tool({ZAVDEMO_BINARY, dir});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string ini = qtest::read_host_file(dir + "/machine.ini");
    // The user's boot diskette, made on this machine.
    qtest::write_host_file(dir + "/target.img", qtest::pattern_bytes(1440 * 1024, 3));
    // The added note tells the user's file from a freshly generated one, so an overwrite shows
    // even if the tool would write the same text again.
    qtest::write_host_file(dir + "/machine.ini", ini + "; the user's note\n");
    Streams again = run_tool({ZAVDEMO_BINARY, dir});
    // A refusal is status 1, apart from the 2 of a usage error.
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("already holds a machine"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(qtest::read_host_file(dir + "/target.img"), qtest::pattern_bytes(1440 * 1024, 3));
    EXPECT_EQ(qtest::read_host_file(dir + "/machine.ini"), ini + "; the user's note\n");
    // One medium alone is a machine too.
    const std::string other = scratch.path("other");
    // Four bytes are no disk image, yet the folder must still be refused.
    qtest::write_host_file(other + "/disk0.img", "mine");
    EXPECT_EQ(run_tool({ZAVDEMO_BINARY, other}).status, 1);
    EXPECT_EQ(qtest::read_host_file(other + "/disk0.img"), "mine");

    Streams forced = run_tool({ZAVDEMO_BINARY, dir, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // The note is gone and the text equals the first run's, so the generated machine file must
    // come out the same from run to run.
    EXPECT_EQ(qtest::read_host_file(dir + "/machine.ini"), ini);
}

TEST(ManualPages, GroffWarnsAboutNothing) {
    if (!qtest::have_program("groff")) GTEST_SKIP() << "groff is not installed: the manual pages are not checked";
    for (const std::string& page : manual_pages()) {
        SCOPED_TRACE(page);
        std::string out;
        // -z suppresses the formatted page and -ww turns on all warnings, so what is left in out
        // is complaints. The status alone would not do, as groff can warn and still end with 0.
        EXPECT_EQ(qtest::run_command({"groff", "-man", "-ww", "-z", std::string(MAN_FOLDER) + "/" + page}, &out), 0);
        EXPECT_EQ(out, "");
    }
}

// What --help offers, the page describes.
TEST(ManualPages, NameEveryOptionTheToolsHelpOffers) {
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.name);
        std::string page = qtest::read_host_file(std::string(MAN_FOLDER) + "/" + tool.name + ".1");
        ASSERT_FALSE(page.empty());
        std::string plain;
        // Drops just the backslash of each pair; the minus is added on the next turn. So \-\-force
        // in the page becomes --force, which can then be compared with the help text.
        for (std::size_t i = 0; i < page.size(); ++i) {
            if (page.compare(i, 2, "\\-") == 0) continue;  // roff's minus sign
            plain += page[i];
        }
        std::string help = run_tool({tool.path, "--help"}).out;
        std::set<std::string> options;
        // The match ends at the first character that is neither a lower-case letter nor a hyphen,
        // so --hard-disk=full yields --hard-disk.
        std::regex option("--[a-z][a-z-]*");
        for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
            options.insert(it->str());
        // Without this, a help text with no options in it would pass the loop below unchecked.
        EXPECT_FALSE(options.empty());
        for (const std::string& o : options) EXPECT_NE(plain.find(o), std::string::npos) << o;
    }
}

// ---- the install -------------------------------------------------------------------

// cmake --install writes the build's install_manifest.txt; a test puts back
// what was there (a user's own install), or nothing.
class KeptManifest {
public:
    // had_ is initialised from path_, so path_ must stay declared before it: members are
    // initialised in the order of their declaration.
    KeptManifest() : path_(std::string(BUILD_FOLDER) + "/install_manifest.txt"), had_(fs::exists(path_)) {
        if (had_) text_ = qtest::read_host_file(path_);
    }
    // Also runs when a failed ASSERT leaves the test early. If there was no manifest before,
    // removing one that the install did not get to write does no harm, since fs::remove just
    // returns false.
    ~KeptManifest() {
        if (had_) qtest::write_host_file(path_, text_);
        else fs::remove(path_);
    }

private:
    std::string path_;
    // Keeps a manifest that was absent apart from one that was empty; text_ is empty in both
    // cases.
    bool had_;
    std::string text_;
};

TEST(Install, PutsTheToolsTheLoaderAndThePagesUnderThePrefixAndTheyRunFromThere) {
    qtest::ScratchDir scratch("qdl-install");
    const std::string prefix = scratch.path("prefix");
    std::string out;
    {
        // The inner block ends the object's life right after the install, so the check that
        // follows sees the manifest already put back.
        KeptManifest kept;
        ASSERT_EQ(qtest::run_command({CMAKE_PROGRAM, "--install", BUILD_FOLDER, "--prefix", prefix}, &out), 0) << out;
    }
    EXPECT_EQ(qtest::read_host_file(std::string(BUILD_FOLDER) + "/install_manifest.txt").find(prefix),
              std::string::npos)
        << "the build's manifest names the prefix the test removes";

    std::vector<std::string> wanted{"bin/quarndel", "bin/zavimg", "bin/zavdemo", "share/man/man1/quarndel.1.gz",
                                    "share/man/man1/zavimg.1.gz", "share/man/man1/zavdemo.1.gz",
                                    "share/man/man5/zav-machine.5.gz", "share/doc/quarndel/README.md",
                                    "share/doc/quarndel/host.md", "share/doc/quarndel/booting.md",
                                    "share/doc/quarndel/demo.md", "share/bash-completion/completions/quarndel",
                                    "share/bash-completion/completions/zavimg",
                                    "share/bash-completion/completions/zavmachine",
                                    "share/bash-completion/completions/zavdemo"};
#ifdef ZAVMACHINE_BINARY
    wanted.push_back("bin/zavmachine");
#endif
    if (fs::exists(std::string(MAN_FOLDER) + "/zavmachine.1")) wanted.push_back("share/man/man1/zavmachine.1.gz");
#ifdef DEMO_LOADER_BUILT
    wanted.push_back("share/quarndel/ZAVLDR");
#endif
    // EXPECT rather than ASSERT, so one run lists the missing files together. A folder of the same
    // name does not count.
    for (const std::string& file : wanted) EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;

    // The installed tools alone, as a user runs them: the demo machine, then
    // a boot diskette on it.
    const std::string machine = scratch.path("machine");
    Streams made = run_tool({prefix + "/bin/zavdemo", machine});
    ASSERT_EQ(made.status, 0) << made.err;
#ifdef DEMO_LOADER_BUILT
    EXPECT_EQ(made.err, "") << "the installed zavdemo did not find the installed loader";
    // Compares bytes, so the loader in the demo system must be the one installed under the prefix.
    EXPECT_EQ(qtest::read_host_file(machine + "/system/ZAVLDR"),
              qtest::read_host_file(prefix + "/share/quarndel/ZAVLDR"));
#endif
    qtest::write_host_file(machine + "/script.txt", "key enter\n");
    Streams run = run_tool({prefix + "/bin/quarndel", "TYPE=VTS", "SOURCE=D:\\INSTALL"},
                           {{"ZAV_MACHINE", machine + "/machine.ini"}, {"ZAV_SCRIPT", machine + "/script.txt"}});
    EXPECT_EQ(run.status, 0) << run.err;
    // Closes the chain: zavdemo made the machine, quarndel wrote its target diskette, and zavimg
    // now reads that diskette back.
    Streams listed = run_tool({prefix + "/bin/zavimg", "ls", machine + "/target.img", "\\ZAV"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("CMD.EXE"), std::string::npos) << listed.out;
    // Without man this last check is left out, but the test is not skipped, since the checks
    // before it still count.
    if (qtest::have_program("man")) {
        // -M limits the search to the prefix and -w prints where the page is instead of showing
        // it, so a page installed elsewhere on the system cannot satisfy this.
        EXPECT_EQ(qtest::run_command({"man", "-M", prefix + "/share/man", "-w", "zav-machine"}, &out), 0) << out;
    }
}

}  // namespace
