// Machines for the program's stages: a running system on drive C (a
// folder), installation diskettes and targets as images, a source tree on D.
#pragma once

#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace ptest {

// The framed display as the screen dump shows it (UTF-8).
std::string box_top();
std::string box_bottom();
std::string framed_blank();
// A framed row holding text centred as the message area centres it.
std::string framed_centred(const std::string& text);
// A text row of the banner: text from the given screen column.
std::string framed_at(const std::string& text, int first_column);
// The arrow line of the copy display, as the dump shows it.
std::string copy_arrows();

// The running system: \ZAV\FORMAT.COM, \ZAV\CMD.EXE and the program's
// folder C:\TOOLS.
void make_system_drive(const qtest::Machine& m);
// Every file a whole run of the type copies from the running system.
void make_full_system(const qtest::Machine& m, bool graphical, bool vts);
// Installation diskettes: disk0.img ("DISK 0", KELPWARD.COM) and disk1.img
// ("DISK 1", KEYBOARD.DCP, VTBL850.DCP, CONFIG.SYS). Needs mtools.
void make_install_disks(const qtest::Machine& m, bool with_installer = true);
// The same files as a SOURCE= tree in images/ (drive D: as a folder).
void make_source_tree(const qtest::Machine& m, bool with_installer = true);
// Puts a host file into the root of an image (mtools).
void put_into_image(const qtest::Machine& m, const std::string& image, const std::string& name,
                    const std::string& bytes);
// An image with the boot signature but no FAT parameter block.
void make_foreign_image(const qtest::Machine& m, const std::string& image, unsigned kib);
bool have_mtools();

// A machine file with drive C (the system folder), removable A: and B:
// holding the named media (empty text: an empty drive), and D: the source
// tree folder.
qtest::MachineSpec standard_spec(const std::string& a_medium, const std::string& b_medium);

// Trace lines with the operation word in order of appearance; index of the
// first line that begins with the text, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& prefix, int from = 0);
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace ptest
