// Writes the fuzzer's seed images (valid volumes made by the engine) into a folder.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz_fat_actions.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_fat_seeds FOLDER\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    auto seeds = fuzzfat::make_seeds();
    for (const auto& seed : seeds) {
        std::ofstream out(std::string(argv[1]) + "/" + seed.name + ".img", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) return 1;
    }
    return seeds.size() == 4 ? 0 : 1;
}
