// What both configuration fuzz targets share: a machine on which every copy
// succeeds, one generator run, and the check that the file it wrote holds
// every statement on a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cfgfuzz {

enum class SystemType { basic, gx, vts };

// A fresh machine: boot drive C: current, target A: with its system folders.
void prepare_machine(SystemType type, bool removable_target);
void put_file(const char* path, const std::uint8_t* data, std::size_t size);
void use_install_tree();
// Everything the runs of one input allocated, freed again.
void release_machine();

// write_generated_config on the machine, and the checks of what it left.
// Aborts when the run stops (with every copy succeeding nothing may stop
// it) or leaves a file open; when the file lacks its closing statement or
// holds a line that is neither empty nor one whole statement that a known
// keyword opens; and when a copy comes from elsewhere than the boot drive's
// \ZAV or goes elsewhere than into the target's system folders.
void generate_and_check();

}  // namespace cfgfuzz
