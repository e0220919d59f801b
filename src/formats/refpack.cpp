#include "formats/refpack.h"

#include <algorithm>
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
constexpr int kMaxCandidates = 50;
constexpr size_t kMaxMatch = 1028;
constexpr size_t kMaxLiteralBlock = 112;
constexpr size_t kPrefetchAhead = 8;
constexpr size_t kHeaderSize = 5;
constexpr size_t kLongHeaderSize = 8;      // bit 0 of the flags: a compressed-size field too
constexpr size_t kWideHeaderSize = 6;      // bit 7 of the flags: a 4-byte size
// A 4-byte command with its literals makes at most 1028 + 3 bytes of 4 + 3:
// no input byte gives more than 257 bytes of output.
constexpr uint64_t kMostOutputPerInputByte = 257;
// Room the decoder's unchecked loop keeps ahead of itself: the longest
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

size_t Compress(const uint8_t* in, size_t n, uint8_t* out, bool wide) {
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

  // Positions index the chain modulo the window, so a shorter input needs
  // only as many slots as it has positions.
  const size_t chain_size = std::max<size_t>(1, std::min(n, kWindow));
  auto head = std::make_unique<int32_t[]>(kHeadSize);
  auto chain = std::make_unique<int32_t[]>(chain_size);
  std::fill_n(head.get(), kHeadSize, -1);
  std::fill_n(chain.get(), chain_size, -1);

  // The last two positions need neither a search (no match longer than two
  // bytes fits) nor an entry in the tables (no later search reads it).
  const size_t search_end = n >= 2 ? n - 2 : 0;
  size_t pending = 0;
  for (size_t i = 0; i < search_end; ++i) {
    const uint8_t* const cur = in + i;
    // The head table is too large to stay in the nearest cache, and its
    // slot for a position a little ahead is already known.
    if (i + kPrefetchAhead + 1 < n)
      __builtin_prefetch(&head[uint32_t(cur[kPrefetchAhead]) << 8 | cur[kPrefetchAhead + 1]], 1);
    uint32_t key = uint32_t(cur[0]) << 8 | cur[1];
    int32_t cand = head[key];
    chain[i & (kWindow - 1)] = cand;
    head[key] = int32_t(i);
    if (i < pending) continue;

    size_t limit = std::min(kMaxMatch, n - i);
    // A match must beat length 2 to be kept at all, so start there. A
    // candidate can only win if it agrees on every byte up to offset
    // best_len, so the bytes just before and at that offset make a cheap
    // first test: the third byte while best_len is 2, then the four bytes
    // ending at best_len.
    size_t best_len = 2, best_d = 0;
    uint32_t best_tail = 0;
    for (int tries = 0; tries < kMaxCandidates && cand >= 0; ++tries) {
      size_t c = size_t(cand);
      if (i - c >= kWindow) break;
      // Loaded ahead of the test below so that a mispredicted branch there
      // does not hold up the walk.
      const int32_t next = chain[c & (kWindow - 1)];
      const uint8_t* const cp = in + c;
      bool may_win = best_len == 2 ? cp[2] == cur[2] : Load32(cp + best_len - 3) == best_tail;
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
  return size_t(op - out);
}

std::vector<uint8_t> Compress(const uint8_t* in, size_t in_len, bool wide) {
  CheckCompressSize(in_len, wide);
  std::vector<uint8_t> out(CompressBound(in_len));
  out.resize(Compress(in, in_len, out.data(), wide));
  return out;
}

namespace {

// Decodes the command stream at in[ip] of a block that declares `size`
// bytes. Returns how many bytes the commands made; `out` keeps `size` of them.
size_t DecodeCommands(const uint8_t* in, size_t in_len, size_t ip, uint32_t size, std::vector<uint8_t>& out) {
  const size_t cap = size_t(size) + kDecompressSlack;
  out.resize(cap);
  uint8_t* o = out.data();
  size_t op = 0;

  for (;;) {
    // Far from both ends no command can run past the input or the output
    // buffer, so only the distance needs checking, and every copy may go out
    // in whole 8- or 16-byte chunks whose overshoot lands in room that later
    // output overwrites or that lies past the declared size.
    if (in_len - ip >= kFastIn && cap - op >= kFastOut) {
      const uint8_t* ip_p = in + ip;
      uint8_t* op_p = o + op;
      const uint8_t* const ip_stop = in + (in_len - kFastIn);
      const uint8_t* const op_stop = o + (cap - kFastOut);
      while (ip_p <= ip_stop && op_p <= op_stop) {
        const uint32_t c = ip_p[0];
        size_t p, n, d;
        if (c < 0x80) {
          p = c & 3;
          n = ((c >> 2) & 7) + 3;
          d = (size_t(c >> 5) << 8) + ip_p[1] + 1;
          ip_p += 2;
        } else if (c < 0xC0) {
          const uint32_t b1 = ip_p[1];
          p = b1 >> 6;
          n = (c & 0x3F) + 4;
          d = (size_t(b1 & 0x3F) << 8) + ip_p[2] + 1;
          ip_p += 3;
        } else if (c < 0xE0) {
          p = c & 3;
          n = (size_t((c >> 2) & 3) << 8) + ip_p[3] + 5;
          d = (size_t(c & 0x10) << 12) + (size_t(ip_p[1]) << 8) + ip_p[2] + 1;
          ip_p += 4;
        } else if (c < 0xFC) {
          p = (size_t(c & 0x1F) << 2) + 4;
          ip_p += 1;
          for (size_t k = 0; k < p; k += 16) std::memcpy(op_p + k, ip_p + k, 16);
          ip_p += p;
          op_p += p;
          continue;
        } else {
          break;  // the stop command goes the careful way
        }
        std::memcpy(op_p, ip_p, 16);  // p is at most 3
        ip_p += p;
        op_p += p;
        if (d > size_t(op_p - o)) Corrupt("copy from before the start of the output");
        const uint8_t* src = op_p - d;
        if (d >= 16) {
          // Each chunk reads only bytes written before it.
          for (size_t k = 0; k < n; k += 16) std::memcpy(op_p + k, src + k, 16);
        } else if (d >= 8) {
          for (size_t k = 0; k < n; k += 8) std::memcpy(op_p + k, src + k, 8);
        } else {
          CopyMatch(op_p, d, n);
        }
        op_p += n;
      }
      ip = size_t(ip_p - in);
      op = size_t(op_p - o);
    }
    if (ip >= in_len) break;

    const uint8_t c = in[ip];
    size_t p, n = 0, d = 0;
    if (c >= 0xFC) {
      p = c & 3;
      if (op < size) {
        if (in_len - ip - 1 < p) Corrupt("literals run past the end of the input");
        if (cap - op < p) Corrupt("output exceeds the declared size");
        std::memcpy(o + op, in + ip + 1, p);
        op += p;
      }
      break;
    }
    if (c < 0x80) {
      if (in_len - ip < 2) Corrupt("command runs past the end of the input");
      const uint8_t b1 = in[ip + 1];
      p = c & 3;
      n = ((c >> 2) & 7) + 3;
      d = (size_t(c >> 5) << 8) + b1 + 1;
      ip += 2;
    } else if (c < 0xC0) {
      if (in_len - ip < 3) Corrupt("command runs past the end of the input");
      const uint8_t b1 = in[ip + 1], b2 = in[ip + 2];
      p = b1 >> 6;
      n = (c & 0x3F) + 4;
      d = (size_t(b1 & 0x3F) << 8) + b2 + 1;
      ip += 3;
    } else if (c < 0xE0) {
      if (in_len - ip < 4) Corrupt("command runs past the end of the input");
      const uint8_t b1 = in[ip + 1], b2 = in[ip + 2], b3 = in[ip + 3];
      p = c & 3;
      n = (size_t((c >> 2) & 3) << 8) + b3 + 5;
      d = (size_t(c & 0x10) << 12) + (size_t(b1) << 8) + b2 + 1;
      ip += 4;
    } else {
      p = (size_t(c & 0x1F) << 2) + 4;
      ip += 1;
    }
    if (in_len - ip < p) Corrupt("literals run past the end of the input");
    if (cap - op < p + n) Corrupt("output exceeds the declared size");
    // Short copies go out in fixed 16-byte chunks where both buffers have
    // room for the overshoot; what they write past the copy's end is
    // overwritten by the following output or lies past the declared size.
    if (p <= 16 && in_len - ip >= 16 && cap - op >= 16)
      std::memcpy(o + op, in + ip, 16);
    else
      std::memcpy(o + op, in + ip, p);
    ip += p;
    op += p;
    if (n) {
      if (d > op) Corrupt("copy from before the start of the output");
      uint8_t* dst = o + op;
      if (d >= 16 && cap - op >= n + 16) {
        // Each chunk reads only bytes written before it.
        for (size_t k = 0; k < n; k += 16) std::memcpy(dst + k, dst + k - d, 16);
      } else {
        CopyMatch(dst, d, n);
      }
      op += n;
    }
  }
  // Valid data fills exactly its declared size; less means the data was cut
  // or damaged, and padding it would pass the damage on unseen.
  if (op < size) Corrupt(Format("the stream ends %zu bytes before its declared size", size - op).c_str());
  out.resize(size);
  return op;
}

// Only a 4-byte size field can declare more than 16 MB; such a size must be
// one the commands could make before a buffer of it is allocated.
void CheckDeclaredSize(uint32_t size, size_t commands_len) {
  if (size > kMaxComprInput && size > kMostOutputPerInputByte * commands_len)
    Corrupt(Format("the declared size %u is more than %zu bytes of commands can make", unsigned(size),
                   commands_len).c_str());
}

size_t DecodeDeclared(const uint8_t* in, size_t in_len, size_t header, uint32_t size, std::vector<uint8_t>& out) {
  CheckDeclaredSize(size, in_len - header);
  return DecodeCommands(in, in_len, header, size, out);
}

}  // namespace

uint32_t Decompress(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out) {
  if (in_len < kHeaderSize) Corrupt("truncated header");
  const size_t header = ComprHeaderSize(in[0]);
  if (in_len < header) Corrupt("truncated header");
  if (!(in[0] & kComprFlagComprSize)) {
    const uint32_t size = ComprSizeField(in, 0);
    DecodeDeclared(in, in_len, header, size, out);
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
    if (DecodeDeclared(in, in_len, header, ea_size, out) == ea_size || other_size == ea_size) return ea_size;
  } catch (const KvrError&) {
    if (other_size == ea_size) throw;
    ea_error = std::current_exception();
  }
  std::vector<uint8_t> other;
  try {
    if (DecodeDeclared(in, in_len, header, other_size, other) == other_size) {
      out.swap(other);
      return other_size;
    }
  } catch (const KvrError&) {
  }
  if (ea_error) std::rethrow_exception(ea_error);
  return ea_size;
}

}  // namespace kvr
