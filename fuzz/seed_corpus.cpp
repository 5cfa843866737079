// Writes the seed corpus of every harness into a directory: one folder per
// harness, one file per seed. Usage: fuzz_seeds <directory>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/seeds.h"

// Writes one harness's seeds into Root/Harness, replacing what was there; returns whether all were written.
static bool WriteSeeds(const std::filesystem::path &Root, const char *Harness,
                       const std::vector<fuzzcheck::Seed> &Seeds) {
  std::filesystem::path Folder = Root / Harness;
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  for (const fuzzcheck::Seed &Seed : Seeds) {
    std::ofstream File(Folder / Seed.Name, std::ios::binary);
    File.write(reinterpret_cast<const char *>(Seed.Input.data()), static_cast<std::streamsize>(Seed.Input.size()));
    if (!File) {
      std::fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", Harness, Seed.Name.c_str());
      return false;
    }
  }
  return true;
}

// Writes every harness's seeds; returns 0, or 1 when a file could not be written.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
    return 2;
  }
  std::filesystem::path Root = argv[1];
  bool Written = WriteSeeds(Root, "format", fuzzcheck::FormatSeeds()) &&
                 WriteSeeds(Root, "devpath", fuzzcheck::DevPathSeeds()) &&
                 WriteSeeds(Root, "flash", fuzzcheck::FlashSeeds()) &&
                 WriteSeeds(Root, "bootpath", fuzzcheck::BootPathSeeds()) &&
                 WriteSeeds(Root, "entry", fuzzcheck::EntrySeeds()) &&
                 WriteSeeds(Root, "smbios", fuzzcheck::SmbiosSeeds());
  return Written ? 0 : 1;
}
