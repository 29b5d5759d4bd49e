/*
 * Reads notification records stored as JSON. LineDecoder turns one line (an object or null) into a
 * RecordView of nine text members. Text that needs no unescaping is viewed in place, and rebuilt
 * text is copied into an Arena. DecodeArray does the same for a whole JSON array. NeedleScan finds
 * the next place where a byte string or a backslash occurs, using AVX2 when the CPU has it and
 * SSE2 or a byte loop otherwise; EscapeMayHide tells whether an escape there could spell part of
 * the string. FileBuffer reads a whole file into a reusable buffer, and DayReader uses it to load
 * a day's line file or, failing that, a legacy array file that it decodes at once.
 */
#include "internal/notif/jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/text/text.hpp"

namespace tn::notif {

namespace {

// Caps the open containers skipValue tracks; deeper input is rejected instead of growing stack_
// further.
constexpr size_t kMaxDepth = 10000;

using Slot = std::string_view RecordView::*;
// The index into kSlots, kNames and fieldOf's return values is the same, so the three lists must
// keep this order.
constexpr Slot kSlots[] = {
    &RecordView::clientLabel, &RecordView::appName,          &RecordView::appDisplayName,
    &RecordView::title,       &RecordView::content,          &RecordView::timestamp,
    &RecordView::senderName,  &RecordView::conversationType, &RecordView::conversationName,
};
constexpr std::string_view kNames[] = {
    "clientLabel", "appName",    "appDisplayName",   "title",           "content",
    "timestamp",   "senderName", "conversationType", "conversationName",
};


// Index of the record member a JSON name stands for: an exact match, else one
// without regard to letter case; -1 for an unknown member.
int fieldOf(std::string_view key) {
  // Only a key whose length matches some member name can match at all. Other lengths return -1 at
  // once, so no case-blind pass is made.
  switch (key.size()) {
    case 5:
      if (key == "title") return 3;
      break;
    case 7:
      if (key == "appName") return 1;
      if (key == "content") return 4;
      break;
    case 9:
      if (key == "timestamp") return 5;
      break;
    case 10:
      if (key == "senderName") return 6;
      break;
    case 11:
      if (key == "clientLabel") return 0;
      break;
    case 14:
      if (key == "appDisplayName") return 2;
      break;
    case 16:
      if (key == "conversationType") return 7;
      if (key == "conversationName") return 8;
      break;
    default:
      return -1;
  }
  // Reached when the length fits but the bytes differ. For example, "Title" has length 5, is not
  // "title", and matches index 3 here.
  for (int f = 0; f < 9; ++f)
    if (text::EqualFoldASCII(key, kNames[f])) return f;
  return -1;
}


// Length of the valid UTF-8 sequence at p, or 0.
[[gnu::always_inline]] inline size_t seqLen(const char* p, const char* end) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(p[k]); };
  size_t n = static_cast<size_t>(end - p);
  unsigned char c = u(0);
  auto cont = [&](size_t k) { return k < n && (u(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 needs a second byte of at least A0, or the sequence is an overlong encoding.
    if (c == 0xE0 && u(1) < 0xA0) return 0;
    // ED with a second byte above 9F would encode a UTF-16 surrogate, which UTF-8 does not allow.
    if (c == 0xED && u(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 below 90 is overlong, and F4 above 8F would go past U+10FFFF.
    if (c == 0xF0 && u(1) < 0x90) return 0;
    if (c == 0xF4 && u(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Reads exactly four hex digits of either case into *r. It fails without writing when fewer than
// four bytes remain or any of them is not a hex digit.
[[gnu::always_inline]] inline bool hex4(const char* p, const char* end, uint32_t* r) {
  if (end - p < 4) return false;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  *r = v;
  return true;
}

}  // namespace

// p points just past the backslash. The call returns the position after the escape and stores its
// code point, or returns nullptr for a truncated escape or an unknown letter.
const char* readEscape(const char* p, const char* end, uint32_t* rune) {
  if (p >= end) return nullptr;
  switch (*p++) {
    case '"': *rune = '"'; return p;
    case '\\': *rune = '\\'; return p;
    case '/': *rune = '/'; return p;
    case 'b': *rune = '\b'; return p;
    case 'f': *rune = '\f'; return p;
    case 'n': *rune = '\n'; return p;
    case 'r': *rune = '\r'; return p;
    case 't': *rune = '\t'; return p;
    case 'u': break;
    default: return nullptr;
  }
  uint32_t r = 0;
  if (!hex4(p, end, &r)) return nullptr;
  p += 4;
  if (r >= 0xD800 && r < 0xDC00) {
    // A high surrogate needs a low one right after it; otherwise it is
    // replaced and what follows is read on its own.
    uint32_t lo = 0;
    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, end, &lo) && lo >= 0xDC00 &&
        lo < 0xE000) {
      p += 6;
      r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    } else {
      r = 0xFFFD;
    }
  } else if (r >= 0xDC00 && r < 0xE000) {
    // A low surrogate with no high one before it is also replaced.
    r = 0xFFFD;
  }
  *rune = r;
  return p;
}

namespace {

// Added in place of each byte that starts no valid UTF-8 sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether a word holds a byte below n (exact for n <= 128).
constexpr uint64_t bytesBelow(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighBits; }

// Skips the bytes of a JSON string that need no look: all but '"', '\' and
// control characters, and with kHigh also every byte of a multi-byte sequence.
// Eight bytes at a time while a word holds none of them.
template <bool kHigh>
[[gnu::always_inline]] inline const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the vector unit is there (every x86-64).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // _mm_min_epu8(v, ctl) == v holds exactly for unsigned bytes up to 0x1F.
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i look = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    look = _mm_or_si128(look, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));  // bytes <= 0x1F
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(look));
    if constexpr (kHigh) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    // The lowest set mask bit is the first byte that stops the scan.
    if (mask) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A set bit here only tells the word loop to stop. Borrows can mark bytes past the real one,
    // so the byte loop below finds the exact position.
    uint64_t look = bytesBelow(w ^ (kOnes * '"'), 1) | bytesBelow(w ^ (kOnes * '\\'), 1) |
                    bytesBelow(w, 0x20);
    if constexpr (kHigh) look |= w & kHighBits;
    if (look) break;
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (kHigh && c >= 0x80)) break;
    ++p;
  }
  return p;
}

// ' ' plus \t, \n, \v, \f and \r.
bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Fills every one of the nine members from the views.
StoredNotification RecordView::Materialize() const {
  StoredNotification r;
  r.clientLabel = clientLabel;
  r.appName = appName;
  r.appDisplayName = appDisplayName;
  r.title = title;
  r.content = content;
  r.timestamp = timestamp;
  r.senderName = senderName;
  r.conversationType = conversationType;
  r.conversationName = conversationName;
  return r;
}

// The views point into r, which must outlive the result.
RecordView RecordView::Of(const StoredNotification& r) {
  return RecordView{r.clientLabel, r.appName,    r.appDisplayName,   r.title,           r.content,
                    r.timestamp,   r.senderName, r.conversationType, r.conversationName};
}

// ---------------------------------------------------------------- arena

std::string_view Arena::Copy(std::string_view s) {
  // Empty text takes no space and returns an empty view.
  if (s.empty()) return {};
  // Text over a quarter of a block gets its own allocation, so large copies cannot waste most of a
  // block.
  if (s.size() > kBlock / 4) {
    large_.push_back(std::make_unique<char[]>(s.size()));
    std::memcpy(large_.back().get(), s.data(), s.size());
    return {large_.back().get(), s.size()};
  }
  // block_ is -1 before the first copy and after Reset. Moving to the next block starts a fresh
  // one at offset 0.
  if (block_ < 0 || used_ + s.size() > kBlock) {
    ++block_;
    // Blocks kept from before a Reset are reused before new ones are allocated.
    if (static_cast<size_t>(block_) == blocks_.size())
      blocks_.push_back(std::make_unique<char[]>(kBlock));
    used_ = 0;
  }
  char* dst = blocks_[static_cast<size_t>(block_)].get() + used_;
  std::memcpy(dst, s.data(), s.size());
  used_ += s.size();
  return {dst, s.size()};
}

// Frees large copies but keeps the blocks for reuse. Any view handed out before a Reset must not
// be used after it.
void Arena::Reset() {
  large_.clear();
  block_ = -1;
  used_ = 0;
}

// ---------------------------------------------------------------- decoder

void LineDecoder::ws() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

// Exact, case-sensitive match of word at p_. p_ moves only on success.
bool LineDecoder::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0)
    return false;
  p_ += word.size();
  return true;
}

// Follows JSON number grammar without converting. A leading 0 ends the integer part, so in "012"
// only "0" is taken and the caller fails on the '1'.
bool LineDecoder::number() {
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (p_ < end_ && *p_ == '-') ++p_;
  if (!digit()) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  return true;
}

// At the opening quote. kKeep builds the text; kToArena makes it outlive the
// next string (values), otherwise it views tmp_ (member names).
template <bool kKeep, bool kToArena>
bool LineDecoder::string(std::string_view* out) {
  // p_ is at the opening quote. On success p_ ends just past the closing quote.
  const char* p = p_ + 1;
  const char* const end = end_;
  const char* start = p;
  // Fast path: a text that needs no unescaping is viewed where it lies. Only a
  // kept text must be valid UTF-8 to be viewed; a skipped one is never built.
  while (true) {
    // A skipped text (kKeep false) passes over high bytes without checking them. A kept one stops
    // on them to validate UTF-8.
    p = skipPlain<kKeep>(p, end);
    if (p >= end) return false;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      // The fast-path view points into the input itself and needs no copy.
      if constexpr (kKeep) *out = std::string_view(start, static_cast<size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    if (kKeep && c >= 0x80) {
      size_t n = 0;
      do {
        n = seqLen(p, end);
        p += n;
      } while (n != 0 && p < end && static_cast<unsigned char>(*p) >= 0x80);
      if (n == 0) break;
      continue;
    }
    break;  // an escape, a control character or invalid UTF-8
  }
  // Slow path: escapes or invalid UTF-8.
  if constexpr (kKeep) tmp_.assign(start, p);
  while (true) {
    const char* run = p;
    p = skipPlain<true>(p, end);
    if constexpr (kKeep) tmp_.append(run, p);
    if (p >= end) return false;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      break;
    }
    // A raw control character in a string makes the whole line invalid.
    if (c < 0x20) return false;
    if (c >= 0x80) {
      size_t n = seqLen(p, end);
      if (n == 0) {
        // Each bad byte is replaced on its own and the scan goes on, so invalid UTF-8 does not
        // fail the line.
        if constexpr (kKeep) tmp_ += kReplacement;
        ++p;
      } else {
        if constexpr (kKeep) tmp_.append(p, n);
        p += n;
      }
      continue;
    }
    uint32_t r = 0;
    p = readEscape(p + 1, end, &r);
    if (!p) return false;
    if constexpr (kKeep) {
      if (r < 0x80)
        tmp_ += static_cast<char>(r);
      else
        text::AppendRune(tmp_, r);
    }
  }
  p_ = p;
  if constexpr (kKeep) {
    // Text rebuilt in tmp_ would be overwritten by the next slow-path string, so values are copied
    // into the arena. Member names stay in tmp_ only until fieldOf has looked at them.
    if constexpr (kToArena)
      *out = arena_.Copy(tmp_);
    else
      *out = tmp_;
  }
  return true;
}

// A member name and its colon, for values that are skipped.
bool LineDecoder::skipKey() {
  // Used after '{' and after ',' inside an object, so it also requires the quote that a member
  // must start with.
  ws();
  if (p_ >= end_ || *p_ != '"') return false;
  if (!string<false, false>(nullptr)) return false;
  ws();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

// Validates and skips one JSON value of any kind, without recursion so that
// deep nesting cannot exhaust a small thread stack.
bool LineDecoder::skipValue() {
  // stack_ holds the closing character of each open container, innermost last.
  stack_.clear();
  while (true) {
    ws();
    if (p_ >= end_) return false;
    char c = *p_;
    bool closed_value = true;
    // An empty container is a complete value at once. Otherwise its closer is pushed and the loop
    // reads its first element, after the first key for an object.
    if (c == '{' || c == '[') {
      ++p_;
      ws();
      char close = c == '{' ? '}' : ']';
      if (p_ < end_ && *p_ == close) {
        ++p_;
      } else {
        // The check runs before the push, so at most kMaxDepth containers are ever open.
        if (stack_.size() >= kMaxDepth) return false;
        stack_.push_back(close);
        if (close == '}' && !skipKey()) return false;
        closed_value = false;
      }
    } else if (c == '"') {
      if (!string<false, false>(nullptr)) return false;
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number()) return false;
    } else {
      return false;
    }
    // A container that was just opened still needs its first element.
    if (!closed_value) continue;
    // After a value: close containers until a separator asks for the next one.
    while (true) {
      // The outermost value is complete. Anything after it is left for the caller.
      if (stack_.empty()) return true;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        // After a comma inside an object, the next key and colon must follow before the value.
        if (stack_.back() == '}' && !skipKey()) return false;
        break;
      }
      // Anything other than a comma or the right closer fails. For example, in [1} the '}' does
      // not match ']'.
      if (*p_ != stack_.back()) return false;
      ++p_;
      stack_.pop_back();
    }
  }
}

// Parses one object from p_ (at '{'). Known members must be text or null, and other members may be
// any JSON value and are skipped. wanted is a bit mask over member indices that chooses which ones
// are kept when kKeep holds.
template <bool kKeep>
bool LineDecoder::object(RecordView* out, uint32_t wanted) {
  ++p_;  // '{'
  ws();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  while (true) {
    ws();
    if (p_ >= end_ || *p_ != '"') return false;
    std::string_view key;
    // The key may land in tmp_. fieldOf uses it before the value is read, so reusing tmp_ for the
    // value is harmless.
    if (!string<true, false>(&key)) return false;
    int f = fieldOf(key);
    ws();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    ws();
    if (p_ >= end_) return false;
    if (f >= 0) {
      if (*p_ == '"') {
        std::string_view v;
        // A member that is not wanted is still validated as a string, so the line is judged the
        // same way whatever is asked for.
        if (kKeep && (wanted >> f & 1)) {
          if (!string<kKeep, true>(&v)) return false;
          // A repeated member overwrites the earlier value, so the last one wins.
          out->*kSlots[f] = v;
        } else if (!string<false, false>(nullptr)) {
          return false;
        }
      } else if (!literal("null")) {
        return false;  // a member of another type than text
      }
    } else if (!skipValue()) {
      return false;
    }
    ws();
    if (p_ >= end_) return false;
    if (*p_ == ',') {
      ++p_;
      continue;
    }
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    return false;
  }
}

// Decodes or checks one whole line: an object or null, then only whitespace to the end. Any
// trailing bytes make it invalid.
template <bool kKeep>
bool LineDecoder::piece(std::string_view s, RecordView* out, uint32_t wanted) {
  p_ = s.data();
  end_ = s.data() + s.size();
  // The record is cleared first, so members absent from the line come out empty rather than
  // keeping values from an earlier line.
  if constexpr (kKeep) *out = RecordView{};
  if (p_ < end_ && *p_ == '{') {
    if (!object<kKeep>(out, wanted)) return false;
  } else if (!literal("null")) {
    return false;
  }
  ws();
  return p_ == end_;
}

// Views in *out point into s or the arena, so s must stay alive while they are used.
bool LineDecoder::Decode(std::string_view s, RecordView* out, uint32_t wanted) {
  return piece<true>(s, out, wanted);
}

// Same acceptance rules as Decode, with no text kept or copied.
bool LineDecoder::Valid(std::string_view s) { return piece<false>(s, nullptr, 0); }

// Decodes a top-level array of records, or null for an empty list. On failure *out is cleared and,
// when error is given, it gets a message with the byte offset.
bool LineDecoder::DecodeArray(std::string_view text, std::vector<RecordView>* out,
                              std::string* error) {
  out->clear();
  p_ = text.data();
  end_ = text.data() + text.size();
  // Reports p_ as it stands when the failure is found, which is where the offset comes from.
  auto fail = [&](const char* what) {
    if (error)
      *error = std::string(what) + " at offset " + std::to_string(p_ - text.data());
    out->clear();
    return false;
  };
  ws();
  // A bare top-level null counts as an empty list.
  if (literal("null")) {
    ws();
    return p_ == end_ ? true : fail("invalid character after top-level value");
  }
  if (p_ >= end_) return fail("unexpected end of JSON input");
  if (*p_ != '[') return fail("cannot read a list of notifications");
  ++p_;
  ws();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
  } else {
    while (true) {
      ws();
      RecordView r;
      if (p_ < end_ && *p_ == '{') {
        // Every member is kept, so the arena holds all rebuilt text for the whole array.
        if (!object<true>(&r, fields::kAll)) return fail("invalid notification record");
      } else if (!literal("null")) {
        return fail("invalid notification record");
      }
      // A null element adds an empty record, so element positions are kept.
      out->push_back(r);
      ws();
      if (p_ >= end_) return fail("unexpected end of JSON input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail("invalid character after array element");
    }
  }
  ws();
  if (p_ != end_) return fail("invalid character after top-level value");
  return true;
}

// ---------------------------------------------------------------- files

namespace {

// Whether the needle (at least two bytes) starts at c, given that its first
// and last bytes are there.
inline bool middleMatches(const char* c, std::string_view needle) {
  // Compares only the bytes between the first and last ones, which the caller has already matched.
  // The needle must therefore be at least two bytes long.
  return std::memcmp(c + 1, needle.data() + 1, needle.size() - 2) == 0;
}

// From p on, a byte at a time.
size_t nextByBytes(const char* base, const char* p, const char* end, std::string_view needle) {
  // Returns the offset from base of the first backslash or full needle match at or after p, or end
  // - base when there is none.
  for (; p < end; ++p) {
    if (*p == '\\') break;
    if (*p == needle[0] && static_cast<size_t>(end - p) >= needle.size() &&
        std::memcmp(p, needle.data(), needle.size()) == 0)
      break;
  }
  return static_cast<size_t>(p - base);
}

// A block at a time: where the needle's first and last bytes both sit, or a
// backslash, is looked at more closely.
#if defined(__x86_64__)
// Where in the 32 bytes from q the needle's first and last bytes sit, or a
// backslash.
__attribute__((target("avx2"))) inline __m256i blockHits(const char* q, size_t n, __m256i first,
                                                         __m256i last, __m256i slash) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  // Loading from n - 1 bytes on lines up lane i with the byte where a match starting at lane i
  // would end.
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + n - 1));
  return _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last)),
                         _mm256_cmpeq_epi8(a, slash));
}

// Needs end - p >= 64 + n - 1 to test two blocks and 32 + n - 1 for one, so that the shifted load
// never reads past end. What is left over goes to the byte loop.
__attribute__((target("avx2"))) size_t nextAvx2(const char* base, const char* p, const char* end,
                                                std::string_view needle) {
  const size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]), last = _mm256_set1_epi8(needle[n - 1]);
  const __m256i slash = _mm256_set1_epi8('\\');
  const __m256i ones = _mm256_set1_epi8(-1);
  for (;;) {
    // Two blocks a turn while neither holds anything: most of a day does not.
    while (static_cast<size_t>(end - p) >= 64 + n - 1 &&
           _mm256_testz_si256(_mm256_or_si256(blockHits(p, n, first, last, slash),
                                              blockHits(p + 32, n, first, last, slash)),
                              ones))
      p += 64;
    // Too little input for a shifted 32-byte load. The rest is scanned a byte at a time.
    if (static_cast<size_t>(end - p) < 32 + n - 1) break;
    uint32_t mask =
        static_cast<uint32_t>(_mm256_movemask_epi8(blockHits(p, n, first, last, slash)));
    while (mask) {
      const char* c = p + __builtin_ctz(mask);
      // Candidates are taken in order, so the first backslash or confirmed match wins. For a
      // one-byte needle, a first-byte hit is already a match.
      if (*c == '\\' || n < 2 || middleMatches(c, needle)) return static_cast<size_t>(c - base);
      mask &= mask - 1;
    }
    p += 32;
  }
  return nextByBytes(base, p, end, needle);
}

#endif

// Asked once, when the first scan is built, not while the program starts.
bool cpuHasAvx2() {
#if defined(__x86_64__)
  // Looked up on the first call only and cached for later calls.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// Same scan as nextAvx2 with 16-byte blocks. Without SSE2 at build time, everything goes to the
// byte loop.
size_t nextSse2(const char* base, const char* p, const char* end, std::string_view needle) {
#if defined(__SSE2__)
  const size_t n = needle.size();
  const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[n - 1]);
  const __m128i slash = _mm_set1_epi8('\\');
  // Needs 16 + n - 1 bytes so that the shifted load stays inside the input.
  while (static_cast<size_t>(end - p) >= 16 + n - 1) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
    __m128i m = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last)),
                             _mm_cmpeq_epi8(a, slash));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    while (mask) {
      const char* c = p + __builtin_ctz(mask);
      if (*c == '\\' || n < 2 || middleMatches(c, needle)) return static_cast<size_t>(c - base);
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  return nextByBytes(base, p, end, needle);
}

}  // namespace

// wide_ takes effect only when asked for and the CPU reports AVX2.
NeedleScan::NeedleScan(std::string_view needle, bool wide)
    : needle_(needle), wide_(wide && cpuHasAvx2()) {
  // Records which ASCII bytes occur in the needle as a 128-bit set in two words. Bytes of 0x80 and
  // above are not recorded.
  for (unsigned char c : needle)
    if (c < 0x80) ascii_[c >> 6] |= uint64_t{1} << (c & 63);
}

// Returns an offset into bytes of the next backslash or needle start at or after from, or
// bytes.size() when there is none or from is past the end.
size_t NeedleScan::Next(std::string_view bytes, size_t from) const {
  if (from >= bytes.size()) return bytes.size();
  const char* const end = bytes.data() + bytes.size();
#if defined(__x86_64__)
  if (wide_) return nextAvx2(bytes.data(), bytes.data() + from, end, needle_);
#endif
  return nextSse2(bytes.data(), bytes.data() + from, end, needle_);
}

// p points just past a backslash. Returns true when the decoded character occurs in the needle, so
// a match could be spelled through escapes. On success *after is set past the escape.
bool NeedleScan::EscapeMayHide(const char* p, const char* end, const char** after) const {
  uint32_t r = 0;
  const char* e = readEscape(p, end, &r);
  // A malformed escape cannot be ruled out, so it counts as possibly hiding the needle, and *after
  // is left unset.
  if (!e) return true;
  *after = e;
  // ASCII characters are checked against the bit set built in the constructor.
  if (r < 0x80) return (ascii_[r >> 6] >> (r & 63)) & 1;
  std::string rune;
  text::AppendRune(rune, r);
  // A non-ASCII character is encoded as UTF-8 and looked for anywhere in the needle.
  return needle_.find(rune) != std::string_view::npos;
}

// Trims ASCII whitespace first. Only when an edge byte is non-ASCII does it also hand the rest to
// text::TrimSpace.
std::string_view trimPiece(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && asciiSpace(s[b])) ++b;
  while (e > b && asciiSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80))
    return text::TrimSpace(s);
  return s;
}

int FileBuffer::Read(const std::string& path) {
  // Reset first, so a failed read leaves an empty view.
  size_ = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  size_t want = 64 * 1024;
  if (fstat(fd, &st) == 0) {
    // open succeeds on a directory, so this is caught here and reported as EISDIR.
    if (S_ISDIR(st.st_mode)) {
      close(fd);
      return EISDIR;
    }
    // Room for a line appended while we read, so that one read usually ends it.
    if (st.st_size > 0) want = static_cast<size_t>(st.st_size) + 4096;
  }
  // Grows only upward and keeps the bytes read so far. The larger buffer stays for later reads of
  // the same FileBuffer.
  auto grow = [&](size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = n;
  };
  grow(want);
  while (true) {
    // A full buffer doubles, so a file that grew after fstat is still read to its end.
    if (size_ == cap_) grow(cap_ * 2);
    ssize_t n = read(fd, data_.get() + size_, cap_ - size_);
    if (n < 0) {
      // A read cut short by a signal is retried rather than treated as an error.
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      // A failed read leaves nothing, not a partial file.
      size_ = 0;
      return e;
    }
    if (n == 0) break;
    size_ += static_cast<size_t>(n);
  }
  close(fd);
  return 0;
}

// Returns 0 or an errno value. buf always ends up with the bytes read, which is empty on failure.
int readFileInto(const std::string& path, std::string& buf) {
  FileBuffer b;
  int e = b.Read(path);
  buf.assign(b.view());
  return e;
}

DayReader::Source DayReader::Load(const std::string& dir, const std::string& date) {
  Source s = LoadBytes(dir, date);
  // A legacy file is decoded right away. If it fails to decode, the day counts as having no
  // source.
  if (s == Source::kLegacy && !DecodeLegacy(buf_.view())) return Source::kNone;
  return s;
}

DayReader::Source DayReader::LoadBytes(const std::string& dir, const std::string& date) {
  // Clears what the last load left behind before anything else can fail.
  dec_.ResetScratch();
  legacy_.clear();
  // Rejected date text builds no path and opens no file.
  if (!isSafeDateText(date)) return Source::kNone;
  // The line file wins. The legacy file is tried only when the line file cannot be read.
  if (buf_.Read(dayFilePath(dir, date)) == 0) return Source::kLines;
  if (buf_.Read(legacyDayFilePath(dir, date)) != 0) return Source::kNone;
  return Source::kLegacy;
}

// Record views in legacy_ point into buf_ or the decoder's arena, so they are valid only until the
// next load.
bool DayReader::DecodeLegacy(std::string_view bytes) {
  return dec_.DecodeArray(bytes, &legacy_, nullptr);
}

}  // namespace tn::notif
