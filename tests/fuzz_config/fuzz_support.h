// What both configuration fuzz targets share: a machine on which every copy
// succeeds, one generator run, and the check that the file it wrote holds
// every statement on a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cfgfuzz {

enum class SystemType { basic, gx, vts };

// A fresh machine: boot drive C: current, target A: with its system folders.
void prepare_machine(SystemType type, bool removable_target);
void put_file(const char* path, const std::uint8_t* data, std::size_t size);
void use_install_tree();
// Everything the runs of one input allocated, freed again.
void release_machine();

// write_generated_config on the machine; aborts when the run stops, for
// with every copy succeeding nothing may stop it.
std::string generate();

// Aborts unless the file ends with its closing statement and every line is
// empty or one statement that a known keyword opens, whole.
void check_statements(const std::string& file);
// Aborts unless every copy went from the boot drive's \ZAV into the
// target's system folders.
void check_copies();

}  // namespace cfgfuzz
