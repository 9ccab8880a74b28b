// Writes the target's seeds into a folder (the corpus a run starts from): seed-00, seed-01, ...
#include <cstdio>
#include <fstream>

#include "FuzzTarget.h"

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> seeds = quorfuzz::Seeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%02zu", i);
    std::ofstream out(std::string(argv[1]) + name, std::ios::binary | std::ios::trunc);
    out << seeds[i];
    if (!out) return 1;
  }
  return 0;
}
