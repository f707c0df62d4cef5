// Arbitrary bytes as the running system's CONFIG.SYS, for each system type.
#include <initializer_list>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (cfgfuzz::SystemType type : {cfgfuzz::SystemType::basic, cfgfuzz::SystemType::gx, cfgfuzz::SystemType::vts}) {
        cfgfuzz::prepare_machine(type, true);
        cfgfuzz::put_file("C:\\CONFIG.SYS", data, size);
        cfgfuzz::generate_and_check();
    }
    cfgfuzz::release_machine();
    return 0;
}
