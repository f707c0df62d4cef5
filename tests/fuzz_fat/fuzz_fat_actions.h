// What the fuzzer does with one image, and the seed images it starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzfat {

// The image is the input followed by zeros up to this size, so that short
// inputs (seeds with their empty tail cut off) stand for whole volumes.
inline constexpr std::uint64_t image_bytes = 4 * 1024 * 1024;

void exercise(const std::uint8_t* data, std::size_t size);

struct Seed {
    std::string name;
    std::vector<std::uint8_t> bytes;  // trailing zeros cut off
};
std::vector<Seed> make_seeds();

}  // namespace fuzzfat
