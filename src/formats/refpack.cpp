#include "formats/refpack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"

namespace kvr {

namespace {

// Encoder limits; they are part of the output's contract, since a different
// choice gives different (if equally valid) bytes.
constexpr size_t kHeadSize = 65536;        // one slot per two-byte prefix
constexpr size_t kWindow = 131072;         // chain table size and farthest reach
constexpr uint32_t kMaxCandidates = 50;
constexpr int kMaxSubBits = 4;             // third-byte buckets per two-byte prefix: 16
constexpr size_t kMaxMatch = 1028;
constexpr size_t kMaxLiteralBlock = 112;
constexpr size_t kPrefetchAhead = 8;
constexpr size_t kHeaderSize = 5;
constexpr size_t kLongHeaderSize = 8;      // bit 0 of the flags: a compressed-size field too
constexpr size_t kWideHeaderSize = 6;      // bit 7 of the flags: a 4-byte size
// A 4-byte command with its literals makes at most 1028 + 3 bytes of 4 + 3:
// no input byte gives more than 257 bytes of output.
constexpr uint64_t kMostOutputPerInputByte = 257;
// Room the decoder's unchecked path keeps ahead of itself: the longest
// command with its literals read in 16-byte chunks (4 + 16, or 1 + 112), and
// the most one command writes with its chunks' overshoot (3 + 16 + 1040).
constexpr size_t kFastIn = 128;
constexpr size_t kFastOut = 2048;

void CheckCompressSize(size_t n, bool wide) {
  const size_t most = wide ? kMaxWideComprInput : kMaxComprInput;
  if (n > most)
    throw KvrError(Format("Cannot compress %zu bytes: compressed data holds at most %zu bytes", n, most));
}

[[noreturn]] void Corrupt(const char* what) {
  throw KvrError(std::string("Corrupt compressed data: ") + what);
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the match between positions c < i, whose first two bytes are
// known to agree, up to `limit` (which already stops at the input's end).
inline size_t MatchLength(const uint8_t* in, size_t c, size_t i, size_t limit) {
  const uint8_t* a = in + c;
  const uint8_t* b = in + i;
  size_t len = 2;
  while (len + 8 <= limit) {
    uint64_t diff = Load64(a + len) ^ Load64(b + len);
    if (diff) {
      if constexpr (std::endian::native == std::endian::little)
        return len + size_t(__builtin_ctzll(diff) >> 3);
      else
        return len + size_t(__builtin_clzll(diff) >> 3);
    }
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// Writes the literals from `pending` up to `end` in blocks of 4 to 112 while
// 4 or more wait; returns how many (0 to 3) are left over.
inline size_t WriteLiteralBlocks(const uint8_t* in, size_t& pending, size_t end, uint8_t*& op) {
  while (end - pending >= 4) {
    size_t k = std::min(kMaxLiteralBlock, (end - pending) & ~size_t(3));
    *op++ = uint8_t(0xE0 + (k / 4 - 1));
    std::memcpy(op, in + pending, k);
    op += k;
    pending += k;
  }
  return end - pending;
}

inline uint8_t* WriteMatch(uint8_t* op, size_t n, size_t d, size_t p) {
  size_t e = d - 1;
  if (n <= 10 && d <= 1024) {
    *op++ = uint8_t(((e >> 8) << 5) + ((n - 3) << 2) + p);
    *op++ = uint8_t(e & 0xFF);
  } else if (n <= 67 && d <= 16384) {
    *op++ = uint8_t(0x80 + (n - 4));
    *op++ = uint8_t((p << 6) + (e >> 8));
    *op++ = uint8_t(e & 0xFF);
  } else {
    *op++ = uint8_t(0xC0 + ((e >> 16) << 4) + (((n - 5) >> 8) << 2) + p);
    *op++ = uint8_t((e >> 8) & 0xFF);
    *op++ = uint8_t(e & 0xFF);
    *op++ = uint8_t((n - 5) & 0xFF);
  }
  return op;
}

// Forward copy of n bytes from d back, where the regions may overlap (d < n
// repeats a pattern). Growing the chunk each round keeps it to few memcpys.
inline void CopyMatch(uint8_t* dst, size_t d, size_t n) {
  const uint8_t* src = dst - d;
  if (d >= n) {
    std::memcpy(dst, src, n);
  } else if (d == 1) {
    std::memset(dst, *src, n);
  } else {
    while (n > 0) {
      size_t k = std::min(n, size_t(dst - src));
      std::memcpy(dst, src, k);
      dst += k;
      n -= k;
    }
  }
}

}  // namespace

size_t CompressBound(size_t n) {
  const size_t header = n > kMaxComprInput ? kWideHeaderSize : kHeaderSize;
  return n + header + 1 + (n + kMaxLiteralBlock - 1) / kMaxLiteralBlock;
}

size_t CompressedReadLimit(uint32_t declared) {
  return kLongHeaderSize + (size_t(declared) + kDecompressSlack) / 4 * 5 + 8;
}

TComprKind ComprKindOf(const uint8_t* head, size_t got) {
  if (got < 2 || head[1] != kComprSig1) return TComprKind::kNone;
  switch (head[0]) {
    case kComprSig0:
    case kComprSig0 | kComprFlagComprSize:
    case kComprSig0 | kComprFlagWide:
    case kComprSig0 | kComprFlagWide | kComprFlagComprSize:
      return TComprKind::kRefPack;
    default:
      return TComprKind::kOtherCompressor;
  }
}

size_t ComprHeaderSize(uint8_t flags) {
  const size_t width = (flags & kComprFlagWide) ? 4 : 3;
  return 2 + ((flags & kComprFlagComprSize) ? 2 * width : width);
}

uint32_t ComprSizeField(const uint8_t* head, size_t k) {
  if (head[0] & kComprFlagWide) return ReadBE32(head + 2 + 4 * k);
  return ReadBE24(head + 2 + 3 * k);
}

namespace {

// The candidates of a position are the 50 nearest earlier positions with
// the same first two bytes, but only those that share the third byte as
// well can make a match worth writing. So the chain links positions with
// the same two bytes and the same low bits of the third, and the walk
// counts the two-byte candidates it passes over by their ordinals:
// ordinal[p] numbers p among the positions with its two-byte key, so a
// candidate c is the (count - ordinal[c])-th nearest of i's key. Same
// candidates, same order, same bytes out, in a fraction of the steps.
// Positions index the tables modulo the window, so a shorter input needs
// only as many slots as it has positions.
template <int kSubBits>
uint8_t* EncodeCommands(const uint8_t* in, size_t n, uint8_t* op) {
  const size_t window_slots = std::max<size_t>(1, std::min(n, kWindow));
  const size_t head_size = kHeadSize << kSubBits;
  auto count = std::make_unique<uint32_t[]>(kHeadSize);
  auto head = std::make_unique_for_overwrite<int32_t[]>(head_size);
  auto chain = std::make_unique_for_overwrite<int32_t[]>(window_slots);
  auto ordinal = std::make_unique_for_overwrite<uint32_t[]>(window_slots);
  std::fill_n(head.get(), head_size, -1);
  auto head_slot = [](const uint8_t* p) {
    return (uint32_t(p[0]) << 8 | p[1]) << kSubBits | (p[2] & ((1u << kSubBits) - 1));
  };

  uint32_t ahead[kPrefetchAhead];
  for (size_t i = 0; i < kPrefetchAhead && i + 2 < n; ++i) ahead[i] = head_slot(in + i);
  // The last two positions need neither a search (no match longer than two
  // bytes fits) nor an entry in the tables (no later search reads it).
  const size_t search_end = n >= 2 ? n - 2 : 0;
  size_t pending = 0;
  for (size_t i = 0; i < search_end; ++i) {
    const uint8_t* const cur = in + i;
    // The head table is too large to stay in the nearest cache, and its
    // slot for a position a little ahead is already known.
    // Each slot is worked out once, kPrefetchAhead positions early.
    const uint32_t slot = ahead[i % kPrefetchAhead];
    if (i + kPrefetchAhead < search_end) {
      const uint32_t later = head_slot(cur + kPrefetchAhead);
      ahead[i % kPrefetchAhead] = later;
      __builtin_prefetch(&head[later], 1);
    }
    const uint32_t ord = count[slot >> kSubBits]++;
    int32_t cand = head[slot];
    chain[i & (kWindow - 1)] = cand;
    ordinal[i & (kWindow - 1)] = ord;
    head[slot] = int32_t(i);
    if (i < pending) continue;

    size_t limit = std::min(kMaxMatch, n - i);
    // A match must beat length 2 to be kept at all, so start there. A
    // candidate can only win if it agrees on every byte up to offset
    // best_len, so the bytes just before and at that offset make a cheap
    // first test: the third byte while best_len is 2, then the four bytes
    // ending at best_len.
    size_t best_len = 2, best_d = 0;
    uint32_t best_tail = 0;
    while (cand >= 0) {
      size_t c = size_t(cand);
      if (i - c >= kWindow || ordinal[c & (kWindow - 1)] + kMaxCandidates < ord) break;
      // Loaded ahead of the test below so that a mispredicted branch there
      // does not hold up the walk.
      const int32_t next = chain[c & (kWindow - 1)];
      const uint8_t* const cp = in + c;
      // Positions of another third byte share the bucket.
      bool may_win = cp[2] == cur[2] && (best_len == 2 || Load32(cp + best_len - 3) == best_tail);
      if (may_win) {
        size_t len = MatchLength(in, c, i, limit);
        if (len > best_len) {
          best_len = len;
          best_d = i - c;
          if (len == limit) break;
          best_tail = Load32(cur + best_len - 3);
        }
      }
      cand = next;
    }
    if (best_len <= 2 || (best_len == 3 && best_d > 1024) || (best_len == 4 && best_d > 16384))
      continue;

    size_t p = WriteLiteralBlocks(in, pending, i, op);
    op = WriteMatch(op, best_len, best_d, p);
    if (p) std::memcpy(op, in + pending, p);
    op += p;
    pending = i + best_len;
  }
  size_t p = WriteLiteralBlocks(in, pending, n, op);
  *op++ = uint8_t(0xFC + p);
  if (p) std::memcpy(op, in + pending, p);
  op += p;
  return op;
}

// The best-compression parse (stand-in: the greedy parse until it lands).
uint8_t* EncodeBest(const uint8_t* in, size_t n, uint8_t* op) {
  return EncodeCommands<0>(in, n, op);
}

}  // namespace

size_t Compress(const uint8_t* in, size_t n, uint8_t* out, bool wide, TComprMode mode) {
  CheckCompressSize(n, wide);
  uint8_t* op = out;
  if (n > kMaxComprInput) {
    *op++ = kComprSig0 | kComprFlagWide;
    *op++ = kComprSig1;
    WriteBE32(op, uint32_t(n));
    op += 4;
  } else {
    *op++ = kComprSig0;
    *op++ = kComprSig1;
    *op++ = uint8_t(n >> 16);
    *op++ = uint8_t(n >> 8);
    *op++ = uint8_t(n);
  }

  if (mode == TComprMode::kBest) return size_t(EncodeBest(in, n, op) - out);
  // A shorter input gets fewer third-byte buckets: filling the head table
  // would cost more than they save.
  if (n >= (size_t(1) << 20))
    op = EncodeCommands<kMaxSubBits>(in, n, op);
  else if (n >= kWindow)
    op = EncodeCommands<2>(in, n, op);
  else
    op = EncodeCommands<0>(in, n, op);
  return size_t(op - out);
}

std::vector<uint8_t> Compress(const uint8_t* in, size_t in_len, bool wide, TComprMode mode) {
  CheckCompressSize(in_len, wide);
  std::vector<uint8_t> out(CompressBound(in_len));
  out.resize(Compress(in, in_len, out.data(), wide, mode));
  return out;
}

namespace {

// One command of the stream, as its control byte and the bytes after it
// give it: `length` command bytes, then p literals, then n bytes copied from
// d back (n is 0 for literal blocks and the stop command).
struct TCommand {
  size_t length, p, n, d;
  bool stop;
};

// What the control byte alone says of its command, and which bits of the
// following bytes complete it: p gains b1 >> 6 under p_mask, n gains b3
// under n_mask, d gains ((b1 << 8 | b2) >> d_shift) under d_mask. A table
// instead of a test per form: the forms follow each other in no pattern a
// branch predictor can learn.
struct TForm {
  uint8_t length, p, p_mask, n_mask;
  uint16_t n, d_mask;
  uint32_t d;
  uint8_t d_shift;
  bool stop;
};

constexpr TForm FormOf(uint32_t c) {
  if (c < 0x80)
    return {2, uint8_t(c & 3), 0, 0, uint16_t(((c >> 2) & 7) + 3), 0xFF, ((c >> 5) << 8) + 1, 8,
            false};
  if (c < 0xC0) return {3, 0, 3, 0, uint16_t((c & 0x3F) + 4), 0x3FFF, 1, 0, false};
  if (c < 0xE0)
    return {4, uint8_t(c & 3), 0, 0xFF, uint16_t((((c >> 2) & 3) << 8) + 5), 0xFFFF,
            ((c & 0x10) << 12) + 1, 0, false};
  if (c < 0xFC) return {1, uint8_t(((c & 0x1F) << 2) + 4), 0, 0, 0, 0, 0, 0, false};
  return {1, uint8_t(c & 3), 0, 0, 0, 0, 0, 0, true};
}

constexpr auto kForms = [] {
  std::array<TForm, 256> t{};
  for (uint32_t c = 0; c < 256; ++c) t[c] = FormOf(c);
  return t;
}();

// The one place that decodes a command. Reads four bytes at ip whatever the
// command's length; near the input's end the caller passes a padded copy.
inline TCommand ReadCommand(const uint8_t* ip) {
  const TForm& f = kForms[ip[0]];
  const uint32_t b1 = ip[1], b2 = ip[2], b3 = ip[3];
  return {f.length, f.p + ((b1 >> 6) & f.p_mask), f.n + (b3 & f.n_mask),
          f.d + (((b1 << 8 | b2) >> f.d_shift) & f.d_mask), f.stop};
}

// Forward copy in whole 16-byte chunks: the caller has room for up to 15
// bytes of overshoot behind dst + n.
inline void WildCopy16(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t k = 0; k < n; k += 16) std::memcpy(dst + k, src + k, 16);
}

// A copy of n bytes from d back with room for 15 bytes of overshoot.
inline void WildCopyMatch(uint8_t* dst, size_t d, size_t n) {
  const uint8_t* src = dst - d;
  if (d >= 16) {
    // Each chunk reads only bytes written before it.
    std::memcpy(dst, src, 16);
    if (n > 16) WildCopy16(dst + 16, src + 16, n - 16);
  } else if (d >= 8) {
    for (size_t k = 0; k < n; k += 8) std::memcpy(dst + k, src + k, 8);
  } else {
    CopyMatch(dst, d, n);
  }
}

// Runs the command stream from ip into `out` (room for `cap` bytes) and
// returns how many bytes it produced. Far from both ends no command can run
// past the input or the output buffer, so only the distance needs checking
// and copies go out in whole chunks whose overshoot lands in room that later
// output overwrites or that lies past the declared size; near either end
// every bound is checked and copies are exact.
size_t DecodeCommands(const uint8_t* ip, const uint8_t* const in_end, uint8_t* const out,
                      size_t size, size_t cap) {
  const uint8_t* const fast_in_end = in_end - std::min<size_t>(kFastIn, size_t(in_end - ip));
  uint8_t* const out_end = out + cap;
  uint8_t* const fast_out_end = out_end - kFastOut;  // cap is at least the slack
  uint8_t* op = out;
  while (ip < in_end) {
    const bool fast = ip < fast_in_end && op < fast_out_end;
    TCommand cmd;
    if (fast || in_end - ip >= 4) {
      cmd = ReadCommand(ip);
    } else {
      uint8_t padded[4] = {};
      std::memcpy(padded, ip, size_t(in_end - ip));
      cmd = ReadCommand(padded);
    }
    if (!fast && size_t(in_end - ip) < cmd.length) Corrupt("command runs past the end of the input");
    ip += cmd.length;
    if (cmd.stop && op >= out + size) break;
    if (!fast) {
      if (size_t(in_end - ip) < cmd.p) Corrupt("literals run past the end of the input");
      if (size_t(out_end - op) < cmd.p + cmd.n) Corrupt("output exceeds the declared size");
    }
    if (fast) {
      std::memcpy(op, ip, 16);  // all but literal blocks carry 0 to 3
      if (cmd.p > 16) std::memcpy(op + 16, ip + 16, kMaxLiteralBlock - 16);
    } else {
      std::memcpy(op, ip, cmd.p);
    }
    ip += cmd.p;
    op += cmd.p;
    if (cmd.stop) break;
    if (cmd.n) {
      if (cmd.d > size_t(op - out)) Corrupt("copy from before the start of the output");
      if (fast)
        WildCopyMatch(op, cmd.d, cmd.n);
      else
        CopyMatch(op, cmd.d, cmd.n);
      op += cmd.n;
    }
  }
  return size_t(op - out);
}

// Only a 4-byte size field can declare more than 16 MB; such a size must be
// one the commands could make before a buffer of it is allocated.
void CheckDeclaredSize(uint32_t size, size_t commands_len) {
  if (size > kMaxComprInput && size > kMostOutputPerInputByte * commands_len)
    Corrupt(Format("the declared size %u is more than %zu bytes of commands can make", unsigned(size),
                   commands_len).c_str());
}

// Decodes the commands after a header of `header` bytes, for a declared
// `size`, into a buffer of that size plus the slack that `alloc` provides.
// Returns how many bytes the commands made.
template <class Alloc>
size_t DecodeDeclared(const uint8_t* in, size_t in_len, size_t header, uint32_t size, Alloc& alloc) {
  CheckDeclaredSize(size, in_len - header);
  const size_t cap = size_t(size) + kDecompressSlack;
  const size_t op = DecodeCommands(in + header, in + in_len, alloc(cap), size, cap);
  // Valid data fills exactly its declared size; less means the data was cut
  // or damaged, and padding it would pass the damage on unseen.
  if (op < size) Corrupt(Format("the stream ends %zu bytes before its declared size", size - op).c_str());
  return op;
}

// Reads the header and decodes the block into a buffer from `alloc`;
// returns the declared size, which the buffer's first bytes hold.
template <class Alloc>
uint32_t DecodeBlock(const uint8_t* in, size_t in_len, Alloc alloc) {
  if (in_len < kHeaderSize) Corrupt("truncated header");
  const size_t header = ComprHeaderSize(in[0]);
  if (in_len < header) Corrupt("truncated header");
  if (!(in[0] & kComprFlagComprSize)) {
    const uint32_t size = ComprSizeField(in, 0);
    DecodeDeclared(in, in_len, header, size, alloc);
    return size;
  }
  // Two size fields: EA's layout puts the compressed size first, some tools
  // the uncompressed size. What the compressed size counts (the header or
  // not) differs between tools too, so the commands decide: EA's reading
  // stands unless its size does not come out exactly (an error, or more
  // output) while the other reading's does. The other order is thus taken
  // only when it alone decodes cleanly; otherwise EA's reading gives the
  // result, or its error.
  const uint32_t ea_size = ComprSizeField(in, 1);
  const uint32_t other_size = ComprSizeField(in, 0);
  std::exception_ptr ea_error;
  try {
    if (DecodeDeclared(in, in_len, header, ea_size, alloc) == ea_size || other_size == ea_size) return ea_size;
  } catch (const KvrError&) {
    if (other_size == ea_size) throw;
    ea_error = std::current_exception();
  }
  // The other reading decodes apart, so that EA's result stays if it fails.
  std::vector<uint8_t> other;
  auto other_alloc = [&](size_t cap) {
    other.resize(cap);
    return other.data();
  };
  try {
    if (DecodeDeclared(in, in_len, header, other_size, other_alloc) == other_size) {
      std::memcpy(alloc(other.size()), other.data(), other_size);
      return other_size;
    }
  } catch (const KvrError&) {
  }
  if (ea_error) std::rethrow_exception(ea_error);
  return ea_size;
}

}  // namespace

uint32_t Decompress(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out) {
  const uint32_t size = DecodeBlock(in, in_len, [&](size_t cap) {
    out.resize(cap);
    return out.data();
  });
  out.resize(size);
  return size;
}

uint32_t Decompress(const uint8_t* in, size_t in_len, std::unique_ptr<uint8_t[]>& out) {
  return DecodeBlock(in, in_len, [&](size_t cap) {
    out = std::make_unique_for_overwrite<uint8_t[]>(cap);
    return out.get();
  });
}

}  // namespace kvr
