#include "formats/refpack.h"
#include "formats/refpack_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/thread_budget.h"
#include "platform/file_stream.h"
#include "refpack_reference.h"
#include "test_util.h"

namespace kvr {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ReferenceCompress;

Bytes Encode(const Bytes& in) { return Compress(in.data(), in.size()); }
Bytes Decode(const Bytes& in) {
  Bytes out;
  Decompress(in.data(), in.size(), out);
  return out;
}
std::string Hex(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += Format("%02X ", c);
  return s;
}

Bytes RandomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Words of a small vocabulary with punctuation: many short and medium
// matches at all distances, and long candidate chains.
Bytes TextData(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"the", "player", "team", "goal", "match", "league",
                                       "stadium", "kit", "texture", "0x1f", "ball", "and",
                                       "of", "season", "transfer", "coach", "<", "/>"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += (rng() % 11 == 0) ? ",\r\n" : " ";
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// A block repeated with a few changed bytes per copy, and runs of one byte.
Bytes RepetitiveData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes block = RandomData(3000, seed + 1);
  Bytes b;
  while (b.size() < n) {
    if (rng() % 4 == 0) {
      b.insert(b.end(), rng() % 3000, uint8_t(rng()));
    } else {
      for (int k = 0; k < 5; ++k) block[rng() % block.size()] = uint8_t(rng());
      b.insert(b.end(), block.begin(), block.end());
    }
  }
  b.resize(n);
  return b;
}

// Random data with copies placed at the edges of every distance and length
// class of the command forms and of the window.
Bytes EdgeDistanceData() {
  Bytes b = RandomData(600000, 7);
  size_t at = 140000;
  for (size_t d : {1u, 2u, 1024u, 1025u, 16384u, 16385u, 65536u, 65537u, 131071u, 131072u, 131073u}) {
    for (size_t len : {3u, 4u, 5u, 10u, 11u, 67u, 68u, 1028u, 1029u, 3000u}) {
      for (size_t k = 0; k < len; ++k) b[at + k] = b[at + k - d];
      at += len + 7;
    }
  }
  return b;
}

TEST(RefPack, KnownEncodings) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes encoded;
  } cases[] = {
      {"empty", {}, {0x10, 0xFB, 0, 0, 0, 0xFC}},
      {"three bytes", {'a', 'b', 'c'}, {0x10, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'}},
      {"1000 equal bytes", Bytes(1000, 'x'),
       {0x10, 0xFB, 0x00, 0x03, 0xE8, 0xCD, 0x00, 0x00, 0xE2, 'x', 0xFC}},
      {"literal block and stop",
       {'a', 'b', 'c', 'd', 'e'},
       {0x10, 0xFB, 0, 0, 5, 0xE0, 'a', 'b', 'c', 'd', 0xFD, 'e'}},
      // "abcab" + "abc": the 2-byte form, two literals riding in it.
      {"short match", {'x', 'y', 'a', 'b', 'c', 'z', 'a', 'b', 'c'},
       {0x10, 0xFB, 0, 0, 9, 0xE0, 'x', 'y', 'a', 'b', 0x02, 0x03, 'c', 'z', 0xFC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Encode(c.input)), Hex(c.encoded));
    EXPECT_EQ(Hex(ReferenceCompress(c.input)), Hex(c.encoded));
    EXPECT_EQ(Decode(c.encoded), c.input);
  }
}

// Bytes in which no two-byte sequence occurs twice, so no match exists but
// the ones a test puts in: a b a c a d ... then b c b d ...
Bytes NoRepeatData(size_t n) {
  Bytes b;
  for (int a = 0; a < 256 && b.size() < n; ++a)
    for (int c = a + 1; c < 256; ++c) {
      b.push_back(uint8_t(a));
      b.push_back(uint8_t(c));
    }
  b.resize(n);
  return b;
}

Bytes LiteralsOnly(const Bytes& in) {
  Bytes out = {0x10, 0xFB, uint8_t(in.size() >> 16), uint8_t(in.size() >> 8), uint8_t(in.size())};
  size_t pos = 0;
  for (; in.size() - pos >= 4; ) {
    size_t k = std::min<size_t>(112, (in.size() - pos) / 4 * 4);
    out.push_back(uint8_t(0xE0 + k / 4 - 1));
    out.insert(out.end(), in.begin() + int64_t(pos), in.begin() + int64_t(pos + k));
    pos += k;
  }
  out.push_back(uint8_t(0xFC + in.size() - pos));
  out.insert(out.end(), in.begin() + int64_t(pos), in.end());
  return out;
}

TEST(RefPack, DistanceLimitsOfShortMatches) {
  // A 3-byte repeat 1025 back and a 4-byte repeat 16385 back are not worth a
  // command; one byte nearer they are.
  struct Case {
    size_t len, dist;
    bool matched;
  } cases[] = {{3, 1024, true}, {3, 1025, false}, {4, 16384, true}, {4, 16385, false},
               {5, 16385, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("len %zu dist %zu", c.len, c.dist));
    Bytes in = NoRepeatData(c.dist + c.len + 9);
    std::copy_n(in.begin(), c.len, in.begin() + int64_t(c.dist));
    in[c.dist + c.len] = in[c.len] ^ 0x80;  // the repeat is exactly c.len long
    Bytes enc = Encode(in);
    EXPECT_EQ(enc, ReferenceCompress(in));
    EXPECT_EQ(enc != LiteralsOnly(in), c.matched);
    EXPECT_EQ(Decode(enc), in);
  }
  EXPECT_EQ(Encode(NoRepeatData(60000)), LiteralsOnly(NoRepeatData(60000)));
}

TEST(RefPack, MatchesReferenceEncoderAndRoundTrips) {
  struct Kind {
    const char* name;
    Bytes (*make)(size_t, uint32_t);
  } kinds[] = {{"random", RandomData}, {"text", TextData}, {"repetitive", RepetitiveData}};
  const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 111, 112, 113, 116, 1000, 4099, 65537,
                          300000, 1 << 20};
  for (const auto& kind : kinds) {
    for (size_t n : sizes) {
      SCOPED_TRACE(Format("%s %zu", kind.name, n));
      Bytes in = kind.make(n, uint32_t(n));
      Bytes enc = Encode(in);
      ASSERT_EQ(enc, ReferenceCompress(in));
      EXPECT_LE(enc.size(), CompressBound(n));
      bool ends_with_stop = false;  // the stop byte 0xFC + k, then its k literals
      for (size_t k = 0; k < 4; ++k) ends_with_stop |= enc[enc.size() - 1 - k] == 0xFC + k;
      EXPECT_TRUE(ends_with_stop);
      ASSERT_EQ(Decode(enc), in);
    }
  }
  Bytes edges = EdgeDistanceData();
  Bytes enc = Encode(edges);
  EXPECT_EQ(enc, ReferenceCompress(edges));
  EXPECT_EQ(Decode(enc), edges);
}

// The best mode writes other commands than the reference encoder, but
// only ones the ordinary decoder reads back, never more bytes than the
// bound, and on text far fewer bytes than the greedy parse. Sizes
// cross the parse's 64 KB segments and the window; the edge data puts
// copies at every limit of the command forms.
TEST(RefPack, BestModeRoundTripsSmaller) {
  struct Kind {
    const char* name;
    Bytes (*make)(size_t, uint32_t);
  } kinds[] = {{"random", RandomData}, {"text", TextData}, {"repetitive", RepetitiveData}};
  const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 111, 112, 113, 116, 1000, 4099, 65535, 65536,
                          65537, 300000, 1 << 20};
  for (const auto& kind : kinds) {
    for (size_t n : sizes) {
      SCOPED_TRACE(Format("%s %zu", kind.name, n));
      Bytes in = kind.make(n, uint32_t(n));
      Bytes best = Compress(in.data(), in.size(), false, TComprMode::kBest);
      EXPECT_LE(best.size(), CompressBound(n));
      ASSERT_EQ(Decode(best), in);
      // Never longer than the greedy parse. Text gains most.
      const size_t greedy = Encode(in).size();
      EXPECT_LE(best.size(), greedy);
      if (kind.make == TextData && n >= 65536) {
        EXPECT_LT(best.size(), greedy * 95 / 100);
      }
    }
  }
  Bytes edges = EdgeDistanceData();
  Bytes best = Compress(edges.data(), edges.size(), false, TComprMode::kBest);
  EXPECT_EQ(Decode(best), edges);
  EXPECT_LE(best.size(), Encode(edges).size());
  // Every form of header is the same as the greedy parse's.
  Bytes small = TextData(5000, 1);
  EXPECT_EQ(Bytes(best.begin(), best.begin() + 2), (Bytes{0x10, 0xFB}));
  const Bytes wide = Compress(small.data(), small.size(), true, TComprMode::kBest);
  const Bytes greedy = Encode(small);
  EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 5), Bytes(greedy.begin(), greedy.begin() + 5));
}

// The best mode's greedy pass stops as soon as it is no shorter than the
// optimal parse; a short input's tables are kept by the thread for the next
// input and must be left empty all the same, or the default encoder's next
// bytes would change.
TEST(RefPack, GreedyPassStoppedEarlyLeavesNothingBehind) {
  const Bytes text = TextData(60000, 7), more = TextData(100000, 8);
  const Bytes expected = ReferenceCompress(text);
  for (const Bytes* in : {&text, &more}) {
    const Bytes best = Compress(in->data(), in->size(), false, TComprMode::kBest);
    ASSERT_LT(best.size(), Encode(*in).size());
    ASSERT_EQ(Encode(text), expected);
  }
}

// With a thread to spare, the best mode finds its matches on it and makes
// the greedy parse meanwhile; without, one after the other. The bytes must
// not depend on which, nor on which parse wins (the zeros: the greedy one).
TEST(RefPack, BestModeWritesTheSameBytesWithOrWithoutAHelperThread) {
  struct TLimitReset {
    ~TLimitReset() { SetThreadLimit(0); }
  } reset;
  Bytes mixed = TextData(600000, 11);
  const Bytes more = RepetitiveData(700000, 12);
  mixed.insert(mixed.end(), more.begin(), more.end());  // past 1 MB: the wider greedy tables
  const Bytes inputs[] = {TextData(200000, 10), mixed, Bytes(1 << 20, 0)};
  for (const Bytes& in : inputs) {
    SCOPED_TRACE(in.size());
    SetThreadLimit(1);
    const Bytes alone = Compress(in.data(), in.size(), false, TComprMode::kBest);
    SetThreadLimit(2);
    const Bytes helped = Compress(in.data(), in.size(), false, TComprMode::kBest);
    EXPECT_EQ(alone, helped);
    EXPECT_LE(alone.size(), Encode(in).size());
    EXPECT_EQ(Decode(helped), in);
  }
}

// The best mode's sizes on small fixed inputs, pinned so that any loss
// shows: inputs where its parse wins, and inputs where the greedy parse's
// bytes are as good or better (long runs, whose matches the parse's segments
// cut; data without repeats) and are what it writes.
TEST(RefPack, BestModeSizesArePinned) {
  struct Case {
    const char* what;
    Bytes in;
    size_t size;  // of the best mode's output
  };
  const Case cases[] = {
      {"text", TextData(5000, 1), 1415},
      {"repetitive", RepetitiveData(20000, 2), 3190},
      {"edge distances", EdgeDistanceData(), 558427},
      {"1 MB of zeros", Bytes(1 << 20, 0), 4090},
      {"1,000,000 zeros", Bytes(1000000, 0), 3899},
      {"random", RandomData(70000, 3), 70628},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes best = Compress(c.in.data(), c.in.size(), false, TComprMode::kBest);
    EXPECT_EQ(best.size(), c.size);
    EXPECT_LE(best.size(), Encode(c.in).size());
    EXPECT_EQ(Decode(best), c.in);
  }
}

TEST(RefPack, LargestInputRoundTripsAndOneMoreIsRefused) {
  Bytes in = TextData(kMaxComprInput, 5);
  Bytes enc = Encode(in);
  EXPECT_EQ(Hex(Bytes(enc.begin(), enc.begin() + 5)), "10 FB FF FF FF ");
  EXPECT_EQ(Decode(enc), in);

  in.push_back('x');
  try {
    Encode(in);
    FAIL() << "no error";
  } catch (const KvrError& e) {
    EXPECT_STREQ(e.what(), "Cannot compress 16777216 bytes: compressed data holds at most 16777215 bytes");
  }
}

TEST(RefPack, CompressBoundHoldsForIncompressibleData) {
  for (size_t n : {0u, 1u, 3u, 4u, 112u, 115u, 116u, 2000000u}) {
    Bytes in = RandomData(n, uint32_t(n) + 3);
    EXPECT_LE(Encode(in).size(), CompressBound(n)) << n;
  }
  EXPECT_EQ(CompressBound(0), 6u);
  EXPECT_EQ(CompressBound(113), 113u + 6 + 2);
}

TEST(RefPack, DecodesEveryCommandForm) {
  struct Case {
    const char* name;
    Bytes encoded;
    std::string decoded;
  } cases[] = {
      {"2-byte form, overlapping", {0x10, 0xFB, 0, 0, 6, 0x06, 0x01, 'a', 'b', 0xFC}, "ababab"},
      {"3-byte form", {0x10, 0xFB, 0, 0, 9, 0x82, 0xC0, 0x02, 'a', 'b', 'c', 0xFC}, "abcabcabc"},
      {"4-byte form", {0x10, 0xFB, 0, 0, 6, 0xC1, 0x00, 0x00, 0x00, 'z', 0xFC}, "zzzzzz"},
      {"literal block and stop literal", {0x10, 0xFB, 0, 0, 5, 0xE0, 'w', 'x', 'y', 'z', 0xFD, '!'},
       "wxyz!"},
      {"stop literals beyond the size are ignored",
       {0x10, 0xFB, 0, 0, 4, 0xE0, 'a', 'b', 'c', 'd', 0xFF, 'x', 'y', 'z'}, "abcd"},
      {"long header", {0x11, 0xFB, 0, 0, 4, 0, 0, 9, 0xE0, 'a', 'b', 'c', 'd', 0xFC}, "abcd"},
      {"no stop byte", {0x10, 0xFB, 0, 0, 4, 0xE0, 'a', 'b', 'c', 'd'}, "abcd"},
      {"no stop byte, a copy ends at the size", {0x10, 0xFB, 0, 0, 6, 0x06, 0x01, 'a', 'b'}, "ababab"},
      {"output beyond the size is cut", {0x10, 0xFB, 0, 0, 2, 0xE0, 'a', 'b', 'c', 'd', 0xFC}, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(Decompress(c.encoded.data(), c.encoded.size(), out), c.decoded.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.decoded);
  }
}

// Commands written by hand far from both ends of the buffers, where the
// decoder copies in whole chunks and checks only the distance: literal blocks
// of every length from the output's start on, then each copy form with
// distances around the chunk sizes (the repeating patterns of d < 16 among
// them), lengths up to the form's longest and every literal count. A copy
// byte by byte gives the expected output.
TEST(RefPack, EveryDistanceAndLengthFarFromTheEnds) {
  std::mt19937 rng(5);
  Bytes enc = {0x10, 0xFB, 0, 0, 0};
  Bytes expect;
  auto literals = [&](size_t p) {
    for (size_t k = 0; k < p; ++k) {
      enc.push_back(uint8_t(rng()));
      expect.push_back(enc.back());
    }
  };
  auto block = [&](size_t p) {
    enc.push_back(uint8_t(0xE0 + (p - 4) / 4));
    literals(p);
  };
  for (size_t p = 4; p <= 112; p += 4) block(p);
  struct Form {
    size_t length, most_n, most_d;
  };
  for (const Form f : {Form{2, 10, 1024}, Form{3, 67, 16384}, Form{4, 1028, 131072}}) {
    const size_t least_n = f.length + 1;
    std::vector<size_t> lengths;
    for (size_t n = least_n; n <= std::min<size_t>(f.most_n, 40); ++n) lengths.push_back(n);
    lengths.push_back(f.most_n);
    std::vector<size_t> distances;
    for (size_t d = 1; d <= 40; ++d) distances.push_back(d);
    for (size_t d : {63u, 64u, 65u, 1024u}) distances.push_back(d);
    for (size_t d : distances) {
      for (size_t n : lengths) {
        const size_t p = (d + n) % 4, e = d - 1, m = n - least_n;
        if (f.length == 2) {
          enc.insert(enc.end(), {uint8_t((e >> 8) << 5 | m << 2 | p), uint8_t(e)});
        } else if (f.length == 3) {
          enc.insert(enc.end(), {uint8_t(0x80 | m), uint8_t(p << 6 | e >> 8), uint8_t(e)});
        } else {
          enc.insert(enc.end(), {uint8_t(0xC0 | (e >> 16) << 4 | (m >> 8) << 2 | p), uint8_t(e >> 8),
                                 uint8_t(e), uint8_t(m)});
        }
        literals(p);
        for (size_t k = 0; k < n; ++k) expect.push_back(expect[expect.size() - d]);
      }
    }
  }
  block(112);  // the end stays far off for the commands above
  block(112);
  enc.push_back(0xFC);
  enc[2] = uint8_t(expect.size() >> 16);
  enc[3] = uint8_t(expect.size() >> 8);
  enc[4] = uint8_t(expect.size());
  EXPECT_TRUE(Decode(enc) == expect);
}

TEST(RefPack, CorruptDataIsRefused) {
  Bytes overrun = {0x10, 0xFB, 0, 0, 0};
  for (int k = 0; k < 147; ++k) {  // 147 blocks of 112 literals: beyond the slack
    overrun.push_back(0xFB);
    overrun.insert(overrun.end(), 112, 'q');
  }
  // Literals up to just short of the room the output buffer has, then long
  // copies (1,028 bytes each, 1 back) until one no longer fits: the copy's
  // own length must be part of the bound. With copies to spare, more than
  // 128 bytes of input are left when it happens.
  auto copy_overrun = [](int copies) {
    Bytes b = {0x10, 0xFB, 0x00, 0x03, 0xE8};  // declares 1,000 bytes
    for (int k = 0; k < 137; ++k) {
      b.push_back(0xFB);
      b.insert(b.end(), 112, 'q');
    }
    for (int k = 0; k < copies; ++k) b.insert(b.end(), {0xCC, 0x00, 0x00, 0xFF});
    b.push_back(0xFC);
    return b;
  };
  // 224 literals, a copy from 1,000 back, 224 literals more.
  Bytes far_back = {0x10, 0xFB, 0, 0x07, 0xD0};
  auto literal_blocks = [&] {
    for (int k = 0; k < 2; ++k) {
      far_back.push_back(0xFB);
      far_back.insert(far_back.end(), 112, 'q');
    }
  };
  literal_blocks();
  far_back.insert(far_back.end(), {0x80, 0x03, 0xE7});
  literal_blocks();
  far_back.push_back(0xFC);
  struct Case {
    const char* name;
    Bytes encoded;
    const char* message;
  } cases[] = {
      {"header cut", {0x10, 0xFB, 0, 0}, "truncated header"},
      {"long header cut", {0x11, 0xFB, 0, 0, 1, 0, 0}, "truncated header"},
      {"wide header cut", {0x90, 0xFB, 0, 0, 0}, "truncated header"},
      {"wide long header cut", {0x91, 0xFB, 0, 0, 0, 9, 0, 0, 0}, "truncated header"},
      // A 4-byte size is checked before its buffer is allocated.
      {"wide size no data can make", {0x90, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
       "the declared size 4294967295 is more than 1 bytes of commands can make"},
      {"literals cut", {0x10, 0xFB, 0, 0, 4, 0xE0, 'a', 'b'}, "literals run past the end of the input"},
      {"stop literals cut", {0x10, 0xFB, 0, 0, 1, 0xFD}, "literals run past the end of the input"},
      {"command cut", {0x10, 0xFB, 0, 0, 4, 0xC1, 0x00}, "command runs past the end of the input"},
      {"copy before start", {0x10, 0xFB, 0, 0, 4, 0x00, 0x00, 0xFC},
       "copy from before the start of the output"},
      {"copy too far back", {0x10, 0xFB, 0, 0, 9, 0x01, 0x01, 'a', 0xFC},
       "copy from before the start of the output"},
      {"copy too far back, far from the ends", far_back, "copy from before the start of the output"},
      {"output overrun", overrun, "output exceeds the declared size"},
      {"copy overrun", copy_overrun(2), "output exceeds the declared size"},
      {"copy overrun, input to spare", copy_overrun(40), "output exceeds the declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    try {
      Decompress(c.encoded.data(), c.encoded.size(), out);
      ADD_FAILURE() << "no error";
    } catch (const KvrError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Corrupt compressed data: ") + c.message);
    }
  }
}

TEST(RefPack, StreamsEndingBeforeTheirSizeAreRefused) {
  // Whole commands for 100,000 bytes, through the fast loop, under a header
  // that declares 100 more.
  Bytes long_text = Encode(TextData(100000, 12));
  long_text[2] = uint8_t(100100 >> 16);
  long_text[3] = uint8_t(100100 >> 8);
  long_text[4] = uint8_t(100100 & 0xFF);
  struct Case {
    const char* name;
    Bytes encoded;
    size_t missing;
  } cases[] = {
      {"header alone", {0x10, 0xFB, 0x00, 0x10, 0x00}, 4096},
      {"largest size, stop at once", {0x10, 0xFB, 0xFF, 0xFF, 0xFF, 0xFC}, 16777215},
      {"largest size, a few literals", {0x10, 0xFB, 0xFF, 0xFF, 0xFF, 0xE0, 'a', 'b', 'c', 'd'}, 16777211},
      {"stop command too early", {0x10, 0xFB, 0, 0, 6, 0xE0, 'a', 'b', 'c', 'd', 0xFC}, 2},
      {"stop literals fall short", {0x10, 0xFB, 0, 0, 7, 0xE0, 'a', 'b', 'c', 'd', 0xFE, 'e', 'f'}, 1},
      {"copy falls short", {0x10, 0xFB, 0, 0, 7, 0x06, 0x01, 'a', 'b', 0xFC}, 1},
      // Neither order of the two size fields comes out: the error is that of
      // EA's order, whose uncompressed size is the second field.
      {"two size fields", {0x11, 0xFB, 0, 0, 8, 0, 0, 9, 0xE0, 'a', 'b', 'c', 'd', 0xFC}, 5},
      {"long stream", long_text, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    try {
      Decompress(c.encoded.data(), c.encoded.size(), out);
      ADD_FAILURE() << "no error";
    } catch (const KvrError& e) {
      EXPECT_EQ(std::string(e.what()),
                Format("Corrupt compressed data: the stream ends %zu bytes before its declared size", c.missing));
    }
  }
}

TEST(RefPack, CutAndDamagedDataStaysInBounds) {
  // Under the sanitizers this catches any read or write out of bounds. A cut
  // stream either fails or, cut only after its last output, gives the whole
  // input: never something else of the right length.
  const Bytes text = TextData(3000, 11);
  Bytes enc = Encode(text);
  for (size_t cut = 0; cut <= enc.size(); ++cut) {
    Bytes part(enc.begin(), enc.begin() + int64_t(cut));
    Bytes out;
    try {
      EXPECT_EQ(Decompress(part.data(), part.size(), out), 3000u);
      EXPECT_TRUE(out == text) << "cut at " << cut;
    } catch (const KvrError&) {
    }
  }
  std::mt19937 rng(1);
  for (int round = 0; round < 2000; ++round) {
    Bytes bad = enc;
    for (int k = 0; k < 4; ++k) bad[5 + rng() % (bad.size() - 5)] = uint8_t(rng());
    Bytes out;
    try {
      Decompress(bad.data(), bad.size(), out);
      EXPECT_EQ(out.size(), 3000u);
    } catch (const KvrError&) {
    }
  }
}

TEST(RefPack, HeaderVariantsDecode) {
  const Bytes text = TextData(5000, 21);
  const Bytes packed = Encode(text);
  using test::RefPackVariant;
  // Declares 6 bytes or 4: the stop command's 2 literals count only below the
  // size, so both decode cleanly and EA's order (size second) must win.
  const Bytes both_clean = {0xE0, 'a', 'b', 'c', 'd', 0xFE, 'e', 'f'};
  auto two_fields = [](uint32_t first, uint32_t second, const Bytes& commands) {
    Bytes b = {0x11, 0xFB, uint8_t(first >> 16), uint8_t(first >> 8), uint8_t(first),
               uint8_t(second >> 16), uint8_t(second >> 8), uint8_t(second)};
    b.insert(b.end(), commands.begin(), commands.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes encoded;
    Bytes decoded;
  } cases[] = {
      {"0x10", RefPackVariant(packed, 0x10), text},
      {"0x11, compressed size first", RefPackVariant(packed, 0x11), text},
      {"0x11, uncompressed size first", RefPackVariant(packed, 0x11, true), text},
      {"0x90", RefPackVariant(packed, 0x90), text},
      {"0x91, compressed size first", RefPackVariant(packed, 0x91), text},
      {"0x91, uncompressed size first", RefPackVariant(packed, 0x91, true), text},
      // The compressed size is not trusted: it may count the header or not,
      // or be wrong; the commands decide.
      {"0x11, compressed size without the header", two_fields(uint32_t(packed.size() - 5), 5000, Bytes(packed.begin() + 5, packed.end())), text},
      {"0x11, both orders clean: EA's", two_fields(6, 4, both_clean), Bytes{'a', 'b', 'c', 'd'}},
      {"0x11, both orders clean: EA's, other way", two_fields(4, 6, both_clean), Bytes{'a', 'b', 'c', 'd', 'e', 'f'}},
      // EA's order gives more output than its size (cut, as for 0x10), the
      // other falls short: EA's order stands.
      {"0x11, only EA's order decodes, cut", two_fields(20, 3, both_clean), Bytes{'a', 'b', 'c'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(Decompress(c.encoded.data(), c.encoded.size(), out), c.decoded.size());
    EXPECT_TRUE(out == c.decoded);
  }
}

TEST(RefPack, KindOfHeader) {
  struct Case {
    Bytes head;
    TComprKind kind;
  } cases[] = {
      {{0x10, 0xFB}, TComprKind::kRefPack},         {{0x11, 0xFB, 0}, TComprKind::kRefPack},
      {{0x90, 0xFB}, TComprKind::kRefPack},         {{0x91, 0xFB}, TComprKind::kRefPack},
      {{0x30, 0xFB}, TComprKind::kOtherCompressor}, {{0x32, 0xFB}, TComprKind::kOtherCompressor},
      {{0x46, 0xFB}, TComprKind::kOtherCompressor}, {{0x12, 0xFB}, TComprKind::kOtherCompressor},
      {{0x10, 0xFA}, TComprKind::kNone},            {{0x10}, TComprKind::kNone},
      {{}, TComprKind::kNone},                      {{'B', 'I', 'G', 'F'}, TComprKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ComprKindOf(c.head.data(), c.head.size()), c.kind) << Hex(c.head);
}

TEST(RefPack, WideHeaderOnlyWhenAskedAndOnlyAbove16MB) {
  const Bytes small = TextData(1000, 8);
  EXPECT_EQ(Compress(small.data(), small.size(), true), Encode(small));

  Bytes in = TextData(kMaxComprInput + 1, 6);
  Bytes enc = Compress(in.data(), in.size(), true);
  EXPECT_EQ(Hex(Bytes(enc.begin(), enc.begin() + 6)), "90 FB 01 00 00 00 ");
  EXPECT_LE(enc.size(), CompressBound(in.size()));
  EXPECT_EQ(CompressBound(kMaxComprInput + 1), kMaxComprInput + 1 + 6 + 1 + (kMaxComprInput + 112) / 112);
  EXPECT_EQ(Decode(enc), in);
}

TEST(RefPack, BufferOverloadAgreesWithVectorOverload) {
  // The overload that skips the zero fill must give the same bytes and the
  // same refusals; cut and damaged streams make it take every path, and
  // under the sanitizers they show that it reads no byte it did not write.
  const Bytes text = TextData(3000, 11);
  const Bytes enc = Encode(text);
  std::vector<Bytes> streams = {enc, Encode(RandomData(5000, 2)), Encode(Bytes(3000, 'x'))};
  for (size_t cut = 5; cut < enc.size(); cut += 97) streams.emplace_back(enc.begin(), enc.begin() + int64_t(cut));
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    Bytes bad = enc;
    for (int k = 0; k < 3; ++k) bad[5 + rng() % (bad.size() - 5)] = uint8_t(rng());
    streams.push_back(bad);
  }
  for (const Bytes& s : streams) {
    std::string vector_result, buffer_result;
    try {
      Bytes out;
      Decompress(s.data(), s.size(), out);
      vector_result = std::string(out.begin(), out.end());
    } catch (const KvrError& e) {
      vector_result = e.what();
    }
    try {
      std::unique_ptr<uint8_t[]> out;
      uint32_t size = Decompress(s.data(), s.size(), out);
      buffer_result = std::string(out.get(), out.get() + size);
    } catch (const KvrError& e) {
      buffer_result = e.what();
    }
    EXPECT_EQ(buffer_result, vector_result);
  }
}

TEST(RefPackStreams, SignatureTestRestoresThePosition) {
  struct Case {
    Bytes data;
    int64_t pos;
    bool compressed;
  } cases[] = {{{0x10, 0xFB, 0}, 0, true},   {{0, 0x10, 0xFB}, 1, true},
               {{0x11, 0xFB, 0}, 0, false},  {{0x90, 0xFB, 0}, 0, false},
               {{0x91, 0xFB, 0}, 0, false},  {{0x10}, 0, false},
               {{0x10, 0xFB}, 1, false},     {{}, 0, false}};
  for (const auto& c : cases) {
    TMemoryStream s(c.data);
    s.Seek(c.pos);
    EXPECT_EQ(IsCompressedStream(s), c.compressed);
    EXPECT_EQ(s.Position(), c.pos);
  }
}

TEST(RefPackStreams, CompressAndDecompressInPlace) {
  Bytes in = TextData(5000, 2);
  TMemoryStream s(in);
  s.Seek(123);
  CompressStream(s);
  EXPECT_EQ(s.Data(), Encode(in));
  EXPECT_EQ(s.Position(), s.Size());

  DecompressStream(s);
  EXPECT_EQ(s.Data(), in);
  EXPECT_EQ(s.Position(), 0);

  // No signature test: compressed data is compressed again.
  TMemoryStream twice(Encode(in));
  CompressStream(twice);
  EXPECT_EQ(twice.Data(), Encode(Encode(in)));
}

TEST(RefPackStreams, DecompressStreamToReadsAnEmbeddedBlock) {
  Bytes prefix = {'H', 'E', 'A', 'D'};
  // Random data grows when compressed, so its block is longer than the size
  // it declares; it must still decode whole.
  for (const Bytes& in : {TextData(4000, 3), RandomData(4000, 3)}) {
    Bytes source_data = prefix;
    Bytes enc = Encode(in);
    source_data.insert(source_data.end(), enc.begin(), enc.end());
    source_data.insert(source_data.end(), 50, 0xAA);  // whatever follows in an archive
    TMemoryStream source(source_data);
    source.Seek(4);
    TMemoryStream target(Bytes{'t', 't'});
    target.Seek(2);
    DecompressStreamTo(source, target);
    EXPECT_EQ(source.Position(), 4);
    EXPECT_EQ(target.Position(), 0);
    Bytes expected = {'t', 't'};
    expected.insert(expected.end(), in.begin(), in.end());
    EXPECT_EQ(target.Data(), expected);
  }

  TMemoryStream plain(Bytes{'a', 'b', 'c'});
  plain.Seek(1);
  TMemoryStream untouched(Bytes{'x'});
  DecompressStreamTo(plain, untouched);
  EXPECT_EQ(plain.Position(), 1);
  EXPECT_EQ(untouched.Data(), Bytes{'x'});
  EXPECT_EQ(untouched.Position(), 0);

  TMemoryStream corrupt(Bytes{'x', 0x10, 0xFB, 0, 0, 4, 0x00, 0x00});
  corrupt.Seek(1);
  EXPECT_THROW(DecompressStreamTo(corrupt, untouched), KvrError);
  EXPECT_EQ(corrupt.Position(), 1);
}

TEST(RefPackFiles, CompressAndDecompressFiles) {
  test::TempDir dir;
  const std::string path = dir / "data.bin";
  const Bytes in = TextData(70000, 4);
  test::WriteFileBytes(path, in);
  EXPECT_FALSE(IsCompressedFile(path));

  CompressFile(path);
  EXPECT_TRUE(IsCompressedFile(path));
  EXPECT_EQ(test::ReadFileBytes(path), Encode(in));
  CompressFile(path);  // already compressed: left alone
  EXPECT_EQ(test::ReadFileBytes(path), Encode(in));

  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  DecompressFile(path);
  EXPECT_EQ(test::ReadFileBytes(path), in);
  DecompressFile(path);  // not compressed: left alone
  EXPECT_EQ(test::ReadFileBytes(path), in);

  // Nothing but the file itself is left in the directory.
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename(), "data.bin");
    ++count;
  }
  EXPECT_EQ(count, 1u);

  CompressFile(dir / "missing.bin");
  DecompressFile(dir / "missing.bin");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));
}

TEST(RefPackFiles, SignatureTestOnFiles) {
  test::TempDir dir;
  struct Case {
    Bytes data;
    bool compressed;
  } cases[] = {{{0x10, 0xFB}, true},          {{0x10}, false},
               {{}, false},                    {{0x11, 0xFB, 0, 0, 0}, false},
               {{0x90, 0xFB, 0, 0, 0}, false}, {{0x91, 0xFB, 0, 0, 0}, false}};
  for (const auto& c : cases) {
    test::WriteFileBytes(dir / "f", c.data);
    EXPECT_EQ(IsCompressedFile(dir / "f"), c.compressed);
  }
  EXPECT_THROW(IsCompressedFile(dir / "missing"), KvrError);
}

// Every RefPack form expands; another compressor's data and plain data stay
// as they are, and the result says which.
TEST(RefPackFiles, DecompressFileReadsEveryForm) {
  test::TempDir dir;
  const Bytes text = TextData(20000, 9);
  const Bytes packed = Encode(text);
  struct Case {
    const char* name;
    Bytes data;
    TDecompressed result;
  } cases[] = {
      {"0x10", test::RefPackVariant(packed, 0x10), TDecompressed::kExpanded},
      {"0x11", test::RefPackVariant(packed, 0x11), TDecompressed::kExpanded},
      {"0x11, uncompressed size first", test::RefPackVariant(packed, 0x11, true), TDecompressed::kExpanded},
      {"0x90", test::RefPackVariant(packed, 0x90), TDecompressed::kExpanded},
      {"0x91", test::RefPackVariant(packed, 0x91), TDecompressed::kExpanded},
      {"0x91, uncompressed size first", test::RefPackVariant(packed, 0x91, true), TDecompressed::kExpanded},
      // followed by whatever another tool left after the block
      {"0x91, data after the block", [&] {
         Bytes b = test::RefPackVariant(packed, 0x91);
         b.insert(b.end(), 300, 0xEE);
         return b;
       }(), TDecompressed::kExpanded},
      {"0x30", [&] { Bytes b = packed; b[0] = 0x30; return b; }(), TDecompressed::kNotRefPack},
      {"0x46", [&] { Bytes b = packed; b[0] = 0x46; return b; }(), TDecompressed::kNotRefPack},
      {"plain", text, TDecompressed::kNotCompressed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(dir / "f", c.data);
    EXPECT_EQ(DecompressFile(dir / "f"), c.result);
    EXPECT_TRUE(test::ReadFileBytes(dir / "f") == (c.result == TDecompressed::kExpanded ? text : c.data));
  }
  EXPECT_EQ(DecompressFile(dir / "missing"), TDecompressed::kNotCompressed);
}

TEST(RefPackFiles, CompressFileWideOnlyWhenAsked) {
  test::TempDir dir;
  const Bytes in = TextData(kMaxComprInput + 1, 14);
  test::WriteFileBytes(dir / "big", in);
  EXPECT_THROW(CompressFile(dir / "big"), KvrError);
  EXPECT_TRUE(test::ReadFileBytes(dir / "big") == in);
  CompressFile(dir / "big", true);
  const Bytes enc = test::ReadFileBytes(dir / "big");
  EXPECT_EQ(Hex(Bytes(enc.begin(), enc.begin() + 6)), "90 FB 01 00 00 00 ");
  EXPECT_EQ(DecompressFile(dir / "big"), TDecompressed::kExpanded);
  EXPECT_TRUE(test::ReadFileBytes(dir / "big") == in);
}

TEST(RefPackFiles, CorruptFileIsLeftUnchanged) {
  test::TempDir dir;
  const Bytes cases[] = {
      {0x10, 0xFB, 0, 0, 9, 0x00, 0x00, 0xFC},  // copy from before the start
      {0x10, 0xFB, 0x00, 0x10, 0x00},           // ends 4096 bytes short
  };
  for (const Bytes& bad : cases) {
    test::WriteFileBytes(dir / "bad", bad);
    EXPECT_THROW(DecompressFile(dir / "bad"), KvrError);
    EXPECT_EQ(test::ReadFileBytes(dir / "bad"), bad);
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.~tmp"));
  }
}

}  // namespace
}  // namespace kvr
