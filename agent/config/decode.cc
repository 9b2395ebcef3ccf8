#include "agent/config/loader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "agent/config/keys.h"
#include "platform/ascii.h"
#include "platform/duration.h"
#include "platform/log.h"

namespace kelo::config {
namespace {

using platform::Error;
using platform::Result;
using platform::Sprintf;

enum class NumberStatus { kOk, kSyntax, kRange };

// An integer text: optional sign, then decimal digits or 0x/0o/0b and digits
// of that base. On success, sets the sign and the magnitude.
NumberStatus ParseIntegerText(std::string_view s, bool& negative, uint64_t& magnitude) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return NumberStatus::kSyntax;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ptr != s.data() + s.size()) return NumberStatus::kSyntax;
  if (ec == std::errc::result_out_of_range) return NumberStatus::kRange;
  if (ec != std::errc()) return NumberStatus::kSyntax;
  return NumberStatus::kOk;
}

// A number written with a fraction or an exponent ("443.0", "1e3") that is a
// whole number of at most 64 bits.
NumberStatus ParseWholeFloat(std::string_view s, bool& negative, uint64_t& magnitude) {
  double d = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes no '+'
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(d)) {
    return NumberStatus::kSyntax;
  }
  if (d != std::trunc(d)) return NumberStatus::kSyntax;
  negative = d < 0;
  const double m = std::fabs(d);
  if (m >= 18446744073709551616.0) return NumberStatus::kRange;
  magnitude = static_cast<uint64_t>(m);
  return NumberStatus::kOk;
}

NumberStatus ParseNumber(std::string_view s, bool& negative, uint64_t& magnitude) {
  NumberStatus st = ParseIntegerText(s, negative, magnitude);
  if (st != NumberStatus::kSyntax) return st;
  return ParseWholeFloat(s, negative, magnitude);
}

NumberStatus ToInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  uint64_t magnitude = 0;
  NumberStatus st = ParseNumber(s, negative, magnitude);
  if (st != NumberStatus::kOk) return st;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return NumberStatus::kRange;
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return NumberStatus::kRange;
    out = static_cast<int64_t>(magnitude);
  }
  return NumberStatus::kOk;
}

// Decodes the keys of the table one by one, collecting every problem rather
// than stopping at the first.
class Decoder {
 public:
  explicit Decoder(Configuration& c) : c_(c) {}

  // Finds `key` in the tree and fills its field. An absent key, or one below
  // an absent or null record, leaves the field at zero.
  void Decode(const Setting& root, const Key& key) {
    const std::vector<std::string_view> parts = PathParts(key.path);
    // A record with no keys is itself the last of the records to look into.
    const size_t records = std::holds_alternative<EmptyRecordKey>(key.type) ? parts.size() : parts.size() - 1;
    const Setting* node = &root;
    std::string path;
    for (size_t i = 0; i < records; ++i) {
      if (i > 0) path.push_back('.');
      path.append(parts[i]);
      node = node->Find(parts[i]);
      if (node == nullptr || node->kind == Setting::Kind::kNull) return;
      if (node->kind != Setting::Kind::kMap) {
        // Said once, though every key of the record comes here.
        if (failed_records_.insert(path).second) Fail(path, *node, "expected a mapping, found %s");
        return;
      }
    }
    if (records == parts.size()) return;
    const Setting* value = node->Find(parts.back());
    if (value == nullptr) return;
    std::visit([&](const auto& type) { Value(key.path, *value, type); }, key.type);
  }

  std::vector<std::string> errors;

 private:
  void Value(std::string_view path, const Setting& s, const TextKey& key) { TextValue(path, s, key.field(c_)); }

  void Value(std::string_view path, const Setting& s, const BoolKey& key) {
    if (s.kind == Setting::Kind::kNull) return;
    if (s.kind != Setting::Kind::kScalar) return Fail(path, s, "expected a boolean, found %s");
    std::string t = platform::LowerAscii(s.text);
    bool& out = key.field(c_);
    if (t == "1" || t == "t" || t == "true" || t == "yes" || t == "y" || t == "on") {
      out = true;
    } else if (t == "0" || t == "f" || t == "false" || t == "no" || t == "n" || t == "off" || t.empty()) {
      out = false;
    } else if (int64_t n = 0; ToInt64(t, n) == NumberStatus::kOk) {
      out = n != 0;
    } else {
      CannotParse(path, s, "a boolean", "");
    }
  }

  void Value(std::string_view path, const Setting& s, const IntKey& key) {
    if (s.kind == Setting::Kind::kNull) return;
    if (s.kind != Setting::Kind::kScalar) return Fail(path, s, "expected an integer, found %s");
    switch (ToInt64(s.text, key.field(c_))) {
      case NumberStatus::kOk: return;
      case NumberStatus::kSyntax: return CannotParse(path, s, "a signed 64-bit integer", "");
      case NumberStatus::kRange: return CannotParse(path, s, "a signed 64-bit integer", "out of range");
    }
  }

  void Value(std::string_view path, const Setting& s, const UintKey& key) {
    if (s.kind == Setting::Kind::kNull) return;
    if (s.kind != Setting::Kind::kScalar) return Fail(path, s, "expected an unsigned integer, found %s");
    bool negative = false;
    uint64_t magnitude = 0;
    switch (ParseNumber(s.text, negative, magnitude)) {
      case NumberStatus::kOk:
        if (negative && magnitude != 0) return CannotParse(path, s, "an unsigned 64-bit integer", "negative");
        key.field(c_) = magnitude;
        return;
      case NumberStatus::kSyntax: return CannotParse(path, s, "an unsigned 64-bit integer", "");
      case NumberStatus::kRange: return CannotParse(path, s, "an unsigned 64-bit integer", "out of range");
    }
  }

  // Integer nanoseconds or a duration text ("90s", "-1h30m").
  void Value(std::string_view path, const Setting& s, const DurationKey& key) {
    if (s.kind == Setting::Kind::kNull) return;
    if (s.kind != Setting::Kind::kScalar) return Fail(path, s, "expected a duration, found %s");
    platform::Duration& out = key.field(c_);
    switch (ToInt64(s.text, out)) {
      case NumberStatus::kOk: return;
      case NumberStatus::kRange: return CannotParse(path, s, "a duration", "out of range");
      case NumberStatus::kSyntax: break;
    }
    Result<platform::Duration> d = platform::ParseDuration(s.text);
    if (!d.ok()) return CannotParse(path, s, "a duration", d.error().text());
    out = d.value();
  }

  // A mapping of texts; null leaves it absent, {} makes it present and empty.
  void Value(std::string_view path, const Setting& s, const TextMapKey& key) {
    if (s.kind == Setting::Kind::kNull) return;
    if (s.kind != Setting::Kind::kMap) return Fail(path, s, "expected a mapping, found %s");
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : s.members) TextValue(std::string(path) + "." + k, v, m[k]);
    key.field(c_) = std::move(m);
  }

  void Value(std::string_view, const Setting&, const EmptyRecordKey&) {}

  void TextValue(std::string_view path, const Setting& s, std::string& out) {
    switch (s.kind) {
      case Setting::Kind::kNull: out.clear(); return;
      case Setting::Kind::kScalar: out = s.text; return;
      default: return Fail(path, s, "expected a text, found %s");
    }
  }

  // `format` has one %s for the kind found.
  void Fail(std::string_view path, const Setting& s, const char* format) {
    std::string msg = std::string(path) + ": " + Sprintf(format, s.KindName());
    if (s.line > 0) msg += Sprintf(" at line %d", s.line);
    errors.push_back(std::move(msg));
  }

  void CannotParse(std::string_view path, const Setting& s, std::string_view as, std::string_view why) {
    std::string msg = std::string(path) + ": cannot parse " + platform::Quote(s.text) + " as ";
    msg.append(as);
    if (!why.empty()) msg.append(": ").append(why);
    errors.push_back(std::move(msg));
  }

  Configuration& c_;
  std::set<std::string> failed_records_;
};

}  // namespace

Result<Configuration> DecodeConfiguration(const Setting& root) {
  Configuration c;
  Decoder d(c);
  for (const Key& key : Keys()) d.Decode(root, key);
  if (!d.errors.empty()) {
    std::string text;
    for (const std::string& e : d.errors) {
      if (!text.empty()) text.append("; ");
      text.append(e);
    }
    return Error(std::move(text));
  }
  return c;
}

}  // namespace kelo::config
