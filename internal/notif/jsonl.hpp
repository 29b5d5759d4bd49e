#pragma once

// The fast reader of day-file lines. A year of notifications is a normal store,
// so lines are decoded straight into views of the file's bytes (or of a scratch
// arena when a text needs unescaping) instead of a JSON tree per line.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/notif/record.hpp"

namespace tn::notif {

// Bump allocator for unescaped texts; Reset keeps its blocks for reuse.
class Arena {
 public:
  std::string_view Copy(std::string_view s);
  void Reset();

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  long block_ = -1;  // the block in use, -1 before the first copy
  size_t used_ = 0;
};

class LineDecoder {
 public:
  // Decodes one trimmed, non-empty piece; false for a bad line. The views stay
  // valid until ResetScratch and as long as the piece's bytes live. Members
  // outside `wanted` are checked as Decode checks them but left empty, so the
  // verdict never depends on `wanted`.
  bool Decode(std::string_view piece, RecordView* out, uint32_t wanted = fields::kAll);
  // The same verdict as Decode, without building anything.
  bool Valid(std::string_view piece);
  // Decodes a legacy array into views (null reads as no records).
  bool DecodeArray(std::string_view text, std::vector<RecordView>* out, std::string* error);
  void ResetScratch() { arena_.Reset(); }

 private:
  template <bool kKeep>
  bool piece(std::string_view s, RecordView* out, uint32_t wanted);
  template <bool kKeep>
  bool object(RecordView* out, uint32_t wanted);
  template <bool kKeep, bool kToArena>
  bool string(std::string_view* out);
  bool skipValue();
  bool skipKey();
  bool literal(std::string_view word);
  bool number();
  void ws();

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string tmp_;
  std::string stack_;
  Arena arena_;
};

// Leading and trailing Unicode white space removed, cheaply for ASCII ends.
std::string_view trimPiece(std::string_view s);

// Calls f(piece) for every non-blank trimmed piece between line feeds.
template <typename F>
void forEachPiece(std::string_view bytes, F&& f) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view piece = trimPiece(bytes.substr(pos, end - pos));
    if (!piece.empty()) f(piece);
    pos = end + 1;
  }
}

// A whole file's bytes. The buffer keeps its capacity from file to file and is
// never cleared before a read: a scan reads hundreds of days through one.
class FileBuffer {
 public:
  // 0 or the errno of the failure (the buffer is then empty).
  int Read(const std::string& path);
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// Reads the JSON escape that follows a backslash, from p: the character it
// stands for (a lone surrogate reads as U+FFFD) and where the escape ends;
// null when it is none.
const char* readEscape(const char* p, const char* end, uint32_t* rune);

// A needle prepared for the jumping piece walk below.
class NeedleScan {
 public:
  // wide: 32-byte blocks where the processor has them (tests turn it off).
  explicit NeedleScan(std::string_view needle, bool wide = true);
  // The first place at or after `from` where the needle starts or a backslash
  // stands; bytes.size() when there is none. One pass finds both.
  size_t Next(std::string_view bytes, size_t from) const;
  // For the escape after a backslash, from p: whether it may stand for a
  // character of the needle (one that does not read may); when it cannot,
  // *after is where it ends.
  bool EscapeMayHide(const char* p, const char* end, const char** after) const;

 private:
  std::string_view needle_;
  bool wide_;
  uint64_t ascii_[2] = {0, 0};  // the needle's ASCII bytes
};

// As forEachPiece, but only for the pieces whose line may decode to a text
// that holds `needle` (without a line feed): the needle starts in the line
// outside an escape, or an escape may stand for one of its characters or does
// not read. Escapes are read from the start of the line on, as the decoder
// reads them. Jumps from one candidate to the next instead of splitting every
// line.
template <typename F>
void forEachPieceWith(std::string_view bytes, std::string_view needle, F&& f) {
  if (needle.empty()) return forEachPiece(bytes, f);
  const NeedleScan scan(needle);
  const char* const base = bytes.data();
  const size_t size = bytes.size();
  size_t line = 0;  // where the line after the last piece handed out starts
  size_t at = 0;
  while ((at = scan.Next(bytes, at)) < size) {
    const char* after = nullptr;
    if (base[at] == '\\' && !scan.EscapeMayHide(base + at + 1, base + size, &after)) {
      at = static_cast<size_t>(after - base);
      continue;
    }
    const void* before = memrchr(base + line, '\n', at - line);
    size_t start = before ? static_cast<size_t>(static_cast<const char*>(before) - base) + 1 : line;
    const void* nl = std::memchr(base + at, '\n', size - at);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : size;
    std::string_view piece = trimPiece(bytes.substr(start, end - start));
    if (!piece.empty()) f(piece);
    if (end >= size) return;
    line = at = end + 1;
  }
}

// Whole file into buf; 0 or the errno of the failure.
int readFileInto(const std::string& path, std::string& buf);

// Reads days for the scans: the buffers and the decoder are reused from day to
// day, and records are handed out as views valid until the next Load.
class DayReader {
 public:
  enum class Source { kNone, kLines, kLegacy };

  // Loads the day's bytes (the .jsonl file, else the legacy array).
  Source Load(const std::string& dir, const std::string& date);
  // As Load, but a legacy array is only read, not decoded: a scan that can
  // tell from its bytes that no record matches need not decode it.
  Source LoadBytes(const std::string& dir, const std::string& date);
  // Decodes a legacy array (its bytes must outlive the records); false, and
  // no records, when it does not decode.
  bool DecodeLegacy(std::string_view bytes);
  // For a kLines day: the raw bytes, and the decoder for its pieces.
  std::string_view bytes() const { return buf_.view(); }
  LineDecoder& decoder() { return dec_; }
  // For a kLegacy day: its records.
  const std::vector<RecordView>& legacy() const { return legacy_; }

 private:
  FileBuffer buf_;
  LineDecoder dec_;
  std::vector<RecordView> legacy_;
};

}  // namespace tn::notif
