// Arbitrary bytes as a FAT image: mounted, walked, read and written through
// the Medium interface. Whatever the bytes, every call must return.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_fat_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzfat::exercise(data, size);
    return 0;
}
