#include "formats/fsh_image.h"

#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/refpack.h"
#include "platform/random.h"

namespace kvr {

namespace {

// Header: magic "SHPI", file size, entry count, directory identifier; then
// per entry a 4-character name and the offset of its first record.
constexpr char kFshMagic[4] = {'S', 'H', 'P', 'I'};
constexpr size_t kFshHeaderSize = 16;
constexpr size_t kFshEntrySize = 8;
// Record word: code in bits 0-7, distance to the next record in bits 8-31.
constexpr uint8_t kTextRecordCode = 0x6F;
// Real text records hold a few dozen bytes; a longer "text" is damage and is
// read as having no fields rather than loaded whole.
constexpr uint32_t kMaxFshText = 1 << 20;

const char* const kNotFsh = "Not a FSH file";
const char* const kSeekFailed = "Seeking FSH hash failed";

bool IsFshMagic(const char* m) { return std::memcmp(m, kFshMagic, 4) == 0; }

// Reads the text of the text record whose length field is at `pos`. A length
// of 0, or a text running past `end`, counts as no text (false).
bool ReadText(TStream& s, int64_t pos, int64_t end, std::string& text) {
  text.clear();
  uint8_t len_field[4];
  if (end - pos < 4) return false;
  s.Seek(pos);
  s.ReadBuffer(len_field, 4);
  uint32_t len = ReadLE32(len_field);
  if (len == 0 || len - 1 > kMaxFshText || int64_t(len - 1) > end - pos - 4) return false;
  text.resize(len - 1);
  s.ReadBuffer(text.data(), text.size());
  return true;
}

[[noreturn]] void FailAt(TStream& s, int64_t start, const char* message) {
  s.Seek(start);
  throw KvrError(message);
}

void ParseFsh(TzizaVAH& fsh, TStream& s) {
  const int64_t start = s.Position();
  const int64_t end = s.Size();
  fsh.StartPosition = start;
  uint8_t header[kFshHeaderSize] = {};
  size_t got = s.Read(header, kFshHeaderSize);
  std::memcpy(fsh.Magic, header, 4);
  fsh.EntryCount = ReadLE32(header + 8);
  if (got != kFshHeaderSize || !IsFshMagic(fsh.Magic)) FailAt(s, start, kNotFsh);

  fsh.HashPositions.clear();
  fsh.Directory.clear();
  if (fsh.EntryCount > uint64_t(end - start - int64_t(kFshHeaderSize)) / kFshEntrySize)
    FailAt(s, start, kSeekFailed);
  std::vector<uint8_t> dir(size_t(fsh.EntryCount) * kFshEntrySize);
  s.ReadBuffer(dir.data(), dir.size());
  fsh.Directory.resize(fsh.EntryCount);
  for (size_t k = 0; k < fsh.Directory.size(); ++k) {
    std::memcpy(fsh.Directory[k].Name, &dir[k * kFshEntrySize], 4);
    fsh.Directory[k].Offset = ReadLE32(&dir[k * kFshEntrySize + 4]);
  }

  // Records always move forward, but many directory entries may share one
  // long chain; a budget on the bytes walked keeps hostile files linear while
  // leaving room for a few entries that alias the same records.
  int64_t budget = 4 * (end - start) + 4096;
  std::string text;
  for (const FSHEntry& entry : fsh.Directory) {
    int64_t rec = start + entry.Offset;
    for (;;) {
      if (end - rec < 4) FailAt(s, start, kSeekFailed);
      uint8_t word_bytes[4];
      s.Seek(rec);
      s.ReadBuffer(word_bytes, 4);
      const uint32_t word = ReadLE32(word_bytes);
      budget -= 4;
      if ((word & 0xFF) == kTextRecordCode) {
        fsh.HashPositions.push_back(rec + 4);
        if (ReadText(s, rec + 4, end, text)) {
          budget -= int64_t(text.size());
          std::vector<std::string> fields = SplitFshFields(text);
          if (!fields.empty()) fsh.Hashes.push_back(std::move(fields.back()));
        }
      }
      const uint32_t distance = word >> 8;
      if (rec + distance > end || budget < 0) FailAt(s, start, kSeekFailed);
      if (distance == 0) break;
      rec += distance;
    }
  }
  s.Seek(start);
}

}  // namespace

std::vector<std::string> SplitFshFields(const std::string& text) {
  std::vector<std::string> fields;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
    const size_t first = i;
    char quote = 0;
    for (; i < n; ++i) {
      const char ch = text[i];
      if (ch == '\'' || ch == '"') {
        if (quote == 0)
          quote = ch;
        else if (quote == ch)
          quote = 0;
      } else if (quote == 0 && (ch == ',' || ch == '\r' || ch == '\n')) {
        break;
      }
    }
    if (i > first) fields.push_back(text.substr(first, i - first));
    ++i;  // past the separator
  }
  return fields;
}

void TzizaVAH::ParseStream(TStream& stream) {
  if (IsCompressedStream(stream)) {
    TMemoryStream copy;
    DecompressStreamTo(stream, copy);  // puts the stream back where it was
    ParseFsh(*this, copy);
  } else {
    ParseFsh(*this, stream);
  }
}

void TzizaVAH::WriteHash(const std::string& hash, TStream& stream) {
  if (!IsFshMagic(Magic)) return;
  const int64_t end = stream.Size();
  // Every new text is made and checked first, so a refusal leaves the data
  // untouched.
  struct TRewrite {
    int64_t Pos;
    std::string Text;
    size_t OldSize;
  };
  std::vector<TRewrite> rewrites;
  std::string text;
  for (int64_t pos : HashPositions) {
    if (!ReadText(stream, pos, end, text)) continue;
    std::vector<std::string> fields = SplitFshFields(text);
    if (fields.empty()) continue;
    fields.back() = hash;
    std::string joined;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (k) joined += ',';
      joined += fields[k];
    }
    std::erase(joined, ' ');
    if (joined.size() > text.size()) {
      stream.Seek(StartPosition);
      throw KvrError(Format("FSH hash \"%s\" does not fit: the new text (%zu bytes) is longer "
                            "than the old one (%zu bytes)",
                            hash.c_str(), joined.size(), text.size()));
    }
    rewrites.push_back({pos, std::move(joined), text.size()});
  }
  for (const TRewrite& r : rewrites) {
    uint8_t len_field[4];
    WriteLE32(len_field, uint32_t(r.Text.size() + 1));
    stream.Seek(r.Pos);
    stream.Write(len_field, 4);
    stream.Write(r.Text.data(), r.Text.size());
    // Readers that stop at a zero byte rather than at the length must not
    // run on into the rest of the old text.
    stream.WriteZeros(int64_t(r.OldSize - r.Text.size()));
  }
  stream.Seek(StartPosition);
}

std::string RandomFshHash() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v << 8 | (platform::RandomInt(256) & 0xFF);
  // Absolute value of the signed number; -2^31 has none and stays 0x80000000.
  if (v & 0x80000000u) v = 0u - v;
  return Format("0x%.8x", v);
}

}  // namespace kvr
