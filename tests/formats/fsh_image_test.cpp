/*
 * Tests how TzizaVAH reads hashes out of FSH images and rewrites them, and also checks
 * SplitFshFields and RandomFshHash. BuildFsh builds each test image by hand. The image starts with
 * a 16-byte header holding the magic, a zero word, the entry count and a second tag. Next comes an
 * 8-byte directory slot per entry, holding a four-character name and an offset. Each entry's chain
 * of records follows. Each record's first word packs the code in the low byte and the distance to
 * the next record in the upper 24 bits. Tests parse a TMemoryStream, call WriteHash on it, and
 * compare the stream's bytes and position with the values BuildFsh recorded.
 */
#include "formats/fsh_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/refpack.h"
#include "platform/random.h"

namespace kvr {
namespace {

using Bytes = std::vector<uint8_t>;

// Record codes that BuildFsh writes into the low byte of each record's first word; only kText
// records get a length field and text.
constexpr uint8_t kText = 0x6F;
constexpr uint8_t kImage = 0x7D;

// One record of a chain: a text record (its text, then a terminating NUL) or
// a 12-byte stand-in for image data.
struct Rec {
  uint8_t code;
  std::string text;
};

struct Fsh {
  Bytes data;
  std::vector<int64_t> text_positions;  // length fields, in file order
};

// Appends v as four little-endian bytes.
void PutLE32(Bytes& b, uint32_t v) {
  uint8_t w[4];
  WriteLE32(w, v);
  b.insert(b.end(), w, w + 4);
}

Fsh BuildFsh(const std::vector<std::vector<Rec>>& entries) {
  Fsh f;
  Bytes& b = f.data;
  b = {'S', 'H', 'P', 'I'};
  PutLE32(b, 0);
  PutLE32(b, uint32_t(entries.size()));
  b.insert(b.end(), {'G', 'I', 'M', 'X'});
  const size_t dir = b.size();
  // Reserves the directory up front; each slot's offset is filled in below with b.size() at the
  // moment its entry's chain begins.
  b.resize(dir + 8 * entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    std::string name = Format("im%02zu", e);
    std::copy(name.begin(), name.end(), b.begin() + int64_t(dir + 8 * e));
    WriteLE32(&b[dir + 8 * e + 4], uint32_t(b.size()));
    for (size_t r = 0; r < entries[e].size(); ++r) {
      const Rec& rec = entries[e][r];
      const bool last = r + 1 == entries[e].size();
      // The distance to the next record. A text record takes code word, length word, text and NUL;
      // an image record takes code word plus 12 filler bytes. For "TXT,0x11111111" (14 chars) the
      // distance is 8 + 15 = 23.
      const size_t size = rec.code == kText ? 8 + rec.text.size() + 1 : 16;
      // The last record of a chain gets distance 0, which ends the chain (see
      // ChainEndsAtDistanceZero).
      PutLE32(b, uint32_t(rec.code) | uint32_t(last ? 0 : size) << 8);
      if (rec.code == kText) {
        // Records where the length field sits, not the code word; HashPositions is compared
        // against these.
        f.text_positions.push_back(int64_t(b.size()));
        // The stored length counts the terminating NUL.
        PutLE32(b, uint32_t(rec.text.size() + 1));
        b.insert(b.end(), rec.text.begin(), rec.text.end());
        b.push_back(0);
      } else {
        b.insert(b.end(), 12, 0x5A);
      }
    }
  }
  return f;
}

// Returns the KvrError message thrown by f, or "(no error)"; any other exception propagates.
std::string KvrMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const KvrError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FshFields, Splitting) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"TXT,0x1234abcd", {"TXT", "0x1234abcd"}},
      {"\r\n\r\nTXT,\r\n0x1", {"TXT", "0x1"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a,,b,", {"a", "b"}},
      {",,,", {}},
      {"", {}},
      {" a , b ", {" a ", " b "}},
      {"\"a,b\",c", {"\"a,b\"", "c"}},
      {"'x,\"y',z", {"'x,\"y'", "z"}},
      {"\"one\r\ntwo\",3", {"\"one\r\ntwo\"", "3"}},
      {"\"unclosed,rest", {"\"unclosed,rest"}},
      {"ab\"c,d\"e,f", {"ab\"c,d\"e", "f"}},
  };
  // The cases show the rules. CR, LF and comma all split, and empty fields are dropped. Spaces are
  // kept. Single or double quotes keep separators inside one field, even when the quote starts
  // mid-field. An unclosed quote runs to the end.
  for (const auto& c : cases) EXPECT_EQ(SplitFshFields(c.text), c.fields) << c.text;
}

TEST(FshImage, CollectsHashesInDirectoryThenChainOrder) {
  Fsh f = BuildFsh({{{kText, "TXT,0x11111111"}},
                    {{kImage, ""}, {kText, "TXT,0x22222222"}, {kText, "A,B,0x33333333"}}});
  TMemoryStream s(f.data);
  TzizaVAH fsh;
  fsh.ParseStream(s);
  // Hashes come in directory order, then chain order; the image record ahead of the second entry's
  // texts yields nothing.
  EXPECT_EQ(fsh.Hashes, (std::vector<std::string>{"0x11111111", "0x22222222", "0x33333333"}));
  EXPECT_EQ(fsh.HashPositions, f.text_positions);
  EXPECT_EQ(fsh.EntryCount, 2u);
  ASSERT_EQ(fsh.Directory.size(), 2u);
  EXPECT_EQ(std::string(fsh.Directory[1].Name, 4), "im01");
  // ParseStream leaves the stream where it found it.
  EXPECT_EQ(s.Position(), 0);

  // Same-length hashes: exactly the hash bytes change.
  fsh.WriteHash("0xabcdef01", s);
  Bytes expected = f.data;
  for (int64_t pos : f.text_positions) {
    // Text starts at pos + 4, its NUL sits at pos + 4 + length - 1, and the 10-character hash ends
    // there. For length 15 this gives pos + 8, right after "TXT,". Every text record receives the
    // same new hash.
    int64_t hash_at = pos + 4 + int64_t(ReadLE32(&f.data[size_t(pos)])) - 1 - 10;
    std::string h = "0xabcdef01";
    std::copy(h.begin(), h.end(), expected.begin() + hash_at);
  }
  EXPECT_EQ(s.Data(), expected);
  EXPECT_EQ(s.Position(), 0);
}

// A shorter text gets its own length; the bytes of the old text past its end
// become zeros, so that a reader stopping at a zero byte reads the new hash.
// The old text's terminator and what follows stay.
TEST(FshImage, RewriteDropsSpacesAndShortensTheLength) {
  struct Case {
    std::string old_text;
    std::string new_text;
  } const kCases[] = {
      {"TXT, a b ,0x11111111", "TXT,ab,0x22222222"},
      {"TXT,,a,,0x11111111", "TXT,a,0x22222222"},
      {"\r\n\r\nTXT,0x11111111", "TXT,0x22222222"},
      {"TXT,0x11111111", "TXT,0x22222222"},  // same length: nothing freed
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.old_text);
    // A second record behind it must come through untouched.
    Fsh f = BuildFsh({{{kText, c.old_text}, {kText, "Z,0x33333333"}}});
    TMemoryStream s(f.data);
    TzizaVAH fsh;
    fsh.ParseStream(s);
    fsh.WriteHash("0x22222222", s);
    const size_t pos = size_t(f.text_positions[0]);
    Bytes expected = f.data;
    // The expected bytes are the new length (text plus NUL), then the new text, then zeros over
    // the freed bytes. For "TXT, a b ,0x11111111" (20) to "TXT,ab,0x22222222" (17), three zeros
    // follow; the old NUL stays at pos + 24.
    WriteLE32(&expected[pos], uint32_t(c.new_text.size() + 1));
    std::copy(c.new_text.begin(), c.new_text.end(), expected.begin() + int64_t(pos + 4));
    std::fill_n(expected.begin() + int64_t(pos + 4 + c.new_text.size()), c.old_text.size() - c.new_text.size(), 0);
    const size_t second = size_t(f.text_positions[1]);
    const std::string second_text = "Z,0x22222222";
    // The second record's hash has the same length, so only its ten hash bytes differ.
    std::copy(second_text.begin(), second_text.end(), expected.begin() + int64_t(second + 4));
    EXPECT_EQ(s.Data(), expected);
  }
}

TEST(FshImage, LongerTextIsRefusedWithoutWriting) {
  Fsh f = BuildFsh({{{kText, "TXT,0x11111111"}}, {{kText, "TXT,0x2"}}});
  TMemoryStream s(f.data);
  TzizaVAH fsh;
  fsh.ParseStream(s);
  EXPECT_EQ(KvrMessage([&] { fsh.WriteHash("0x33333333", s); }),
            "FSH hash \"0x33333333\" does not fit: the new text (14 bytes) is longer than the old "
            "one (7 bytes)");
  EXPECT_EQ(s.Data(), f.data);
}

TEST(FshImage, ChainEndsAtDistanceZero) {
  Fsh f = BuildFsh({{{kText, "TXT,0x11111111"}}});
  // A second, well-formed text record right behind the last one.
  Bytes more = BuildFsh({{{kText, "TXT,0x99999999"}}}).data;
  // Skipping 24 bytes drops the second image's 16-byte header and its single 8-byte directory
  // slot, leaving only its record.
  f.data.insert(f.data.end(), more.begin() + 24, more.end());
  TMemoryStream s(f.data);
  TzizaVAH fsh;
  fsh.ParseStream(s);
  EXPECT_EQ(fsh.Hashes, std::vector<std::string>{"0x11111111"});
}

TEST(FshImage, EmbeddedAndCompressedImages) {
  Fsh f = BuildFsh({{{kText, "TXT,0x11111111"}}, {{kText, "TXT,0x22222222"}}});
  const Bytes prefix = {1, 2, 3};

  // Plain, inside a larger stream: positions are absolute.
  Bytes plain = prefix;
  plain.insert(plain.end(), f.data.begin(), f.data.end());
  TMemoryStream s(plain);
  s.Seek(3);
  TzizaVAH a;
  a.ParseStream(s);
  EXPECT_EQ(a.StartPosition, 3);
  EXPECT_EQ(a.HashPositions, (std::vector<int64_t>{f.text_positions[0] + 3, f.text_positions[1] + 3}));
  s.Seek(0);
  // The stream was moved to 0 first; after the call it sits at 3, the image's start.
  a.WriteHash("0x00000000", s);
  EXPECT_EQ(s.Position(), 3);

  // Compressed: parsed through a decoded copy, the caller's stream untouched.
  Bytes packed = prefix;
  Bytes enc = Compress(f.data.data(), f.data.size());
  packed.insert(packed.end(), enc.begin(), enc.end());
  // Trailing bytes after the compressed data must not disturb decoding.
  packed.insert(packed.end(), 40, 0xEE);
  TMemoryStream c(packed);
  c.Seek(3);
  TzizaVAH b;
  b.ParseStream(c);
  EXPECT_EQ(b.Hashes, (std::vector<std::string>{"0x11111111", "0x22222222"}));
  // Positions refer to the decoded copy, so they match the unprefixed image and StartPosition is
  // 0.
  EXPECT_EQ(b.HashPositions, f.text_positions);
  EXPECT_EQ(b.StartPosition, 0);
  EXPECT_EQ(c.Position(), 3);
  EXPECT_EQ(c.Data(), packed);
}

TEST(FshImage, DamagedImages) {
  Fsh good = BuildFsh({{{kText, "TXT,0x11111111"}}, {{kText, "TXT,0x22222222"}}});
  // The second text record's code word lies 4 bytes before its length field.
  const size_t second_rec = size_t(good.text_positions[1]) - 4;
  struct Case {
    const char* name;
    Bytes data;
    const char* message;
    size_t hashes;
  };
  std::vector<Case> cases;
  cases.push_back({"bad magic", Bytes{'S', 'H', 'P', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   "Not a FSH file", 0});
  cases.push_back({"short header", Bytes{'S', 'H', 'P', 'I', 0, 0}, "Not a FSH file", 0});
  cases.push_back({"empty", Bytes{}, "Not a FSH file", 0});
  {
    Bytes d = good.data;
    // Both records are read before the bad distance fails the seek, so two hashes survive.
    WriteLE32(&d[second_rec], kText | 0x10000u << 8);  // next record far past the end
    cases.push_back({"distance past the end", d, "Seeking FSH hash failed", 2});
  }
  {
    Bytes d = good.data;
    // Offset 8 is the entry count; 1000 slots run the directory past the data.
    WriteLE32(&d[8], 1000);
    cases.push_back({"directory past the end", d, "Seeking FSH hash failed", 0});
  }
  {
    Bytes d = good.data;
    // 16 + 8 + 4 is the second slot's offset field, so the first entry still yields one hash.
    WriteLE32(&d[16 + 8 + 4], 5000);
    cases.push_back({"entry offset past the end", d, "Seeking FSH hash failed", 1});
  }
  {
    // The second record's chain runs to exactly the end of the data.
    Bytes d = good.data;
    // A distance that lands exactly at the end of the data still counts as a failed seek.
    WriteLE32(&d[second_rec], kText | uint32_t(d.size() - second_rec) << 8);
    cases.push_back({"record at the very end", d, "Seeking FSH hash failed", 2});
  }
  {
    // Text length 0 and a text running past the end: no fields, no error.
    Bytes d = good.data;
    // A zero length and an overlong length each yield no fields and raise no error.
    WriteLE32(&d[size_t(good.text_positions[0])], 0);
    WriteLE32(&d[size_t(good.text_positions[1])], 1000);
    cases.push_back({"text lengths out of range", d, "", 0});
  }
  {
    // 4000 entries all aliasing one chain of 4000 records: quadratic work
    // unless bounded.
    Bytes d = {'S', 'H', 'P', 'I', 0, 0, 0, 0};
    PutLE32(d, 4000);
    PutLE32(d, 0);
    // The chain starts right after the 4000 directory slots. Each record is a bare 4-byte code
    // word at distance 4, and every slot points at it.
    const uint32_t chain_at = 16 + 8 * 4000;
    for (int k = 0; k < 4000; ++k) {
      PutLE32(d, 0x20202020);
      PutLE32(d, chain_at);
    }
    for (int k = 0; k < 4000; ++k) PutLE32(d, kImage | (k == 3999 ? 0 : 4u << 8));
    cases.push_back({"entries sharing one long chain", d, "Seeking FSH hash failed", 0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two-byte prefix checks that the position is restored to the image start even after an
    // error.
    Bytes with_prefix = {9, 9};
    with_prefix.insert(with_prefix.end(), c.data.begin(), c.data.end());
    TMemoryStream s(with_prefix);
    s.Seek(2);
    TzizaVAH fsh;
    EXPECT_EQ(KvrMessage([&] { fsh.ParseStream(s); }), *c.message ? c.message : "(no error)");
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(fsh.Hashes.size(), c.hashes);
    // The hashes found before a failure are still rewritten; nothing else is.
    fsh.WriteHash("0xffffffff", s);
    EXPECT_EQ(s.Size(), int64_t(with_prefix.size()));
    size_t changed = 0;
    for (size_t k = 0; k < with_prefix.size(); ++k) changed += s.Data()[k] != with_prefix[k];
    // The "0x" prefix never changes, so each rewritten hash alters at most 8 bytes.
    EXPECT_LE(changed, 8 * c.hashes);
    EXPECT_EQ(changed > 0, c.hashes > 0);
  }
}

TEST(FshImage, RandomHashes) {
  platform::SeedRandom(12345);
  std::string first = RandomFshHash();
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    std::string h = RandomFshHash();
    ASSERT_EQ(h.size(), 10u);
    ASSERT_EQ(h.substr(0, 2), "0x");
    ASSERT_EQ(h.find_first_not_of("0123456789abcdef", 2), std::string::npos) << h;
    ASSERT_LE(h[2], '8') << h;  // an absolute value: the sign bit is clear (but for -2^31)
    seen.insert(h);
  }
  // Almost all of the 1000 draws must differ.
  EXPECT_GT(seen.size(), 990u);
  // Reseeding with the same value repeats the sequence.
  platform::SeedRandom(12345);
  EXPECT_EQ(RandomFshHash(), first);
}

}  // namespace
}  // namespace kvr
