// The libraries of the running system's \ZAV\DLL\ that a boot system needs,
// by group. Data only, so that other tools can list the files.
#pragma once

#include <cstddef>

enum LibraryGroup {
    library_common,           // every type
    library_video_removable,  // basic type on a removable target: the initialising video handler
    library_video_fixed,      // basic type on a fixed target: the display-adapter video handler
    library_graphical,        // GX and VTS types
    library_vts,              // VTS type, after the graphical group
};

struct LibraryRow {
    LibraryGroup group;
    const char* name;
};

extern const LibraryRow library_set[];
extern const std::size_t library_set_size;
