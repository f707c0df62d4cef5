// Arbitrary bytes as the installation diskette's CONFIG.SYS of a basic-type
// run, staged or in an installation tree, for a removable and a fixed target.
#include <initializer_list>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool tree : {false, true}) {
        for (bool removable : {true, false}) {
            cfgfuzz::prepare_machine(cfgfuzz::SystemType::basic, removable);
            if (tree) cfgfuzz::use_install_tree();
            cfgfuzz::put_file(tree ? "C:\\INST\\DISK_1\\CONFIG.SYS" : "C:\\QDLSTAGE\\CONFIG.SYS", data, size);
            cfgfuzz::generate_and_check();
        }
    }
    cfgfuzz::release_machine();
    return 0;
}
