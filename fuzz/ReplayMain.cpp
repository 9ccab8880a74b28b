// The replay driver of a fuzz target where libFuzzer is not available (the compiler is not clang): runs
// every seed, then a fixed number of mutations of them, drawn from a fixed seed, so that a sanitizer build
// checks the target on the same inputs every time. The mutations are those that find a reader's faults:
// flipped and replaced bytes, numbers at the integer and float limits spliced in, cut and doubled parts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzTarget.h"

namespace {

struct Random {
  uint64_t state;
  uint64_t Next()
  {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
};

const char* const kSplices[] = {
    "2147483647", "-2147483648", "4294967296", "1000000000", "99999999999999999999",
    "1e39",       "-1e39",       "nan",        "inf",        "-inf",
    "0",          "-1",          "None",       "(",          ")",
    ",",          "\"",          "[",          "]",          "{",
    "}",          "\n",          "\t",         " "};

std::string Mutate(std::string s, Random& r)
{
  const int steps = 1 + static_cast<int>(r.Below(4));
  for (int k = 0; k < steps; ++k) {
    const size_t at = r.Below(s.size() + 1);
    switch (r.Below(6)) {
      case 0:
        if (!s.empty()) s[r.Below(s.size())] ^= static_cast<char>(1u << r.Below(8));
        break;
      case 1:
        if (!s.empty()) s[r.Below(s.size())] = static_cast<char>(r.Next());
        break;
      case 2:
        s.insert(at, kSplices[r.Below(sizeof kSplices / sizeof kSplices[0])]);
        break;
      case 3:
        s.resize(at);
        break;
      case 4:
        s.erase(at, r.Below(16));
        break;
      default: {
        const size_t from = r.Below(s.size() + 1);
        s.insert(at, s.substr(from, r.Below(64)));
        break;
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <mutations per seed> <random seed>\n", argv[0]);
    return 2;
  }
  const long mutations = std::strtol(argv[1], nullptr, 10);
  Random r{std::strtoull(argv[2], nullptr, 10) * 0x9E3779B97F4A7C15ull + 1};
  const std::vector<std::string> seeds = quorfuzz::Seeds();
  size_t runs = 0;
  for (const std::string& seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    ++runs;
    std::string current = seed;
    for (long m = 0; m < mutations; ++m) {
      // Mostly from the last mutation (deeper changes), sometimes from the seed again.
      current = Mutate(r.Below(4) == 0 ? seed : current, r);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(current.data()), current.size());
      ++runs;
    }
  }
  std::printf("replay: %zu inputs from %zu seeds\n", runs, seeds.size());
  return 0;
}
