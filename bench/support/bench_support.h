// What the benchmarks share: running a program to its end, its peak memory
// and system calls, figures over repeated rounds, and goal lines that say
// whether a goal is met. Benchmarks print figures; they assert nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

struct Child {
    int status = -1;
    double seconds = 0;
    double user = 0, system = 0;  // CPU seconds
};

// Runs argv to its end, every standard handle on /dev/null (standard output
// into out when one is named), with the inherited environment less every
// ZAV_ variable, plus extra.
Child run(const std::vector<std::string>& argv, const Env& extra = {}, const fs::path& out = {});

// Whether a program of that name is on PATH.
bool have(const std::string& tool);

// The peak resident set of one run, in KiB, measured from a small process of
// its own; -1 when it could not be measured. *status: the run's exit status.
long peak_kib(const std::vector<std::string>& argv, const Env& extra, int* status);

// System calls of one whole run (strace -f -c); -1 without strace.
long system_calls(const std::vector<std::string>& argv, const Env& extra, std::string* table = nullptr);
// The calls of one name in such a table ("  0.40 0.000012 3 4 fdatasync";
// "total" for all of them); 0 when it is not there.
long calls_in_table(const std::string& table, const std::string& name);

// A series of measurements: its median and spread.
struct Figures {
    double median = 0, q1 = 0, q3 = 0, low = 0, high = 0;
    std::size_t count = 0;
};
Figures figures_of(std::vector<double> values);
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b);  // a[i] / b[i]

enum class Goal { at_most, at_least };
// "  what   0.62  (IQR 0.60-0.65, range 0.55-0.71, 30 rounds)   goal <= 0.70  met"
// Returns whether the median meets the goal.
bool goal_line(const std::string& what, const Figures& f, Goal goal, double bound);
// A single figure (no spread), e.g. a count.
bool goal_value(const std::string& what, double value, Goal goal, double bound, const std::string& unit = "");
void figure_line(const std::string& what, const Figures& f, double scale, const std::string& unit);

// A fresh all-zero image file of that size (sparse).
void zero_image(const fs::path& path, std::uint64_t bytes);

// A scratch folder under the system's temporary folder, removed at the end.
struct Scratch {
    explicit Scratch(const std::string& name);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path path;
};

// From the trace of a run: the files it copied onto the drive (letter), laid
// out under out as they lie on the target, found on the host through the
// demo machine's folders. The generated CONFIG.SYS is added as a small file.
// Returns the number of files; -1 when a source cannot be found.
long tree_from_trace(const fs::path& machine, const fs::path& trace, char drive, const fs::path& out);

// What the mtools script does beyond mformat and mcopy: mattrib calls (each
// its flags and files, e.g. {"-r", "+a", "::/ZAVLDR"}) and a sync of the
// image file (which fsyncs it).
struct MtoolsSteps {
    std::vector<std::vector<std::string>> mattrib;
    bool sync = false;
};

// mformat of an image of that size and one mcopy -s of the tree's entries,
// then the further steps. Seconds, or a negative value when a step failed.
double mtools_script(const fs::path& image, std::uint64_t bytes, const fs::path& tree, const MtoolsSteps& more = {});

// The extents a file lies in once its bytes are on the disk (filefrag -s);
// -1 with the reason in *why when filefrag is missing or the file system
// cannot tell (no FIEMAP).
long extents(const fs::path& file, std::string* why);

// A fresh file to of from's size whose bytes are from's data ranges
// (SEEK_DATA), written in order by plain sequential writes; holes stay holes.
bool write_in_order(const fs::path& from, const fs::path& to);

}  // namespace bench
