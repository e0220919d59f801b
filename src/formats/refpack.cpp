#include "formats/refpack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "base/thread_budget.h"

namespace kvr {

namespace {

// Encoder limits; they are part of the output's contract, since a different
// choice gives different (if equally valid) bytes.
constexpr size_t kHeadSize = 65536;        // one slot per two-byte prefix
constexpr size_t kWindow = 131072;         // chain table size and farthest reach
constexpr uint32_t kMaxCandidates = 50;
constexpr int kMaxSubBits = 4;             // third-byte buckets per two-byte prefix: 16
constexpr size_t kWideGreedyFrom = size_t(1) << 20;  // inputs this long get all of them
constexpr size_t kMaxMatch = 1028;
constexpr size_t kMaxLiteralBlock = 112;
constexpr size_t kPrefetchAhead = 8;
constexpr size_t kHeaderSize = 5;
constexpr size_t kLongHeaderSize = 8;      // bit 0 of the flags: a compressed-size field too
constexpr size_t kWideHeaderSize = 6;      // bit 7 of the flags: a 4-byte size
// The greedy parse looks for a stop the user asked for once per this many
// positions (plus one); the best parse once per segment.
constexpr size_t kStopCheckMask = (size_t(1) << 20) - 1;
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

// Length of the common prefix of a and b, known to be at least `from`, up
// to `limit`.
inline size_t CommonLength(const uint8_t* a, const uint8_t* b, size_t from, size_t limit) {
  size_t len = from;
  while (len + 8 <= limit) {
    const uint64_t diff = Load64(a + len) ^ Load64(b + len);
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

// Length of the match between positions c < i, whose first two bytes are
// known to agree, up to `limit` (which already stops at the input's end).
inline size_t MatchLength(const uint8_t* in, size_t c, size_t i, size_t limit) {
  return CommonLength(in + c, in + i, 2, limit);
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
//
// The tables: count (per two-byte prefix) and head (per bucket) start
// empty; link (per window slot) is written before it is read. A slot's
// chain and ordinal share one entry: the walk needs both of each candidate,
// whose slot is seldom in the nearest cache.
struct TChainLink {
  int32_t chain;
  uint32_t ordinal;
};
struct TChainTables {
  uint32_t* count;
  int32_t* head;
  TChainLink* link;
};

// A set of tables for inputs shorter than the window, kept by each thread:
// clearing 512 KB of them costs more than encoding a file of a few KB, so an
// encoding puts back only the slots it used (see ~TGreedyParse).
class TShortInputTables {
 public:
  TChainTables Get() {
    if (!count_) {
      count_ = std::make_unique<uint32_t[]>(kHeadSize);
      head_ = std::make_unique_for_overwrite<int32_t[]>(kHeadSize);
      std::fill_n(head_.get(), kHeadSize, -1);
      link_ = std::make_unique_for_overwrite<TChainLink[]>(kWindow);
    }
    return {count_.get(), head_.get(), link_.get()};
  }

 private:
  std::unique_ptr<uint32_t[]> count_;
  std::unique_ptr<int32_t[]> head_;
  std::unique_ptr<TChainLink[]> link_;
};

// The tables of one input at least the window's size, made for it.
class TInputTables {
 public:
  TInputTables(size_t n, int sub_bits)
      : count_(std::make_unique<uint32_t[]>(kHeadSize)),
        head_(std::make_unique_for_overwrite<int32_t[]>(kHeadSize << sub_bits)),
        link_(std::make_unique_for_overwrite<TChainLink[]>(std::min(n, kWindow))) {
    std::fill_n(head_.get(), kHeadSize << sub_bits, -1);
  }
  TChainTables Get() { return {count_.get(), head_.get(), link_.get()}; }

 private:
  std::unique_ptr<uint32_t[]> count_;
  std::unique_ptr<int32_t[]> head_;
  std::unique_ptr<TChainLink[]> link_;
};

// The greedy parse, which can be made a stretch at a time: best mode makes
// it in the gaps of its own work. Its commands go from op on.
template <int kSubBits>
class TGreedyParse {
 public:
  TGreedyParse(const uint8_t* in, size_t n, uint8_t* op)
      // The last two positions need neither a search (no match longer than
      // two bytes fits) nor an entry in the tables (no later search reads
      // it).
      : in_(in), n_(n), search_end_(n >= 2 ? n - 2 : 0), op_(op) {
    if constexpr (kSubBits == 0) {
      static thread_local TShortInputTables short_tables;
      tables_ = short_tables.Get();
    } else {
      tables_ = own_.emplace(n, kSubBits).Get();
    }
    for (size_t i = 0; i < kPrefetchAhead && i + 2 < n; ++i) ahead_[i] = HeadSlot(in + i);
  }

  ~TGreedyParse() {
    if constexpr (kSubBits == 0) {
      // Empty again for the thread's next short input.
      for (size_t i = 0; i < next_; ++i) {
        const uint32_t slot = HeadSlot(in_ + i);
        tables_.head[slot] = -1;
        tables_.count[slot] = 0;
      }
    }
  }
  TGreedyParse(const TGreedyParse&) = delete;
  TGreedyParse& operator=(const TGreedyParse&) = delete;

  // Parses the positions before `to`; false, and no more, as soon as the
  // commands reach `give_up`: the caller only wants them if they come out
  // shorter than that.
  bool Advance(size_t to, const uint8_t* give_up);
  // The last literals and the stop command; the commands' end.
  uint8_t* Finish() {
    const size_t p = WriteLiteralBlocks(in_, pending_, n_, op_);
    *op_++ = uint8_t(0xFC + p);
    if (p) std::memcpy(op_, in_ + pending_, p);
    return op_ + p;
  }

  size_t SearchEnd() const { return search_end_; }

 private:
  static uint32_t HeadSlot(const uint8_t* p) {
    return (uint32_t(p[0]) << 8 | p[1]) << kSubBits | (p[2] & ((1u << kSubBits) - 1));
  }

  const uint8_t* in_;
  size_t n_, search_end_;
  uint8_t* op_;
  std::optional<TInputTables> own_;
  TChainTables tables_;
  uint32_t ahead_[kPrefetchAhead] = {};
  size_t next_ = 0;     // first position not yet parsed
  size_t pending_ = 0;  // first literal not yet written
};

template <int kSubBits>
bool TGreedyParse<kSubBits>::Advance(size_t to, const uint8_t* give_up) {
  if (op_ >= give_up) return false;
  const uint8_t* const in = in_;
  const size_t n = n_, search_end = search_end_, end = std::min(to, search_end);
  uint32_t* const count = tables_.count;
  int32_t* const head = tables_.head;
  TChainLink* const link = tables_.link;
  uint32_t* const ahead = ahead_;
  uint8_t* op = op_;
  size_t pending = pending_;
  size_t i = next_;
  bool gave_up = false;
  for (; i < end; ++i) {
    // A long input has its safe points; a short one is soon done, and the
    // thread's shared tables must be emptied at its end.
    if constexpr (kSubBits != 0)
      if ((i & kStopCheckMask) == 0) StopPoint();
    const uint8_t* const cur = in + i;
    // The head table is too large to stay in the nearest cache, and its
    // slot for a position a little ahead is already known.
    // Each slot is worked out once, kPrefetchAhead positions early.
    const uint32_t slot = ahead[i % kPrefetchAhead];
    if (i + kPrefetchAhead < search_end) {
      const uint32_t later = HeadSlot(cur + kPrefetchAhead);
      ahead[i % kPrefetchAhead] = later;
      __builtin_prefetch(&head[later], 1);
    }
    const uint32_t ord = count[slot >> kSubBits]++;
    int32_t cand = head[slot];
    link[i & (kWindow - 1)] = {cand, ord};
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
      const TChainLink& l = link[c & (kWindow - 1)];
      if (i - c >= kWindow || l.ordinal + kMaxCandidates < ord) break;
      // Read ahead of the test below so that a mispredicted branch there
      // does not hold up the walk.
      const int32_t next = l.chain;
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
    if (op >= give_up) [[unlikely]] {
      ++i;
      gave_up = true;
      break;
    }
  }
  next_ = i;
  op_ = op;
  pending_ = pending;
  return !gave_up;
}

// The greedy parse's commands from op on, and their end; or nullptr as
// soon as they reach `give_up`.
template <int kSubBits>
uint8_t* EncodeCommands(const uint8_t* in, size_t n, uint8_t* op, const uint8_t* give_up) {
  TGreedyParse<kSubBits> parse(in, n, op);
  return parse.Advance(parse.SearchEnd(), give_up) ? parse.Finish() : nullptr;
}

// --- The best-compression parse --------------------------------------------
//
// Every position is searched, and the commands are chosen by what they cost
// in bytes: a shortest path over the positions of a segment, whose steps are
// one literal or one match of any length its distance allows. A literal
// costs its byte, plus the control byte of a literal block each time a run
// reaches 4 + 112k bytes (shorter tails ride in the next command). A match
// costs 2, 3 or 4 bytes by its length and distance, so at each position only
// the longest match within each of the three reaches counts.

// These set the balance of size and speed: more candidates or a longer
// nice length find a little more at a much higher cost.
constexpr size_t kBestSegment = size_t(1) << 16;  // positions parsed before writing them out
constexpr uint32_t kBestCandidates = 12;         // tree steps per position
// The trees order positions by this many bytes; a match this long is
// followed to its end.
constexpr size_t kBestNiceLength = 48;
// The positions inside a match this long are not searched: only every
// kBestCoveredStride-th is entered in the trees (a later copy of the same
// bytes needs some of them), the rest only as the nearest of their three-
// and four-byte hashes, which find a skipped position again. Each offers
// the covering match (one shorter each step), at full length only; those
// entered in the trees offer their own matches as well. Entering every
// position would cost as much as searching it; offering nothing inside
// loses the cheaper ways of leaving the long match early.
constexpr size_t kBestCoverLength = 20;
constexpr size_t kBestCoveredStride = 8;
// How far past the end of a covering match its distance is tried again: a
// copy with a few bytes changed goes on at the same distance after them,
// and the positions it would be found at were mostly not entered.
constexpr size_t kBestResumeReach = 8;
// Beyond this length a match is offered only at its full length: a shorter
// cut of it is usually reached about as cheaply through the matches found
// at the positions inside it, and offering every length is what costs most
// on data with long matches.
constexpr size_t kBestAllLengths = 8;
constexpr int kBestHashBits = 17;   // at most; a short input gets fewer
constexpr int kBestHash3Bits = 14;
constexpr int kBestHash4Bits = 16;
// The trees hold the positions of each six-byte hash. A shorter key makes
// larger trees and longer walks for matches of four and five bytes, which
// save a byte at most; the nearest earlier position of each three- and
// four-byte hash finds those.
constexpr size_t kBestTreeKey = 6;
constexpr size_t kNearReach = 1024;    // 2-byte commands: 3 to 10 bytes
constexpr size_t kMidReach = 16384;    // 3-byte commands: 4 to 67 bytes
constexpr size_t kShortMatchMax = 10;
constexpr size_t kMidMatchMax = 67;

// The longest match within each reach, with its distance (length 0: none).
struct TReachMatches {
  size_t near_len = 0, near_d = 0, mid_len = 0, mid_d = 0, far_len = 0, far_d = 0;
};

// A binary tree per six-byte hash over the positions of the window, kept
// sorted by the bytes that follow each position, as in the match finders of
// optimal-parsing LZ coders: a search descends towards the positions that
// share the longest prefix with the current one and inserts it on the way.
// Each step compares only bytes beyond what both sides already share. The
// nearest earlier position of each three-byte and each four-byte hash adds
// the shorter matches, which pay only in the shorter commands, and the
// positions that were skipped rather than entered in the trees.
class TBestFinder {
 public:
  TBestFinder(const uint8_t* in, size_t n)
      : in_(in),
        n_(n),
        bits_(TableBits(n, kBestHashBits)),
        bits3_(TableBits(n, kBestHash3Bits)),
        bits4_(TableBits(n, kBestHash4Bits)),
        head_(std::make_unique_for_overwrite<int32_t[]>(size_t(1) << bits_)),
        last3_(std::make_unique_for_overwrite<int32_t[]>(size_t(1) << bits3_)),
        last4_(std::make_unique_for_overwrite<int32_t[]>(size_t(1) << bits4_)),
        son_(std::make_unique_for_overwrite<int32_t[]>(2 * std::max<size_t>(1, std::min(n, kWindow)))) {
    std::fill_n(head_.get(), size_t(1) << bits_, -1);
    std::fill_n(last3_.get(), size_t(1) << bits3_, -1);
    std::fill_n(last4_.get(), size_t(1) << bits4_, -1);
  }

  // Enters position i (which has three bytes) and finds its matches: the
  // longest seen within each reach. A match as long as kBestNiceLength is
  // followed to its end. Without `tree` the position is only recorded as
  // the nearest of its three- and four-byte hashes, and no match is found.
  TReachMatches Find(size_t i, bool tree = true) {
    const uint8_t* const cur = in_ + i;
    if (!tree) {
      last3_[Hash3(cur)] = int32_t(i);
      if (i + 4 <= n_) last4_[Hash4(cur)] = int32_t(i);
      return {};
    }
    // The tables are too large for the nearest cache; fetch a later
    // position's slots while this one searches.
    if (i + kPrefetchAhead + kBestTreeKey <= n_) {
      __builtin_prefetch(&head_[Hash(cur + kPrefetchAhead)], 1);
      __builtin_prefetch(&last3_[Hash3(cur + kPrefetchAhead)], 1);
      __builtin_prefetch(&last4_[Hash4(cur + kPrefetchAhead)], 1);
    }
    size_t near = 2, mid = 2, far = 2, near_d = 0, mid_d = 0, far_d = 0;
    // A match of len bytes from d back, kept where it is the longest yet
    // within a reach.
    auto consider = [&](size_t len, size_t d) {
      if (len > far) far = len, far_d = d;
      if (len > mid && d <= kMidReach) mid = len, mid_d = d;
      if (len > near && d <= kNearReach) near = len, near_d = d;
    };
    // The nearest position with the same three bytes: the short commands
    // that a 3-byte match pays for, and a skipped position's match of any
    // length.
    {
      const uint32_t h3 = Hash3(cur);
      const int32_t c3 = last3_[h3];
      last3_[h3] = int32_t(i);
      if (c3 >= 0 && i - size_t(c3) < kWindow && std::memcmp(in_ + c3, cur, 3) == 0) {
        const size_t d = i - size_t(c3);
        far = MatchLength(in_, size_t(c3), i, std::min(kBestNiceLength, n_ - i));
        far_d = d;
        if (d <= kMidReach) mid = far, mid_d = d;
        if (d <= kNearReach) near = far, near_d = d;
      }
    }
    // The nearest with the same four bytes, which may lie further back and
    // go on longer.
    if (i + 4 <= n_) {
      const uint32_t h4 = Hash4(cur);
      const int32_t c4 = last4_[h4];
      last4_[h4] = int32_t(i);
      // Often the same position, already measured.
      const size_t d = i - size_t(c4);
      if (c4 >= 0 && d < kWindow && d != far_d && Load32(in_ + c4) == Load32(cur)) {
        const size_t len = MatchLength(in_, size_t(c4), i, std::min(kBestNiceLength, n_ - i));
        consider(len, d);
      }
    }
    if (i + kBestTreeKey > n_) return Result(i, near, near_d, mid, mid_d, far, far_d);
    const uint32_t h = TreeHash(i);
    int32_t cand = head_[h];
    head_[h] = int32_t(i);
    // The tree orders positions by at most this many bytes.
    const size_t limit = std::min(kBestNiceLength, n_ - i);
    int32_t* smaller = &son_[2 * (i & (kWindow - 1))];  // where the next smaller position goes
    int32_t* larger = smaller + 1;
    size_t smaller_len = 0, larger_len = 0;  // prefix each side is known to share
    for (uint32_t steps = 0;; ++steps) {
      const size_t d = i - size_t(cand);
      if (cand < 0 || d >= kWindow || steps == kBestCandidates) {
        *smaller = *larger = -1;
        break;
      }
      const size_t c = size_t(cand);
      int32_t* const pair = &son_[2 * (c & (kWindow - 1))];
      const uint8_t* const cp = in_ + c;
      const size_t len = CommonLength(cp, cur, std::min(smaller_len, larger_len), limit);
      consider(len, d);
      if (len == limit) {
        // c's bytes equal ours as far as the tree looks: i takes its place.
        *smaller = pair[0];
        *larger = pair[1];
        break;
      }
      if (cp[len] < cur[len]) {
        *smaller = cand;
        smaller = pair + 1;
        smaller_len = len;
        cand = *smaller;
      } else {
        *larger = cand;
        larger = pair;
        larger_len = len;
        cand = *larger;
      }
    }
    return Result(i, near, near_d, mid, mid_d, far, far_d);
  }

  // Adds to m the match at distance d (within the window), to its end.
  void AddDistance(size_t i, size_t d, TReachMatches& m) const {
    if (d == 0 || d > i || d == m.far_d) return;
    const size_t len = CommonLength(in_ + i - d, in_ + i, 0, std::min(kMaxMatch, n_ - i));
    if (len < 3) return;
    if (len > m.far_len) m.far_len = len, m.far_d = d;
    if (d <= kMidReach && len > m.mid_len) m.mid_len = len, m.mid_d = d;
    if (d <= kNearReach && len > m.near_len) m.near_len = len, m.near_d = d;
  }

 private:
  TReachMatches Result(size_t i, size_t near, size_t near_d, size_t mid, size_t mid_d, size_t far,
                       size_t far_d) const {
    TReachMatches m;
    if (far < 3) return m;
    if (far == kBestNiceLength) far = MatchLength(in_, i - far_d, i, std::min(kMaxMatch, n_ - i));
    m.far_len = far, m.far_d = far_d;
    if (mid >= 3) m.mid_len = mid, m.mid_d = mid_d;
    if (near >= 3) m.near_len = near, m.near_d = near_d;
    return m;
  }

  // A table of at most 2^most slots, and not many more than the input has
  // positions: filling a large table would cost a short input more than
  // its search.
  static int TableBits(size_t n, int most) {
    int bits = 10;
    while (bits < most && (size_t(1) << bits) < n) ++bits;
    return bits;
  }
  uint32_t Hash3(const uint8_t* p) const {
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    return (v * 2654435761u) >> (32 - bits3_);
  }
  uint32_t Hash4(const uint8_t* p) const { return (Load32(p) * 2654435761u) >> (32 - bits4_); }
  // The tree of position i. Where its first six bytes are one byte
  // repeated, the tree is that of the byte and of how many times it repeats
  // from i on (up to the length the trees order by): the matches of a
  // position inside a run are found among the positions as far from the end
  // of a run of the same byte, and a long run would otherwise fill one tree
  // with its positions and push out all others.
  uint32_t TreeHash(size_t i) {
    const uint8_t* const p = in_ + i;
    if (Load32(p) != p[0] * 0x01010101u || p[4] != p[0] || p[5] != p[0]) return Hash(p);
    if (i >= run_end_) {
      // Each run is measured once, from the first position that asks.
      size_t e = i + kBestTreeKey;
      while (e < n_ && in_[e] == p[0]) ++e;
      run_end_ = e;
    }
    const uint64_t v = uint64_t(p[0]) << 8 | std::min(run_end_ - i, kBestNiceLength);
    return uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }
  uint32_t Hash(const uint8_t* p) const {
    uint16_t tail;
    std::memcpy(&tail, p + 4, 2);
    const uint64_t v = uint64_t(Load32(p)) | uint64_t(tail) << 32;
    return uint32_t((v * 0xCF1BBCDCB7A56463ull) >> (64 - bits_));
  }

  const uint8_t* in_;
  size_t n_;
  int bits_, bits3_, bits4_;
  std::unique_ptr<int32_t[]> head_;
  std::unique_ptr<int32_t[]> last3_;
  std::unique_ptr<int32_t[]> last4_;
  std::unique_ptr<int32_t[]> son_;  // per position: its smaller and larger subtree
  size_t run_end_ = 0;              // end of the last run measured by TreeHash
};

// The cheapest way found to reach a position: the step that got there (a
// match of `len` bytes from `d` back, or a literal when len is 0) and the
// literal run it ends with, modulo a block of 112. Its cost in bytes from the
// segment's start is kept apart: most offers only compare it. The three
// share one 64-bit word (the length in bits 0-15, the run in 16-23, the
// distance in 32-63), which an offer replaces or keeps without a branch.
using TBestNode = uint64_t;
constexpr TBestNode BestNode(size_t len, size_t run, size_t d) {
  return TBestNode(len) | TBestNode(run) << 16 | TBestNode(d) << 32;
}
constexpr size_t NodeLen(TBestNode t) { return size_t(t & 0xFFFF); }
constexpr size_t NodeRun(TBestNode t) { return size_t(t >> 16 & 0xFF); }
constexpr size_t NodeDistance(TBestNode t) { return size_t(t >> 32); }

constexpr uint32_t kUnreached = UINT32_MAX;

// The matches the parse considers at one position, in one word: its reach
// matches, each length cut to the longest its command form takes (no more
// is ever offered), and whether the position lies inside a covering match.
// Bits from the lowest: inside (1); near length (4) and distance - 1 (10);
// mid length (7) and distance - 1 (14); far length (11) and distance - 1
// (17). A length of 0 is no match (and its distance field 0).
using TPackedMatches = uint64_t;

static_assert(kShortMatchMax < 16 && kNearReach <= 1024 && kMidMatchMax < 128 && kMidReach <= 16384 &&
              kMaxMatch < 2048 && kWindow <= (size_t(1) << 17));

TPackedMatches PackMatches(const TReachMatches& m, bool inside) {
  auto field = [](size_t len, size_t d) { return len ? TPackedMatches(d - 1) : TPackedMatches(0); };
  const size_t near = std::min(m.near_len, kShortMatchMax), mid = std::min(m.mid_len, kMidMatchMax);
  return TPackedMatches(inside) | TPackedMatches(near) << 1 | field(near, m.near_d) << 5 |
         TPackedMatches(mid) << 15 | field(mid, m.mid_d) << 22 | TPackedMatches(m.far_len) << 36 |
         field(m.far_len, m.far_d) << 47;
}

TReachMatches UnpackMatches(TPackedMatches p) {
  TReachMatches m;
  m.near_len = size_t(p >> 1 & 0xF), m.near_d = size_t(p >> 5 & 0x3FF) + 1;
  m.mid_len = size_t(p >> 15 & 0x7F), m.mid_d = size_t(p >> 22 & 0x3FFF) + 1;
  m.far_len = size_t(p >> 36 & 0x7FF), m.far_d = size_t(p >> 47) + 1;
  return m;
}

// The first half of the best parse: the matches of every position, a
// segment at a time. What is searched, and how, depends only on the input
// and on the matches found before, never on the parse's costs; so this half
// can run a segment ahead of the other, on another core.
class TBestMatchStage {
 public:
  TBestMatchStage(const uint8_t* in, size_t n) : finder_(in, n), n_(n) {}

  // Fills out[0, e - s) with the matches of positions s to e (a segment).
  void Segment(size_t s, size_t e, TPackedMatches* out) {
    for (size_t i = s; i < e; ++i) out[i - s] = At(i, e);
  }

  // The matches of position i, of the segment ending at e; the positions
  // are asked for in order.
  TPackedMatches At(size_t i, size_t e) {
    if (i + 2 >= n_) return 0;  // fewer than three bytes
    const bool inside = i < covered_;
    TReachMatches m = finder_.Find(i, !inside || i % kBestCoveredStride == 0);
    if (inside) {
      // The matches of the position before, one byte on.
      auto carry = [](size_t& len, size_t& d, size_t prev_len, size_t prev_d) {
        if (prev_len > len + 1 && prev_len > 3) len = prev_len - 1, d = prev_d;
      };
      carry(m.far_len, m.far_d, prev_.far_len, prev_.far_d);
      carry(m.mid_len, m.mid_d, prev_.mid_len, prev_.mid_d);
      carry(m.near_len, m.near_d, prev_.near_len, prev_.near_d);
    }
    if (!inside && i < covered_ + kBestResumeReach) finder_.AddDistance(i, last_d_, m);
    prev_ = m;
    if (!inside && m.far_len >= kBestCoverLength) covered_ = std::min(i + m.far_len, e), last_d_ = m.far_d;
    return PackMatches(m, inside);
  }

 private:
  TBestFinder finder_;
  size_t n_;
  size_t covered_ = 0;  // end of the last match inside which no search is made
  TReachMatches prev_;  // the matches of the position before
  size_t last_d_ = 0;   // distance of the last covering match
};

// The second half: the cheapest path through a segment's matches, written
// out as commands.
class TBestParseStage {
 public:
  TBestParseStage(const uint8_t* in, size_t n)
      : in_(in), node_(std::min(n, kBestSegment) + 1), cost_(node_.size()) {}

  // `matches(k)`: the matches of position s + k, asked for in order.
  template <typename TMatchesAt>
  uint8_t* Segment(size_t s, size_t e, TMatchesAt matches, uint8_t* op) {
    const size_t span = e - s;
    std::fill_n(cost_.begin(), span + 1, kUnreached);
    TBestNode* const node = node_.data();
    uint32_t* const cost = cost_.data();
    cost[0] = 0;
    node[0] = BestNode(0, (s - pending_) % kMaxLiteralBlock, 0);
    for (size_t k = 0; k < span; ++k) {
      const uint32_t here = cost[k];
      const size_t run = NodeRun(node[k]);
      // A literal; the run's 4th, 116th, ... byte opens a new block.
      const uint32_t lit_cost = here + 1 + (run == 3 ? 1 : 0);
      if (lit_cost < cost[k + 1]) {
        cost[k + 1] = lit_cost;
        node[k + 1] = BestNode(0, (run + 1) % kMaxLiteralBlock, 0);
      }
      const TPackedMatches found = matches(k);
      if (found >> 36 == 0) continue;  // no match here
      const bool inside = found & 1;
      const TReachMatches m = UnpackMatches(found);
      const size_t room = span - k;
      // Lengths from..to of one form: each up to kBestAllLengths, then the
      // longest; inside a covering match the longest only.
      auto offer = [&](size_t from, size_t to, uint32_t c, size_t d) {
        to = std::min(to, room);
        // Without a branch: whether an offer is cheaper follows no pattern.
        const TBestNode offered = BestNode(0, 0, d);
        auto take = [&](size_t len) {
          const uint32_t was = cost[k + len];
          const bool cheaper = c < was;
          cost[k + len] = cheaper ? c : was;
          node[k + len] = cheaper ? offered | len : node[k + len];
        };
        const size_t every = inside ? from - 1 : std::min(to, std::max(from, kBestAllLengths));
        for (size_t len = from; len <= every; ++len) take(len);
        if (to > every) take(to);
      };
      size_t done = 2;  // lengths up to `done` have their cheapest form
      if (m.near_len >= 3) {
        done = m.near_len;
        offer(3, done, here + 2, m.near_d);
      }
      if (m.mid_len >= 4 && m.mid_len > done) {
        offer(std::max<size_t>(4, done + 1), m.mid_len, here + 3, m.mid_d);
        done = m.mid_len;
      }
      if (m.far_len >= 5 && m.far_len > done) offer(std::max<size_t>(5, done + 1), m.far_len, here + 4, m.far_d);
    }
    // The cheapest path to the segment's end, written out front to back.
    path_.clear();
    for (size_t k = span; k > 0;) {
      const size_t len = NodeLen(node[k]);
      if (len == 0) {
        --k;
        continue;
      }
      const size_t d = NodeDistance(node[k]);
      k -= len;
      path_.push_back({s + k, len, d});
    }
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      const size_t p = WriteLiteralBlocks(in_, pending_, it->pos, op);
      op = WriteMatch(op, it->len, it->d, p);
      if (p) std::memcpy(op, in_ + pending_, p);
      op += p;
      pending_ = it->pos + it->len;
    }
    return op;
  }

  // The literals after the last match, and the stop command.
  uint8_t* Finish(size_t n, uint8_t* op) {
    const size_t p = WriteLiteralBlocks(in_, pending_, n, op);
    *op++ = uint8_t(0xFC + p);
    if (p) std::memcpy(op, in_ + pending_, p);
    return op + p;
  }

 private:
  struct TStep {
    size_t pos, len, d;
  };
  const uint8_t* in_;
  std::vector<TBestNode> node_;
  std::vector<uint32_t> cost_;
  std::vector<TStep> path_;
  size_t pending_ = 0;  // first literal not yet written
};

// The greedy parse of an input of at least a window, with the tables its
// size takes (see EncodeGreedy).
class TLongGreedy {
 public:
  // `room_end`: the end of the room for its commands, which they never reach.
  TLongGreedy(const uint8_t* in, size_t n, uint8_t* op, const uint8_t* room_end) : room_end_(room_end) {
    if (n >= kWideGreedyFrom) {
      wide_.emplace(in, n, op);
    } else {
      narrow_.emplace(in, n, op);
    }
  }
  size_t SearchEnd() const { return wide_ ? wide_->SearchEnd() : narrow_->SearchEnd(); }
  // Parses the positions before `to`.
  void Advance(size_t to) { Advance(to, room_end_); }
  // The rest, and the commands' end; nullptr as soon as they reach `give_up`.
  uint8_t* Finish(const uint8_t* give_up) {
    if (!Advance(SearchEnd(), give_up)) return nullptr;
    return wide_ ? wide_->Finish() : narrow_->Finish();
  }

 private:
  bool Advance(size_t to, const uint8_t* give_up) {
    return wide_ ? wide_->Advance(to, give_up) : narrow_->Advance(to, give_up);
  }
  const uint8_t* room_end_;
  std::optional<TGreedyParse<kMaxSubBits>> wide_;
  std::optional<TGreedyParse<2>> narrow_;
};

// The match stage on a thread of its own, kKept segments ahead at most.
class TMatchesAhead {
 public:
  static constexpr size_t kKept = 2;

  TMatchesAhead(const uint8_t* in, size_t n) : stage_(in, n), n_(n) {
    for (auto& b : buffers_) b.resize(std::min(n, kBestSegment));
  }

  // Starts it; false if no thread could be had.
  bool Start() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // The matches of segment j (from position j * kBestSegment on) if they
  // are found, else nullptr; they stay until Release(j).
  const TPackedMatches* Found(size_t j) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Ready(j);
  }
  // The same, waiting for them.
  const TPackedMatches* Wait(size_t j) {
    std::unique_lock<std::mutex> lock(mutex_);
    const TPackedMatches* found = nullptr;
    changed_.wait(lock, [&] { return (found = Ready(j)) != nullptr; });
    return found;
  }
  void Release(size_t j) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = j + 1;
    }
    changed_.notify_all();
  }

  ~TMatchesAhead() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandon_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  // Under the mutex.
  const TPackedMatches* Ready(size_t j) {
    if (error_) std::rethrow_exception(error_);
    return found_ > j ? buffers_[j % kKept].data() : nullptr;
  }

  void Run() {
    try {
      for (size_t j = 0, s = 0; s < n_; ++j, s += kBestSegment) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return j < released_ + kKept || abandon_; });
          if (abandon_) return;
        }
        stage_.Segment(s, std::min(n_, s + kBestSegment), buffers_[j % kKept].data());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          found_ = j + 1;
        }
        changed_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  TBestMatchStage stage_;
  size_t n_;
  std::vector<TPackedMatches> buffers_[kKept];
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t found_ = 0, released_ = 0;  // segments, under the mutex
  bool abandon_ = false;
  std::exception_ptr error_;
};

// The greedy parse goes on this many positions at a time while the
// optimal parse waits for its matches.
constexpr size_t kGreedyStretch = size_t(1) << 14;

// The best parse's commands from op on, and their end. Given `greedy` (the
// caller has a thread to spare), the matches are found on another thread,
// and this one, whenever it would wait for them, makes the greedy parse
// meanwhile: the search takes about two thirds of the work, the rest of the
// parse and the greedy parse together less. Otherwise each position's
// matches are found as the parse comes to it. The same bytes either way.
uint8_t* EncodeBest(const uint8_t* in, size_t n, uint8_t* op, TLongGreedy* greedy) {
  TBestParseStage parse(in, n);
  std::optional<TMatchesAhead> ahead;
  if (greedy && !ahead.emplace(in, n).Start()) ahead.reset();
  if (ahead) {
    size_t greedy_at = 0;
    for (size_t j = 0, s = 0; s < n; ++j, s += kBestSegment) {
      StopPoint();
      const TPackedMatches* found = ahead->Found(j);
      for (; !found && greedy_at < greedy->SearchEnd(); found = ahead->Found(j)) {
        greedy_at = std::min(greedy_at + kGreedyStretch, greedy->SearchEnd());
        greedy->Advance(greedy_at);
      }
      if (!found) found = ahead->Wait(j);
      op = parse.Segment(s, std::min(n, s + kBestSegment), [found](size_t k) { return found[k]; }, op);
      ahead->Release(j);
    }
  } else {
    TBestMatchStage matches(in, n);
    for (size_t s = 0; s < n; s += kBestSegment) {
      StopPoint();
      const size_t e = std::min(n, s + kBestSegment);
      op = parse.Segment(s, e, [&matches, s, e](size_t k) { return matches.At(s + k, e); }, op);
    }
  }
  return parse.Finish(n, op);
}

// The greedy parse's commands. A shorter input gets fewer third-byte
// buckets: filling the head table would cost more than they save.
uint8_t* EncodeGreedy(const uint8_t* in, size_t n, uint8_t* op, const uint8_t* give_up) {
  if (n >= kWideGreedyFrom) return EncodeCommands<kMaxSubBits>(in, n, op, give_up);
  if (n >= kWindow) return EncodeCommands<2>(in, n, op, give_up);
  return EncodeCommands<0>(in, n, op, give_up);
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

  if (mode == TComprMode::kBest) {
    // The optimal parse is bounded (its segments, its search), so on data
    // with few matches or very long ones it can come out a few bytes longer
    // than the greedy parse. The greedy parse is made too and kept if it is
    // shorter: the best mode never loses to the standard one. What is left
    // of it after the optimal parse (all of it, without a second thread)
    // stops as soon as it has written as much as the optimal parse, which
    // on most data is well before its end.
    const size_t room = CompressBound(n) - size_t(op - out);
    auto best = std::make_unique_for_overwrite<uint8_t[]>(room);
    // A second thread only for an input of at least a window: a shorter
    // one is done before it would start.
    const TThreadGrant helper = n >= kWindow ? TThreadGrant::Ask(1) : TThreadGrant();
    std::optional<TLongGreedy> greedy;
    if (helper.Count()) greedy.emplace(in, n, op, out + CompressBound(n));
    const size_t best_len = size_t(EncodeBest(in, n, best.get(), greedy ? &*greedy : nullptr) - best.get());
    uint8_t* const greedy_end = greedy ? greedy->Finish(op + best_len) : EncodeGreedy(in, n, op, op + best_len);
    // Its last literals come after the last check: compare the whole.
    if (greedy_end && size_t(greedy_end - op) < best_len) return size_t(greedy_end - out);
    std::memcpy(op, best.get(), best_len);
    return size_t(op + best_len - out);
  }
  // The commands never reach the end of the buffer: it has room for the
  // stop command after them.
  return size_t(EncodeGreedy(in, n, op, out + CompressBound(n)) - out);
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
  // A literal block copies nothing; a distance of 16 takes it through the
  // unchecked loop's path of far copies, whose chunks land in its slack.
  if (c < 0xFC) return {1, uint8_t(((c & 0x1F) << 2) + 4), 0, 0, 0, 0, 16, 0, false};
  return {1, uint8_t(c & 3), 0, 0, 0, 0, 0, 0, true};
}

constexpr auto kForms = [] {
  std::array<TForm, 256> t{};
  for (uint32_t c = 0; c < 256; ++c) t[c] = FormOf(c);
  return t;
}();

// Where the next command starts, apart from the form table: kStep[c * 4 +
// (b1 >> 6)] bytes on, the command and its literals. One load indexed by the
// first two bytes keeps that sum, the one chain every command waits on, as
// short as it goes.
constexpr auto kStep = [] {
  std::array<uint8_t, 1024> t{};
  for (uint32_t k = 0; k < 1024; ++k) {
    const TForm& f = kForms[k >> 2];
    t[k] = uint8_t(f.length + f.p + (k & 3 & f.p_mask));
  }
  return t;
}();

// A command as the checked loop decodes it (the unchecked loop reads the same
// tables on its own). Reads four bytes at ip whatever the command's length;
// near the input's end the caller passes a padded copy.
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

// A copy of n bytes from d back with room for 32 bytes of overshoot. Most
// matches are short and far: one pair of 16-byte chunks, no test of n.
inline void WildCopyMatch(uint8_t* dst, size_t d, size_t n) {
  const uint8_t* src = dst - d;
  if (d >= 16) [[likely]] {
    // Each chunk reads only bytes written before it.
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    if (n > 32) [[unlikely]]
      WildCopy16(dst + 32, src + 32, n - 32);
    return;
  }
  if (d < 8) {
    // Spread the pattern until it repeats at a distance of 8 or more, then
    // go on in 8-byte chunks as for the nearer distances.
    static constexpr uint8_t kAhead[8] = {0, 1, 2, 1, 4, 4, 4, 4};
    static constexpr uint8_t kRepeat[8] = {0, 8, 8, 9, 8, 10, 12, 14};  // least multiple of d from 8
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = src[3];
    std::memcpy(dst + 4, src + kAhead[d], 4);
    dst += 8;
    src = dst - kRepeat[d];
    if (n <= 8) return;
    n -= 8;
  }
  for (size_t k = 0; k < n; k += 8) std::memcpy(dst + k, src + k, 8);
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
  while (ip < fast_in_end && op < fast_out_end) {
    const size_t c = ip[0];
    if (c >= 0xFC) [[unlikely]]
      break;  // the stop command: the checked loop ends the stream
    // Every other form takes the same path, without a test of the form. The
    // literal count follows from the step: one chain instead of two.
    const TForm& f = kForms[c];
    const size_t b1 = ip[1];
    const size_t step = kStep[c * 4 + (b1 >> 6)];
    const size_t p = step - f.length;
    const size_t n = size_t(f.n) + (size_t(ip[3]) & f.n_mask);
    const size_t d = size_t(f.d) + (((b1 << 8 | ip[2]) >> f.d_shift) & f.d_mask);
    std::memcpy(op, ip + f.length, 16);  // 0 to 3 literals, or a block's first 16
    if (p > 16) [[unlikely]] {  // a long literal block, no copy after it
      std::memcpy(op + 16, ip + 17, kMaxLiteralBlock - 16);
      ip += step;
      op += p;
      continue;
    }
    ip += step;
    op += p;
    if (d > size_t(op - out)) [[unlikely]] {
      if (n) Corrupt("copy from before the start of the output");
      continue;  // a literal block near the output's start
    }
    WildCopyMatch(op, d, n);
    op += n;
  }
  while (ip < in_end) {
    TCommand cmd;
    if (in_end - ip >= 4) {
      cmd = ReadCommand(ip);
    } else {
      uint8_t padded[4] = {};
      std::memcpy(padded, ip, size_t(in_end - ip));
      cmd = ReadCommand(padded);
    }
    if (size_t(in_end - ip) < cmd.length) Corrupt("command runs past the end of the input");
    ip += cmd.length;
    if (cmd.stop && op >= out + size) break;
    if (size_t(in_end - ip) < cmd.p) Corrupt("literals run past the end of the input");
    if (size_t(out_end - op) < cmd.p + cmd.n) Corrupt("output exceeds the declared size");
    std::memcpy(op, ip, cmd.p);
    ip += cmd.p;
    op += cmd.p;
    if (cmd.stop) break;
    if (cmd.n) {
      if (cmd.d > size_t(op - out)) Corrupt("copy from before the start of the output");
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
