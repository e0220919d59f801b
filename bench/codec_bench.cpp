// Compression codec throughput on 16,000,000 bytes of five kinds of data,
// beside a plain memcpy of the same bytes, and a closing table of what this
// run measured: the rates, the sizes of both encoding modes and their ratio.
// Rates are of uncompressed bytes, in units of 10^6 bytes per CPU second:
// input for compression, output for decompression. The best mode works on
// two cores where it can, so its CPU seconds are those of all its threads,
// and its rate per second of elapsed time is given as well. Figures of other
// encoders, measured elsewhere, are kept in bench/README.md with their dates
// and sources; this program prints only what it measures.
//
//   codec_bench [--text DIR] [--source DIR] [--binary DIR] [--game DIR]
//               [--save DIR] [Google Benchmark flags]
//
// Without a directory a kind's data is generated (the same bytes every run);
// with one, its regular files are read in path order and joined up to
// 16,000,000 bytes, e.g. --source /usr/include --binary /usr/bin. --save
// writes the inputs to DIR/<kind> first, for profiling them elsewhere.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/refpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 16000000;

// --- generated inputs --------------------------------------------------------

// Word lists: the commonest English words first, then made-up words from
// syllables for the long tail, drawn with a Zipf-like law so a few words are
// very frequent and most are rare, as in prose.
std::vector<std::string> Vocabulary(std::mt19937& rng, size_t count) {
  static const char* const kCommon[] = {
      "the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on",
      "are", "with", "as", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had",
      "by", "not", "word", "but", "what", "some", "we", "can", "out", "other", "were", "all",
      "there", "when", "up", "use", "your", "how", "said", "an", "each", "she", "which", "do",
      "their", "time", "if", "will", "way", "about", "many", "then", "them", "would", "write",
      "like", "so", "these", "her", "long", "make", "thing", "see", "him", "two", "has", "look",
      "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most", "people",
      "my", "over", "know", "water", "than", "call", "first", "who", "may", "down", "side",
      "been", "now", "find", "match", "player", "season", "league", "goal", "team", "coach"};
  static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r",
                                        "s", "t", "v", "w", "st", "tr", "pl", "ch", "sh", "th",
                                        "br", "gr", "cl", ""};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "ee", "io"};
  static const char* const kCodas[] = {"", "", "n", "r", "s", "t", "l", "nd", "st", "ng", "ck",
                                       "m", "tion", "ing", "ed", "er", "ly"};
  std::vector<std::string> words(std::begin(kCommon), std::end(kCommon));
  while (words.size() < count) {
    std::string w;
    int syllables = 1 + int(rng() % 3);
    for (int s = 0; s < syllables; ++s) {
      w += kOnsets[rng() % std::size(kOnsets)];
      w += kVowels[rng() % std::size(kVowels)];
      if (s == syllables - 1 || rng() % 3 == 0) w += kCodas[rng() % std::size(kCodas)];
    }
    words.push_back(w);
  }
  return words;
}

// Rank r (0-based) drawn with probability about 1/(r+2).
size_t Zipf(std::mt19937& rng, size_t count) {
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  double r = std::exp(u * std::log(double(count) + 2.0)) - 2.0;
  return std::min(count - 1, size_t(std::max(0.0, r)));
}

std::string Sentence(std::mt19937& rng, const std::vector<std::string>& words) {
  std::string s;
  int n = 5 + int(rng() % 18);
  for (int k = 0; k < n; ++k) {
    std::string w = words[Zipf(rng, words.size())];
    if (k == 0) w[0] = char(std::toupper(uint8_t(w[0])));
    s += w;
    if (k + 1 < n) s += (rng() % 10 == 0) ? ", " : " ";
  }
  s += (rng() % 12 == 0) ? "? " : ". ";
  return s;
}

// English-like prose: sentences in paragraphs wrapped at about 72 columns.
Bytes TextData() {
  std::mt19937 rng(2);
  const std::vector<std::string> words = Vocabulary(rng, 500);
  std::string s;
  s.reserve(kSize + 4096);
  size_t column = 0;
  while (s.size() < kSize) {
    int sentences = 2 + int(rng() % 6);
    for (int k = 0; k < sentences; ++k) {
      std::string t = Sentence(rng, words);
      for (size_t a = 0; a < t.size();) {
        size_t b = t.find(' ', a);
        b = b == std::string::npos ? t.size() : b + 1;
        if (column + (b - a) > 72) {
          s += '\n';
          column = 0;
        }
        s.append(t, a, b - a);
        column += b - a;
        a = b;
      }
    }
    s += "\n\n";
    column = 0;
  }
  s.resize(kSize);
  return Bytes(s.begin(), s.end());
}

// C headers: include guards, defines, prototypes, structs and comments over
// identifiers built from a shared set of parts, as in a system's headers.
Bytes SourceData() {
  std::mt19937 rng(3);
  const std::vector<std::string> words = Vocabulary(rng, 150);
  static const char* const kParts[] = {"get", "set", "buffer", "size", "stream", "file", "open",
                                       "close", "read", "write", "flags", "count", "index",
                                       "node", "list", "init", "free", "alloc", "name", "data",
                                       "mode", "info", "state", "lock", "handle", "type"};
  static const char* const kTypes[] = {"int", "unsigned int", "size_t", "const char *",
                                       "void *", "long", "struct stat *", "uint32_t",
                                       "ssize_t", "off_t", "void", "char *", "double"};
  static const char* const kPrefixes[] = {"__", "_IO_", "pthread_", "sys_", "xml", "png_",
                                          "SSL_", "g_", "str", "mem"};
  const char* prefix = kPrefixes[0];
  auto ident = [&](bool upper) {
    std::string s = prefix;
    int parts = 1 + int(rng() % 3);
    for (int k = 0; k < parts; ++k) {
      if (k) s += '_';
      s += kParts[Zipf(rng, std::size(kParts))];
    }
    if (upper)
      for (auto& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
  };
  std::string s;
  s.reserve(kSize + 4096);
  while (s.size() < kSize) {
    prefix = kPrefixes[rng() % std::size(kPrefixes)];
    std::string guard = ident(true) + "_H";
    s += "/* Copyright (C) 1991-2022 Free Software Foundation, Inc.\n   ";
    s += Sentence(rng, words);
    s += "*/\n\n";
    s += "#ifndef " + guard + "\n#define " + guard + " 1\n\n#include <" +
         kParts[rng() % std::size(kParts)] + ".h>\n\n";
    for (int item = 0, items = 10 + int(rng() % 30); item < items; ++item) {
      switch (rng() % 5) {
        case 0:
          for (int k = 0, n = 2 + int(rng() % 8); k < n; ++k) {
            char num[32];
            std::snprintf(num, sizeof num, (rng() % 2) ? "0x%04x" : "%u", unsigned(1u << (rng() % 12)));
            s += "#define " + ident(true) + "\t" + num + "\n";
          }
          break;
        case 1:
        case 2: {
          s += "extern ";
          s += kTypes[rng() % std::size(kTypes)];
          s += " " + ident(false) + " (";
          for (int k = 0, n = int(rng() % 4); k < n; ++k) {
            if (k) s += ", ";
            s += kTypes[rng() % (std::size(kTypes) - 3)];
            s += " __" + std::string(kParts[rng() % std::size(kParts)]);
          }
          s += ") __THROW __nonnull ((1));\n";
          break;
        }
        case 3:
          s += "\nstruct " + ident(false) + "\n{\n";
          for (int k = 0, n = 2 + int(rng() % 6); k < n; ++k) {
            s += "  ";
            s += kTypes[rng() % (std::size(kTypes) - 3)];
            s += ' ';
            s += kParts[rng() % std::size(kParts)];
            s += ";\t/* ";
            s += words[Zipf(rng, words.size())];
            s += ' ';
            s += words[Zipf(rng, words.size())];
            s += ".  */\n";
          }
          s += "};\n\n";
          break;
        default:
          s += "/* ";
          s += Sentence(rng, words);
          s += " */\n";
          break;
      }
    }
    s += "\n#endif /* " + guard + " */\n";
  }
  s.resize(kSize);
  return Bytes(s.begin(), s.end());
}

void Append(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
void AppendLE32(Bytes& b, uint32_t v) { Append(b, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

// x86-64 executables: functions made of basic blocks that recur across the
// program (compilers emit the same idioms again and again) with call targets
// that differ per use, then string and symbol tables and alignment padding.
Bytes BinaryData() {
  std::mt19937 rng(4);
  const std::vector<std::string> words = Vocabulary(rng, 1500);
  std::vector<Bytes> blocks(400);
  for (Bytes& block : blocks) {
    for (int k = 0, n = 2 + int(rng() % 12); k < n; ++k) {
      switch (rng() % 8) {
        case 0: Append(block, {0x48, 0x89, uint8_t(0x45 + 8 * (rng() % 4)), uint8_t(-8 * int(1 + rng() % 6))}); break;
        case 1: Append(block, {0x48, 0x8B, uint8_t(0x45 + 8 * (rng() % 4)), uint8_t(-8 * int(1 + rng() % 6))}); break;
        case 2: Append(block, {0xE8, 0, 0, 0, 0}); break;  // call, target filled in per use
        case 3: Append(block, {0x89, uint8_t(0xC0 + rng() % 64)}); break;
        case 4: Append(block, {0x85, 0xC0, 0x74, uint8_t(rng() % 64)}); break;
        case 5:
          Append(block, {0xB8});
          AppendLE32(block, rng() % 8 ? uint32_t(rng() % 16) : rng() % 65536);
          break;
        case 6:
          Append(block, {0x48, 0x8D, 0x05});
          AppendLE32(block, 8 * (rng() % 1024));
          break;
        default: Append(block, {0x31, 0xC0}); break;
      }
    }
  }
  Bytes b;
  b.reserve(kSize + 65536);
  uint32_t address = 0x401000;
  while (b.size() < kSize) {
    for (int f = 0, fs = 50 + int(rng() % 200); f < fs; ++f) {
      Append(b, {0x55, 0x48, 0x89, 0xE5});  // push rbp; mov rbp, rsp
      if (rng() % 2) Append(b, {0x48, 0x83, 0xEC, uint8_t(16 * (1 + rng() % 8))});
      for (int k = 0, n = 1 + int(rng() % 8); k < n; ++k) {
        const Bytes& block = blocks[Zipf(rng, blocks.size())];
        const size_t at = b.size();
        b.insert(b.end(), block.begin(), block.end());
        for (size_t c = at; c + 5 <= b.size(); ++c)
          if (b[c] == 0xE8 && b[c + 1] == 0 && b[c + 2] == 0 && b[c + 3] == 0 && b[c + 4] == 0) {
            uint32_t rel = uint32_t(-int32_t(16 * (rng() % 8192)));
            for (int i = 0; i < 4; ++i) b[c + 1 + size_t(i)] = uint8_t(rel >> (8 * i));
            c += 4;
          }
      }
      Append(b, {0xC9, 0xC3});  // leave; ret
      while (b.size() % 16) b.push_back(0x90);
    }
    // Strings, then a symbol table: 24-byte records whose addresses rise.
    for (int k = 0, n = 100 + int(rng() % 300); k < n; ++k) {
      std::string w = words[Zipf(rng, words.size())] + "_" + words[Zipf(rng, words.size())];
      b.insert(b.end(), w.begin(), w.end());
      b.push_back(0);
    }
    for (int k = 0, n = 50 + int(rng() % 200); k < n; ++k) {
      AppendLE32(b, rng() % 20000);
      Append(b, {0x12, 0x00, 0x0E, 0x00});
      address += 16 * (1 + rng() % 64);
      AppendLE32(b, address);
      AppendLE32(b, 0);
      AppendLE32(b, 16 * (1 + rng() % 64));
      AppendLE32(b, 0);
    }
    b.insert(b.end(), rng() % 4096, 0);
  }
  b.resize(kSize);
  return b;
}

// Game textures and fonts: DXT1 blocks of smooth colour gradients with noisy
// pixel indices, 8-bit paletted images of smooth noise, and font pages of
// glyphs on an empty background, each behind a small FSH-style header.
Bytes GameData() {
  std::mt19937 rng(5);
  Bytes b;
  b.reserve(kSize + 300000);
  auto header = [&](uint8_t format, int w, int h) {
    Append(b, {'S', 'H', 'P', 'I'});
    AppendLE32(b, 0);
    AppendLE32(b, 1);
    Append(b, {'G', '1', '0', '1', 'b', 'u', 's', 't'});
    Append(b, {format, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8)});
    Append(b, {0, 0, 0, 0, 0, 0, 0, 0});
  };
  while (b.size() < kSize) {
    switch (rng() % 3) {
      case 0: {  // DXT1, 256 x 256
        header(0x60, 256, 256);
        int r = int(rng() % 32), g = int(rng() % 64), bl = int(rng() % 32);
        for (int by = 0; by < 64; ++by)
          for (int bx = 0; bx < 64; ++bx) {
            auto c565 = [&](int dr, int dg, int db) {
              int rr = std::clamp(r + dr + bx / 8, 0, 31), gg = std::clamp(g + dg + by / 4, 0, 63);
              int bb = std::clamp(bl + db, 0, 31);
              return uint16_t(rr << 11 | gg << 5 | bb);
            };
            uint16_t c0 = c565(2, 3, 1), c1 = c565(-1, -2, 0);
            Append(b, {uint8_t(c0), uint8_t(c0 >> 8), uint8_t(c1), uint8_t(c1 >> 8)});
            uint32_t idx = (bx + by) % 3 == 0 ? rng() : 0x55555555u * uint32_t(by % 3);
            AppendLE32(b, idx);
          }
        break;
      }
      case 1: {  // 8-bit paletted, 256 x 128, with its palette
        header(0x7B, 256, 128);
        for (int k = 0; k < 256; ++k) Append(b, {uint8_t(k), uint8_t(k / 2), uint8_t(255 - k), 255});
        int v = int(rng() % 256);
        for (int y = 0; y < 128; ++y)
          for (int x = 0; x < 256; ++x) {
            if (rng() % 4 == 0) v = std::clamp(v + int(rng() % 7) - 3, 0, 255);
            b.push_back(uint8_t(v));
          }
        break;
      }
      default: {  // font page: 16 x 16 glyphs of 16 x 16 alpha pixels
        header(0x64, 256, 256);
        Bytes page(256 * 256, 0);
        for (int gy = 0; gy < 16; ++gy)
          for (int gx = 0; gx < 16; ++gx) {
            uint32_t shape = rng();
            for (int y = 2; y < 14; ++y)
              for (int x = 3; x < 12; ++x) {
                bool stem = (x == 4 && (shape & 1)) || (x == 10 && (shape & 2)) ||
                            (y == 3 && (shape & 4)) || (y == 8 && (shape & 8)) ||
                            (y == 12 && (shape & 16)) || (x - 3 == (y - 2) * 8 / 12 && (shape & 32));
                if (stem) page[size_t((gy * 16 + y) * 256 + gx * 16 + x)] = 0xFF;
              }
          }
        b.insert(b.end(), page.begin(), page.end());
        break;
      }
    }
  }
  b.resize(kSize);
  return b;
}

Bytes RandomData() {
  std::mt19937 rng(1);
  Bytes b(kSize);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Real files instead: the regular files under `dir`, in path order, joined.
Bytes ReadTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  Bytes b;
  b.reserve(kSize);
  for (const auto& f : files) {
    if (b.size() >= kSize) break;
    std::ifstream in(f, std::ios::binary);
    Bytes part((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    b.insert(b.end(), part.begin(), part.begin() + int64_t(std::min(part.size(), kSize - b.size())));
  }
  return b;
}

// --- kinds -------------------------------------------------------------------

struct TKind {
  const char* name;
  const char* flag;
  Bytes (*make)();
};

const TKind kKinds[] = {
    {"text", "--text", TextData},       {"source", "--source", SourceData}, {"binary", "--binary", BinaryData},
    {"game", "--game", GameData},       {"random", "", RandomData},
};
constexpr int kKindCount = int(std::size(kKinds));

std::map<int, std::string> g_dirs;  // kind -> directory given on the command line

const Bytes& Data(int kind) {
  static std::map<int, Bytes> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) {
    auto d = g_dirs.find(kind);
    it = cache.emplace(kind, d != g_dirs.end() ? ReadTree(d->second) : kKinds[kind].make()).first;
  }
  return it->second;
}

// Encodes a kind of data in one mode, then checks that the ordinary decoder
// gives the input back.
void Encode(benchmark::State& state, kvr::TComprMode mode) {
  const int kind = int(state.range(0));
  const Bytes& in = Data(kind);
  Bytes out(kvr::CompressBound(in.size()));
  size_t len = 0;
  for (auto _ : state) {
    len = kvr::Compress(in.data(), in.size(), out.data(), false, mode);
    benchmark::DoNotOptimize(out.data());
  }
  Bytes back;
  kvr::Decompress(out.data(), len, back);
  if (back != in) state.SkipWithError("round trip differs");
  state.SetLabel(kKinds[kind].name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["ratio"] = double(len) / double(in.size());
}

void BM_Compress(benchmark::State& state) { Encode(state, kvr::TComprMode::kStandard); }
// The best-compression mode.
void BM_CompressBest(benchmark::State& state) { Encode(state, kvr::TComprMode::kBest); }

void BM_Decompress(benchmark::State& state) {
  const int kind = int(state.range(0));
  const Bytes& in = Data(kind);
  const Bytes enc = kvr::Compress(in.data(), in.size());
  for (auto _ : state) {
    // A fresh buffer each time, as every caller has.
    std::unique_ptr<uint8_t[]> out;
    kvr::Decompress(enc.data(), enc.size(), out);
    benchmark::DoNotOptimize(out.get());
  }
  std::unique_ptr<uint8_t[]> check;
  const uint32_t size = kvr::Decompress(enc.data(), enc.size(), check);
  if (size != in.size() || !std::equal(in.begin(), in.end(), check.get()))
    state.SkipWithError("round trip differs");
  state.SetLabel(kKinds[kind].name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The overload into a vector, which zero-fills its buffer before decoding.
void BM_DecompressToVector(benchmark::State& state) {
  const int kind = int(state.range(0));
  const Bytes& in = Data(kind);
  const Bytes enc = kvr::Compress(in.data(), in.size());
  for (auto _ : state) {
    Bytes out;
    kvr::Decompress(enc.data(), enc.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kKinds[kind].name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& in = Data(0);
  Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The console output as usual, then one table of this run's figures (the
// best repetition of each case, if repeated).
class TTableReporter : public benchmark::ConsoleReporter {
 public:
  TTableReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      const double seconds = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const double wall = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (name.rfind("BM_Memcpy", 0) == 0) {
        memcpy_ = std::max(memcpy_, double(Data(0).size()) / seconds / 1e6);
        continue;
      }
      const bool encode = name.rfind("BM_Compress/", 0) == 0;
      const bool best_mode = name.rfind("BM_CompressBest/", 0) == 0;
      if (!encode && !best_mode && name.rfind("BM_Decompress/", 0) != 0) continue;
      const int kind = std::stoi(name.substr(name.find('/') + 1));
      const double rate = double(Data(kind).size()) / seconds / 1e6;
      Row& row = rows_[kind];
      double& best = best_mode ? row.best_encode : encode ? row.encode : row.decode;
      best = std::max(best, rate);
      if (encode) row.ratio = r.counters.at("ratio");
      if (best_mode) {
        row.best_ratio = r.counters.at("ratio");
        row.best_wall = std::max(row.best_wall, double(Data(kind).size()) / wall / 1e6);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %10s %10s %8s   %10s %10s %8s %10s\n", "input", "encode", "decode", "size%",
                "best enc", "best wall", "best%", "best/std");
    for (const auto& [kind, row] : rows_) {
      std::printf("%-8s %10s %10s %8s   %10s %10s %8s %10s%s\n", kKinds[kind].name, Figure(row.encode, 1).c_str(),
                  Figure(row.decode, 0).c_str(), Figure(row.ratio * 100, 2).c_str(),
                  Figure(row.best_encode, 1).c_str(), Figure(row.best_wall, 1).c_str(),
                  Figure(row.best_ratio * 100, 2).c_str(),
                  row.ratio > 0 && row.best_ratio > 0 ? Figure(row.best_ratio / row.ratio, 4).c_str() : "-",
                  g_dirs.count(kind) ? ("  (" + g_dirs[kind] + ")").c_str() : "");
    }
    if (memcpy_ > 0) std::printf("%-8s %10s %10s\n", "memcpy", "", Figure(memcpy_, 0).c_str());
    std::printf("MB/s of uncompressed bytes per CPU second (the best mode: of all its threads; best wall: "
                "per second of elapsed time); size%%: encoded size in percent of the input, "
                "default and best mode; best/std: best mode's size over the default's. Figures of other "
                "encoders: bench/README.md.\n");
  }

 private:
  struct Row {
    double encode = 0, decode = 0, ratio = 0, best_encode = 0, best_wall = 0, best_ratio = 0;
  };
  // A figure this run measured, or "-" for one it did not.
  static std::string Figure(double v, int digits) {
    if (v <= 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
  }
  std::map<int, Row> rows_;
  double memcpy_ = 0;
};

}  // namespace

BENCHMARK(BM_Compress)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressBest)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Decompress)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressToVector)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int a = 0; a < argc; ++a) {
    int kind = -1;
    for (int k = 0; k < kKindCount; ++k)
      if (a > 0 && *kKinds[k].flag && std::strcmp(argv[a], kKinds[k].flag) == 0) kind = k;
    if (kind >= 0 && a + 1 < argc) {
      g_dirs[kind] = argv[++a];
    } else {
      rest.push_back(argv[a]);
    }
  }
  for (size_t a = 1; a + 1 < rest.size(); ++a) {
    if (std::strcmp(rest[a], "--save") != 0) continue;
    for (int k = 0; k < kKindCount; ++k) {
      const Bytes& b = Data(k);
      std::ofstream(std::string(rest[a + 1]) + "/" + kKinds[k].name, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    rest.erase(rest.begin() + int64_t(a), rest.begin() + int64_t(a) + 2);
    break;
  }
  int rest_count = int(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;
  TTableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
