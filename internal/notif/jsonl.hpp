#pragma once

// The fast reader of day-file lines. A year of notifications is a normal store,
// so lines are decoded straight into views of the file's bytes (or of a scratch
// arena when a text needs unescaping) instead of a JSON tree per line.

#include <cstdint>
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
  // valid until ResetScratch and as long as the piece's bytes live.
  bool Decode(std::string_view piece, RecordView* out);
  // The same verdict as Decode, without building anything.
  bool Valid(std::string_view piece);
  // Decodes a legacy array into views (null reads as no records).
  bool DecodeArray(std::string_view text, std::vector<RecordView>* out, std::string* error);
  void ResetScratch() { arena_.Reset(); }

 private:
  template <bool kKeep>
  bool piece(std::string_view s, RecordView* out);
  template <bool kKeep>
  bool object(RecordView* out);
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

// Whole file into buf (reused between calls); 0 or the errno of the failure.
int readFileInto(const std::string& path, std::string& buf);

// Reads days for the scans: the buffers and the decoder are reused from day to
// day, and records are handed out as views valid until the next Load.
class DayReader {
 public:
  enum class Source { kNone, kLines, kLegacy };

  // Loads the day's bytes (the .jsonl file, else the legacy array).
  Source Load(const std::string& dir, const std::string& date);
  // For a kLines day: the raw bytes, and the decoder for its pieces.
  std::string_view bytes() const { return buf_; }
  LineDecoder& decoder() { return dec_; }
  // For a kLegacy day: its records.
  const std::vector<RecordView>& legacy() const { return legacy_; }

 private:
  std::string buf_;
  LineDecoder dec_;
  std::vector<RecordView> legacy_;
};

}  // namespace tn::notif
