// The machine every configuration run starts from, for the tests and the
// fuzz targets alike.
#pragma once

namespace cfgtest {

// A fresh platform and record of the run: the boot drive C: current, the
// program in its root with the run's staging folder C:\QDLSTAGE, and the
// target A: with its system folders.
void prepare_config_machine();

}  // namespace cfgtest
