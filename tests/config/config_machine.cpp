/*
 * Resets the platform and the run's record before filling them in, since a new record would
 * overwrite paths set earlier.
 */
#include "config_machine.h"

#include "run/run_context.h"
#include "fake_platform.h"
#include "runtime/format.h"

namespace cfgtest {

void prepare_config_machine() {
    fake::reset();
    run = RunContext{};
    copy_text(run.program_dir, sizeof run.program_dir, "C:");
    copy_text(run.staging_dir, sizeof run.staging_dir, "C:\\QDLSTAGE");
    fake::make_dir(run.staging_dir);
    fake::make_dir(run.target_library_dir);
}

}  // namespace cfgtest
