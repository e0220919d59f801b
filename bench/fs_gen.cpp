#include "fs_gen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/big_archive.h"
#include "formats/fat_hash.h"
#include "formats/fat_index.h"
#include "formats/fifa_int.h"
#include "formats/name_escape.h"
#include "formats/refpack.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr::bench {

namespace {

// The default game: a FAT rebuild without a gametype switch uses it.
constexpr char kGame[] = "fifa09";
constexpr char kFatName[] = "fifa.fat";
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint32_t kMaxSlot = 99;
// Content is cut from pools of this size; it also bounds the cost of
// making them.
constexpr size_t kPoolSize = size_t(8) << 20;
// An FSH image record holds its length in 24 bits.
constexpr uint32_t kMaxBigFile = 12 << 20;
// Compressed entries reuse one payload per class: 1 KiB << class bytes
// before compression.
constexpr int kPayloadClasses = 9;
constexpr unsigned kCompressedPercent = 30;
// Share of the bytes held by the large files (stadium textures, speech).
constexpr double kBigShare = 0.4;
constexpr double kBigMean = 3.5 * double(kMiB);

int64_t Align256(int64_t n) { return (n + 255) & ~int64_t(255); }

// v * factor, kept within [lo, hi] before it becomes an integer again.
uint32_t Scaled(uint32_t v, double factor, uint32_t lo, uint32_t hi) {
  const double x = double(v) * factor;
  return x <= double(lo) ? lo : x >= double(hi) ? hi : uint32_t(x);
}

// SplitMix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint64_t n) { return n ? uint32_t(Next() % n) : 0; }
  double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Log-uniform by octaves: an octave from [lo, hi) bits, then uniform in it.
  uint32_t Octave(int lo_bits, int hi_bits) {
    const int b = lo_bits + int(Below(uint64_t(hi_bits - lo_bits)));
    return (1u << b) + Below(uint64_t(1) << b);
  }

 private:
  uint64_t s_;
};

enum Kind : uint8_t { kFsh, kModel, kBin, kText };

struct Category {
  const char* Dir;
  const char* Stem;
  const char* Ext;
  Kind kind;
  unsigned Weight;
};

const Category kSmall[] = {
    {"data/sceneassets/faces/", "face_", ".fsh", kFsh, 12},
    {"data/sceneassets/kits/", "kit_", ".fsh", kFsh, 10},
    {"data/sceneassets/crowd/", "crowd_", ".fsh", kFsh, 4},
    {"data/sceneassets/fe/", "fe_", ".fsh", kFsh, 8},
    {"data/sceneassets/heads/", "head_", ".o", kModel, 10},
    {"data/sceneassets/body/", "body_", ".o", kModel, 6},
    {"data/sceneassets/boots/", "boot_", ".o", kModel, 4},
    {"data/sceneassets/ball/", "ball_", ".o", kModel, 3},
    {"data/fifarna/lang/", "strings_", ".bin", kBin, 6},
    {"data/fifarna/audio/sfx/", "sfx_", ".bin", kBin, 10},
    {"data/fifarna/db/", "table_", ".bin", kBin, 6},
    {"data/cmn/be/", "be_", ".bin", kBin, 5},
    {"data/fe/screens/", "screen_", ".xml", kText, 8},
    {"data/fe/config/", "settings_", ".ini", kText, 8},
};
// Large files alternate between these two.
const Category kBig[] = {
    {"data/sceneassets/stadium/", "stadium_", ".fsh", kFsh, 1},
    {"data/fifarna/audio/speech/eng/", "cm_", ".bin", kBin, 1},
};

const Category& CategoryOf(bool big, uint8_t cat) { return big ? kBig[cat] : kSmall[cat]; }

uint8_t PickSmall(Rng& rng) {
  unsigned total = 0;
  for (const Category& c : kSmall) total += c.Weight;
  unsigned pick = rng.Below(total);
  for (uint8_t k = 0;; ++k) {
    if (pick < kSmall[k].Weight) return k;
    pick -= kSmall[k].Weight;
  }
}

uint32_t MinSize(Kind kind) { return kind == kFsh ? 128 : 16; }
// Larger sizes than an archive can hold are refused when it is written.
uint32_t MaxSize(Kind kind) { return kind == kFsh ? kMaxBigFile : 1u << 30; }

// Content pools: random bytes (stored entries), text (configuration and
// XML) and image-like runs and repeated blocks (compressible pixels).
struct Pools {
  std::vector<uint8_t> Random, Text, Pattern;
};

Pools MakePools(uint64_t seed) {
  Pools p;
  Rng rng(seed ^ 0x5EED5EEDull);
  p.Random.resize(kPoolSize);
  for (size_t k = 0; k < kPoolSize; k += 8) {
    const uint64_t v = rng.Next();
    std::memcpy(&p.Random[k], &v, 8);
  }
  static const char* const kWords[] = {
      "player", "team",   "goal",    "match",  "league", "stadium", "kit",    "texture", "ball",
      "season", "coach",  "<entry",  "name=\"", "\"/>",  "value",   "fifa",   "shoe",    "referee",
      "crowd",  "weather", "night",  "home",   "away",   "0x1f2e",  "2009",   "=",       "[section]"};
  std::string s;
  s.reserve(kPoolSize + 64);
  while (s.size() < kPoolSize) {
    s += kWords[rng.Below(std::size(kWords))];
    s += rng.Below(9) == 0 ? "\r\n" : " ";
  }
  p.Text.assign(s.begin(), s.begin() + kPoolSize);
  p.Pattern.reserve(kPoolSize + 8192);
  std::vector<uint8_t> block(4096);
  for (auto& c : block) c = uint8_t(rng.Below(16));
  while (p.Pattern.size() < kPoolSize) {
    if (rng.Below(6) == 0) {
      p.Pattern.insert(p.Pattern.end(), 1 + rng.Below(2048), uint8_t(rng.Next()));
    } else {
      for (int k = 0; k < 16; ++k) block[rng.Below(block.size())] = uint8_t(rng.Next());
      p.Pattern.insert(p.Pattern.end(), block.begin(), block.end());
    }
  }
  p.Pattern.resize(kPoolSize);
  return p;
}

// Writes a stream front to back through a large buffer.
class BlockWriter {
 public:
  explicit BlockWriter(TStream& s) : s_(s), buf_(4 * kMiB) {}
  void Put(const void* p, size_t n) {
    if (used_ + n > buf_.size()) Flush();
    if (n >= buf_.size()) {
      s_.Write(p, n);
      return;
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
  }
  void Put(const std::vector<uint8_t>& v) { Put(v.data(), v.size()); }
  void Zeros(size_t n) {
    while (n > 0) {
      if (used_ == buf_.size()) Flush();
      const size_t k = std::min(n, buf_.size() - used_);
      std::memset(buf_.data() + used_, 0, k);
      used_ += k;
      n -= k;
    }
  }
  // n bytes cut from the pool at pseudo-random places.
  void Slice(const std::vector<uint8_t>& pool, size_t n, Rng& rng) {
    while (n > 0) {
      const size_t k = std::min(n, pool.size());
      Put(pool.data() + rng.Below(pool.size() - k + 1), k);
      n -= k;
    }
  }
  void Flush() {
    if (used_) s_.Write(buf_.data(), used_);
    used_ = 0;
  }

 private:
  TStream& s_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// An FSH image of `total` bytes: header, one directory entry, an image
// record of Pixels bytes, and a last record of text whose final field is the
// hash (the text record that FSH hashing rewrites).
struct FshFrame {
  static constexpr size_t kHeadSize = 40;
  uint8_t Head[kHeadSize] = {};
  std::string Tail;
  uint32_t Pixels = 0;
};

FshFrame MakeFshFrame(uint32_t total, const std::string& text) {
  FshFrame f;
  uint8_t rec[8];
  WriteLE32(rec, 0x6F);  // text record, last of the chain
  WriteLE32(rec + 4, uint32_t(text.size() + 1));
  f.Tail.assign(reinterpret_cast<const char*>(rec), 8);
  f.Tail += text;
  f.Tail += '\0';
  const uint32_t fixed = uint32_t(FshFrame::kHeadSize + f.Tail.size());
  f.Pixels = total > fixed ? total - fixed : 0;
  uint8_t* h = f.Head;
  std::memcpy(h, "SHPI", 4);
  WriteLE32(h + 4, fixed + f.Pixels);
  WriteLE32(h + 8, 1);
  std::memcpy(h + 12, "GIMXtex0", 8);
  WriteLE32(h + 20, 24);
  // 32-bit image record: code, distance to the text record; width, height,
  // then centre and position (zero).
  WriteLE32(h + 24, 0x7D | (16 + f.Pixels) << 8);
  WriteLE16(h + 28, 256);
  WriteLE16(h + 30, uint16_t(std::min<uint32_t>(f.Pixels / 1024 + 1, 0xFFFF)));
  return f;
}

std::string FshText(const char* stem, uint32_t index, Rng& rng) {
  return Format("TXT,%s%06u,0x%.8x", stem, index, uint32_t(rng.Next() & 0x7FFFFFFF));
}

// Pre-compressed payloads: [0] data (text-like), [1] FSH images.
struct Payload {
  std::vector<uint8_t> Data;
  uint32_t Declared = 0;
};
using Payloads = std::vector<Payload>[2];

void MakePayloads(const Pools& pools, uint64_t seed, Payloads& out) {
  Rng rng(seed ^ 0xC0FFEEull);
  for (int kind = 0; kind < 2; ++kind) {
    out[kind].resize(kPayloadClasses);
    for (int c = 0; c < kPayloadClasses; ++c) {
      const uint32_t size = 1024u << c;
      std::vector<uint8_t> raw;
      if (kind == 0) {
        const size_t at = rng.Below(kPoolSize - size);
        raw.assign(pools.Text.begin() + at, pools.Text.begin() + at + size);
      } else {
        FshFrame f = MakeFshFrame(size, FshText("cpr_", uint32_t(c), rng));
        const size_t at = rng.Below(kPoolSize - f.Pixels);
        raw.resize(FshFrame::kHeadSize + f.Pixels + f.Tail.size());
        std::memcpy(raw.data(), f.Head, FshFrame::kHeadSize);
        std::memcpy(raw.data() + FshFrame::kHeadSize, pools.Pattern.data() + at, f.Pixels);
        std::memcpy(raw.data() + FshFrame::kHeadSize + f.Pixels, f.Tail.data(), f.Tail.size());
      }
      Payload& p = out[kind][c];
      p.Data = Compress(raw.data(), raw.size());
      p.Declared = uint32_t(raw.size());
    }
  }
}

struct GenFile {
  uint32_t Index = 0;    // sequence number: names and content
  bool Big = false;
  uint8_t Cat = 0;
  int8_t Payload = -1;   // compressed: payload class; -1 stored as is
  uint32_t Stored = 0;   // bytes in the archive
  uint32_t Declared = 0; // the compressed data's declared size
};

std::string EntryName(const GenFile& f) {
  const Category& c = CategoryOf(f.Big, f.Cat);
  return Format("%s%s%06u%s", c.Dir, c.Stem, f.Index, c.Ext);
}

struct Plan {
  std::vector<GenFile> Files;
  std::vector<uint32_t> First;  // first file of each archive; K+1 values
};

Plan MakePlan(const TFsGenOptions& o, uint32_t archives, const Payloads& payloads) {
  const uint32_t n = o.Files;
  const double total = double(o.TotalBytes);
  Rng rng(o.Seed);
  Plan plan;
  plan.Files.resize(n);

  uint64_t big_count = uint64_t(std::llround(kBigShare * total / kBigMean));
  big_count = std::max<uint64_t>(big_count, std::min<uint64_t>(2 * uint64_t(archives), n / 10));
  big_count = std::min<uint64_t>(big_count, n / 10);

  // Large files spread evenly, so every archive gets some.
  std::vector<bool> is_big(n, false);
  for (uint64_t j = 0; j < big_count; ++j) is_big[size_t((2 * j + 1) * n / (2 * big_count))] = true;

  double big_sum = 0, raw_sum = 0, packed_sum = 0;
  uint32_t raw_count = 0, bigs = 0;
  for (uint32_t i = 0; i < n; ++i) {
    GenFile& f = plan.Files[i];
    f.Index = i;
    if (is_big[i]) {
      f.Big = true;
      f.Cat = uint8_t(bigs++ % 2);
      f.Stored = rng.Octave(20, 23);
      big_sum += f.Stored;
      continue;
    }
    f.Cat = PickSmall(rng);
    const uint32_t size = rng.Octave(6, 17);
    if (rng.Below(100) < kCompressedPercent) {
      int bits = 0;
      while ((size >> (bits + 1)) != 0) ++bits;
      f.Payload = int8_t(std::clamp(bits - 10, 0, kPayloadClasses - 1));
      const Payload& p = payloads[kSmall[f.Cat].kind == kFsh ? 1 : 0][size_t(f.Payload)];
      f.Stored = uint32_t(p.Data.size());
      f.Declared = p.Declared;
      packed_sum += f.Stored;
    } else {
      f.Stored = size;
      raw_sum += size;
      ++raw_count;
    }
  }

  // Scale the drawn sizes to the wanted total: large files to their share,
  // stored small files to the rest, after padding and directories.
  const double big_factor = big_sum > 0 ? kBigShare * total / big_sum : 0;
  double big_total = 0;
  for (GenFile& f : plan.Files) {
    if (!f.Big) continue;
    f.Stored = Scaled(f.Stored, big_factor, MinSize(CategoryOf(true, f.Cat).kind), kMaxBigFile);
    big_total += f.Stored;
  }
  const double overhead = double(n) * (128 + 64) + double(archives) * 256;
  const double small_target =
      std::max(total - big_total - packed_sum - overhead, double(raw_count) * 64.0);
  const double small_factor = raw_sum > 0 ? small_target / raw_sum : 0;
  for (GenFile& f : plan.Files) {
    if (f.Big || f.Payload >= 0) continue;
    f.Stored = Scaled(f.Stored, small_factor, MinSize(kSmall[f.Cat].kind), MaxSize(kSmall[f.Cat].kind));
  }

  // Archive sizes vary between a quarter of the largest and the largest.
  std::vector<double> weight(archives);
  double weight_sum = 0;
  for (double& w : weight) weight_sum += (w = 0.25 + 0.75 * rng.Unit());
  uint64_t all = 0;
  for (const GenFile& f : plan.Files) all += uint64_t(Align256(f.Stored));
  std::vector<uint64_t> bound(archives);
  double acc_weight = 0;
  for (uint32_t k = 0; k < archives; ++k) {
    acc_weight += weight[k];
    bound[k] = uint64_t(double(all) * acc_weight / weight_sum);
  }
  plan.First.assign(archives + 1, 0);
  uint32_t k = 0;
  uint64_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t archives_left = archives - 1 - k;
    if (k + 1 < archives && i > plan.First[k] && (acc >= bound[k] || n - i <= archives_left)) plan.First[++k] = i;
    acc += uint64_t(Align256(plan.Files[i].Stored));
  }
  plan.First[archives] = n;
  return plan;
}

std::string SlotName(uint32_t slot, const char* ext) { return Format("zdata_%.2u%s", slot, ext); }

// Writes one archive in a single pass: the header area, then every entry's
// data padded to 256; the directory is written last, by the archive class.
TFsGenArchive WriteArchive(const std::string& dir, uint32_t slot, const GenFile* files, uint32_t count,
                           const Pools& pools, const Payloads& payloads, uint64_t seed, TfifaFAT& fat,
                           TFsGenReport& report) {
  TFsGenArchive out;
  out.Name = SlotName(slot, ".big");
  out.Files = count;
  TfifaBIG big(dir + out.Name, kGame);
  big.CreateEmpty();
  big.Entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    big.Entries[i].Name = EntryName(files[i]);
    big.Entries[i].Size = int32_t(files[i].Stored);
  }
  big.InvalidateIndex();
  int64_t pos = Align256(big.DirectorySize());
  for (uint32_t i = 0; i < count; ++i) {
    big.Entries[i].Offset = int32_t(uint32_t(pos));
    pos += Align256(files[i].Stored);
  }
  if (pos > kMaxArchiveSize)
    throw KvrError(Format("%s would hold %lld bytes, more than an archive can; use more archives",
                          out.Name.c_str(), static_cast<long long>(pos)));

  const uint32_t record_size = FatRecordSize(kGame);
  Rng rng(seed ^ (uint64_t(slot) * 0x9E3779B97F4A7C15ull));
  BlockWriter w(*big.Stream);
  w.Zeros(size_t(big.Entries.empty() ? 0 : EntryOffset(big.Entries[0])));
  for (uint32_t i = 0; i < count; ++i) {
    const GenFile& f = files[i];
    const Category& cat = CategoryOf(f.Big, f.Cat);
    TFatEntry entry;
    entry.Hash = FatNameHash(big.Entries[i].Name, record_size);
    entry.Index = i;
    entry.Size = f.Stored;
    if (f.Payload >= 0) {
      w.Put(payloads[cat.kind == kFsh ? 1 : 0][size_t(f.Payload)].Data);
      entry.Size = f.Declared;
      entry.Compressed = 1;
      ++report.Compressed;
    } else if (cat.kind == kFsh) {
      FshFrame frame = MakeFshFrame(f.Stored, FshText(cat.Stem, f.Index, rng));
      w.Put(frame.Head, FshFrame::kHeadSize);
      w.Slice(pools.Random, frame.Pixels, rng);
      w.Put(frame.Tail.data(), frame.Tail.size());
    } else if (cat.kind == kText) {
      w.Slice(pools.Text, f.Stored, rng);
    } else {
      // A type tag first: stored data never starts like compressed data.
      const char* tag = cat.kind == kModel ? "EAGL" : "BIN1";
      w.Put(tag, std::min<uint32_t>(4, f.Stored));
      if (f.Stored > 4) w.Slice(pools.Random, f.Stored - 4, rng);
      if (out.ReplaceTarget.empty() && f.Stored >= kMiB && i + 1 < count) {
        out.ReplaceTarget = big.Entries[i].Name;
        out.ReplaceTargetSize = f.Stored;
      }
    }
    if (cat.kind == kFsh) ++report.Fsh;
    w.Zeros(size_t(Align256(f.Stored) - f.Stored));
    fat.AddEntry(uint8_t(slot), entry);
  }
  w.Flush();
  big.WriteDirectory(false);
  big.WriteBhFile(dir + SlotName(slot, ".bh"));
  out.Size = uint64_t(big.Stream->Size());
  return out;
}

std::string PrepareDir(const std::string& dir) {
  if (dir.empty()) throw KvrError("No directory given");
  platform::ForceDirectories(dir);
  return platform::IncludeTrailingDelimiter(dir);
}

}  // namespace

TFsGenReport GenerateFileSystem(const TFsGenOptions& o) {
  if (o.Files == 0 || o.TotalBytes == 0) throw KvrError("Nothing to generate: no files or no bytes");
  const uint64_t half_gib = 512 * kMiB;
  const uint32_t archives =
      o.Archives ? o.Archives : uint32_t(std::max<uint64_t>(1, (o.TotalBytes + half_gib / 2) / half_gib));
  if (archives > kMaxSlot) throw KvrError(Format("At most %u archives", kMaxSlot));
  if (o.Files < archives) throw KvrError("Fewer files than archives");
  const std::string dir = PrepareDir(o.Dir);

  const Pools pools = MakePools(o.Seed);
  Payloads payloads;
  MakePayloads(pools, o.Seed, payloads);
  const Plan plan = MakePlan(o, archives, payloads);

  // Archives of other slots would be mounted with the new FAT.
  for (uint32_t slot = 0; slot <= kMaxSlot; ++slot) {
    if (slot >= 1 && slot <= archives) continue;
    for (const char* ext : {".big", ".bh"})
      if (platform::FileExists(dir + SlotName(slot, ext))) platform::DeleteFile(dir + SlotName(slot, ext));
  }

  TfifaFAT fat(dir + kFatName, kGame);
  fat.CreateNew();
  TFsGenReport report;
  for (uint32_t k = 0; k < archives; ++k) {
    const uint32_t first = plan.First[k];
    const uint32_t count = plan.First[k + 1] - first;
    report.Archives.push_back(WriteArchive(dir, k + 1, plan.Files.data() + first, count, pools, payloads, o.Seed,
                                           fat, report));
    report.Bytes += report.Archives.back().Size;
  }
  fat.Save();
  report.Files = o.Files;
  report.LastArchive = report.Archives.back().Name;
  return report;
}

uint64_t GenerateModFiles(const TModGenOptions& o) {
  if (o.Files == 0) return 0;
  const std::string dir = PrepareDir(o.Dir);
  const Pools pools = MakePools(o.Seed ^ 0x4D4F44ull);
  struct ModCategory {
    const char* Sub;
    const char* Stem;
    const char* Ext;
    Kind kind;
  };
  static const ModCategory kMod[] = {
      {"kits/", "kit_", ".fsh", kFsh},     {"faces/", "face_", ".fsh", kFsh},
      {"heads/", "head_", ".o", kModel},   {"lang/", "strings_", ".bin", kBin},
      {"fe/", "screen_", ".xml", kText},   {"banners/", "banner_", ".fsh", kFsh}};
  Rng rng(o.Seed ^ 0x4D4F44ull);
  std::vector<uint32_t> sizes(o.Files);
  double sum = 0;
  for (uint32_t& s : sizes) sum += (s = rng.Octave(9, 16));
  const double factor = o.TotalBytes ? double(o.TotalBytes) / sum : 1.0;
  uint64_t written = 0;
  for (uint32_t i = 0; i < o.Files; ++i) {
    const ModCategory& c = kMod[i % std::size(kMod)];
    const uint32_t size = Scaled(sizes[i], factor, MinSize(c.kind), MaxSize(c.kind));
    const std::string name = Format("%s%s%s%05u%s", o.Prefix.c_str(), c.Sub, c.Stem, i, c.Ext);
    auto s = CreateFileStream(dir + EscapeName(name));
    BlockWriter w(*s);
    if (c.kind == kFsh) {
      FshFrame frame = MakeFshFrame(size, FshText(c.Stem, i, rng));
      w.Put(frame.Head, FshFrame::kHeadSize);
      w.Slice(pools.Pattern, frame.Pixels, rng);
      w.Put(frame.Tail.data(), frame.Tail.size());
    } else if (c.kind == kModel) {
      // A type tag first: the data never starts like compressed data.
      w.Put("EAGL", 4);
      w.Slice(pools.Pattern, size - 4, rng);
    } else {
      w.Slice(pools.Text, size, rng);
    }
    w.Flush();
    written += uint64_t(s->Size());
  }
  return written;
}

}  // namespace kvr::bench
