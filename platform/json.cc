#include "platform/json.h"

#include <cstring>

#include "platform/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelo::platform {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

constexpr uint64_t HasByte(uint64_t v, unsigned char b) {
  uint64_t x = v ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}

// True when none of the 8 bytes in v needs attention: all are ASCII, none is
// a control byte, and none is one of " \ < > &.
inline bool Plain8(uint64_t v) {
  uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
  return !(below_space | (v & kHighs) | HasByte(v, '"') | HasByte(v, '\\') | HasByte(v, '<') |
           HasByte(v, '>') | HasByte(v, '&'));
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<int>('"')] = plain[static_cast<int>('\\')] = false;
    plain[static_cast<int>('<')] = plain[static_cast<int>('>')] = plain[static_cast<int>('&')] = false;
  }
};
constexpr PlainTable kPlain;

#if defined(__SSE2__)
// A bit per byte of the 16 at p that needs attention: a control byte, a byte
// of 0x80 or above (one signed comparison finds both), or one of " \ < > &.
inline unsigned Special16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first byte in [p, end) that needs attention, or end. [begin, end) is
// the whole text, which may be read again to look at its last bytes.
inline const unsigned char* SkipPlain(const unsigned char* begin, const unsigned char* p,
                                      const unsigned char* end) {
#if defined(__SSE2__)
  if (end - begin >= 16) {
    for (; end - p >= 16; p += 16) {
      if (const unsigned m = Special16(p)) return p + __builtin_ctz(m);
    }
    if (p == end) return p;
    // The last few bytes: one load that ends at `end`, minus the bytes
    // already looked at.
    const auto seen = static_cast<unsigned>(16 - (end - p));
    if (const unsigned m = Special16(end - 16) >> seen) return p + __builtin_ctz(m);
    return end;
  }
#endif
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if (!Plain8(v)) break;
    p += 8;
  }
  while (p < end && kPlain.plain[*p]) ++p;
  return p;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin;
  const auto* run = p;  // start of the plain bytes not yet copied
  out.push_back('"');
  auto flush = [&](const unsigned char* upto) {
    if (upto > run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
  };
  while (p < end) {
    p = SkipPlain(begin, p, end);
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      flush(p);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          // < > & and the other control bytes.
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      run = ++p;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Sequence(p, end, &cp);
    if (n == 0) {
      flush(p);
      out.append("\\ufffd");
      run = ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(p);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      p += n;
      run = p;
    } else {
      p += n;
    }
  }
  flush(end);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

void JsonWriter::NewLine() {
  if (indent_.empty()) return;
  out_.push_back('\n');
  for (size_t i = 0; i < has_members_.size(); ++i) out_.append(indent_);
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  NewLine();
}

void JsonWriter::Close(char c) {
  bool had = has_members_.back();
  has_members_.pop_back();
  if (had) NewLine();
  out_.push_back(c);
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_members_.push_back(false);
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_members_.push_back(false);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out_.append(buf, static_cast<size_t>(n));
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out_.append(b, static_cast<size_t>(e - b));
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

}  // namespace kelo::platform
