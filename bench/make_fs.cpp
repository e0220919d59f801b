// kvr_make_fs: writes a synthetic game file system (FAT, zdata_NN.big
// archives, .bh files) or the loose files of a mod, for the benchmarks.
//
//   kvr_make_fs <dir> (--size-gb X | --size-mb X) --files N [--archives K] [--seed S]
//   kvr_make_fs --mod <dir> --files N --size-mb X [--seed S] [--prefix data/mods/]
//
// Prints one line per archive, "archive <name> <bytes> <files> <replace
// target or -> <its size>", then a summary line "fs ..." (or "mod ...").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "fs_gen.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kvr_make_fs <dir> (--size-gb X | --size-mb X) --files N [--archives K] [--seed S]\n"
               "       kvr_make_fs --mod <dir> --files N --size-mb X [--seed S] [--prefix P]\n");
  return 2;
}

bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == 0 && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, prefix = "data/mods/";
  bool mod = false;
  double size_mb = -1, files = -1, archives = 0, seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    double v = 0;
    if (a == "--mod") {
      mod = true;
    } else if (a == "--prefix" && has_value) {
      prefix = argv[++i];
    } else if ((a == "--size-gb" || a == "--size-mb" || a == "--files" || a == "--archives" || a == "--seed") &&
               has_value) {
      if (!ParseNumber(argv[++i], v)) return Usage();
      if (a == "--size-gb") size_mb = v * 1024;
      if (a == "--size-mb") size_mb = v;
      if (a == "--files") files = v;
      if (a == "--archives") archives = v;
      if (a == "--seed") seed = v;
    } else if (a.rfind("--", 0) != 0 && dir.empty()) {
      dir = a;
    } else {
      return Usage();
    }
  }
  if (dir.empty() || size_mb < 0 || files < 1) return Usage();
  const uint64_t bytes = uint64_t(size_mb * 1048576.0);
  try {
    if (mod) {
      kvr::bench::TModGenOptions o;
      o.Dir = dir;
      o.Files = uint32_t(files);
      o.TotalBytes = bytes;
      o.Seed = uint64_t(seed);
      o.Prefix = prefix;
      const uint64_t written = kvr::bench::GenerateModFiles(o);
      std::printf("mod %s bytes %llu files %u\n", dir.c_str(), static_cast<unsigned long long>(written), o.Files);
      return 0;
    }
    kvr::bench::TFsGenOptions o;
    o.Dir = dir;
    o.TotalBytes = bytes;
    o.Files = uint32_t(files);
    o.Archives = uint32_t(archives);
    o.Seed = uint64_t(seed);
    const kvr::bench::TFsGenReport r = kvr::bench::GenerateFileSystem(o);
    for (const auto& a : r.Archives)
      std::printf("archive %s %llu %u %s %u\n", a.Name.c_str(), static_cast<unsigned long long>(a.Size), a.Files,
                  a.ReplaceTarget.empty() ? "-" : a.ReplaceTarget.c_str(), a.ReplaceTargetSize);
    std::printf("fs %s bytes %llu files %u compressed %u fsh %u archives %zu last %s\n", dir.c_str(),
                static_cast<unsigned long long>(r.Bytes), r.Files, r.Compressed, r.Fsh, r.Archives.size(),
                r.LastArchive.c_str());
  } catch (const kvr::KvrError& e) {
    std::fprintf(stderr, "kvr_make_fs: %s\n", e.what());
    return 1;
  }
  return 0;
}
