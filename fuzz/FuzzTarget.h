// The entry point every fuzz target defines, as libFuzzer calls it: one input, any bytes. The same
// targets build without libFuzzer (the compiler is not clang) with a replay driver of our own, so that
// their corpus and a fixed number of seeded mutations run in every sanitizer build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quorfuzz {

// The seed inputs of the target, written by the target's seed program into the corpus folder.
std::vector<std::string> Seeds();

}  // namespace quorfuzz
