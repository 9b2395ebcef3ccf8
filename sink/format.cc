/*
 * Renders parsed journal entries as short lines, JSON lines or export records, each appended to a
 * string the caller owns. The small helpers up front decide which bytes may be shown and how a
 * value is encoded, and the appenders build on them. The export path settles timestamps and boot
 * id before it writes its first byte, so a refused entry leaves the output as it was. No state is
 * kept between calls.
 */
#include "sink/format.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace kelo::sink {

namespace {

// journalctl leaves out a host, identifier or PID this long or longer.
constexpr size_t kPrintCharThreshold = 300;

// Printable as journalctl judges it: valid UTF-8 with no control character
// (C0 other than tab and, when allowed, line feed; DEL; C1).
bool Printable(std::string_view s, bool allow_newline) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint32_t cp;
    size_t n = 1;
    if (*p < 0x80) {
      cp = *p;
    } else {
      // A length of zero means the bytes at p form no valid sequence, which makes the whole string
      // unprintable.
      n = platform::Utf8Sequence(p, end, &cp);
      if (n == 0) return false;
    }
    if ((cp < 0x20 && cp != '\t' && !(allow_newline && cp == '\n')) || (cp >= 0x7F && cp <= 0x9F)) return false;
    p += n;
  }
  return true;
}

// A host, identifier or PID is shown only on one line: a line feed inside
// one would start a line that reads like another entry's.
bool ShallPrint(const std::string* s) {
  // Null stands for an absent field. An empty value passes, so an empty SYSLOG_IDENTIFIER is used
  // as it is and _COMM is not tried.
  return s != nullptr && s->size() < kPrintCharThreshold && Printable(*s, false);
}

// The whole string must be digits: "12x" stops at the x and fails, though usec already holds 12 by
// then, so a caller may read usec only after true. A value past 64 bits fails too.
bool ParseUsec(const std::string* s, uint64_t& usec) {
  if (s == nullptr || s->empty()) return false;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), usec);
  return ec == std::errc() && p == s->data() + s->size();
}

// The message as journalctl shows it: each tab as eight spaces, and colour
// sequences (ESC [ digits and ';' ... m) removed; an escape that begins
// nothing of the kind stays.
std::string StripTabAnsi(std::string_view s) {
  // Without a tab or an escape there is nothing to rewrite.
  if (s.find_first_of("\t\x1b") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\t') {
      out.append(8, ' ');
    } else if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // For ESC "[1;31m", j runs over "1;31" and stops at the m; i moves there and the loop goes
      // on after it. If no m follows the digits, only the ESC is copied here and the next rounds
      // copy the rest; that leftover ESC later makes AppendShort show the message as blob data.
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
      } else {
        out.push_back(s[i]);
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Shifting the bytes out one by one gives the same order on any processor: 3 becomes 03 and seven
// zero bytes.
void AppendLe64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 32 hex digits: a boot id systemd-journal-remote parses.
bool ValidBootId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The boot id in a cursor's "b=" part; empty when it has none.
std::string_view CursorBootId(std::string_view cursor) {
  // Walks the parts between semicolons: "s=ab;b=cd;m=1" gives "cd". The result is a view into the
  // cursor and lives no longer than it.
  for (size_t from = 0; from < cursor.size();) {
    size_t semi = cursor.find(';', from);
    if (semi == std::string_view::npos) semi = cursor.size();
    const std::string_view part = cursor.substr(from, semi - from);
    if (part.substr(0, 2) == "b=") return part.substr(2);
    from = semi + 1;
  }
  return {};
}

// The bytes are taken as unsigned because, with a signed char, each byte of a non-ASCII character
// would be negative and count as a control byte.
bool NeedsBinary(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// A line feed inside NAME=value would end the field early, hence the form with a length. MESSAGE
// holding "a", a line feed and "b" is written as MESSAGE, a line feed, the length 3 in eight
// bytes, those three bytes and a line feed.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (NeedsBinary(value)) {
    out.push_back('\n');
    AppendLe64(out, value.size());
    out.append(value);
  } else {
    out.push_back('=');
    out.append(value);
  }
  out.push_back('\n');
}

}  // namespace

// A text of exactly 80 bytes is shown whole; from 81 on it is cut and gets the dots.
std::string Shown(std::string_view text) {
  constexpr size_t kShownBytes = 80;
  return platform::Quote(text.substr(0, kShownBytes)) + (text.size() > kShownBytes ? "..." : "");
}

// The match is exact, so "JSON" or an empty name gives nullopt.
std::optional<Form> ParseForm(std::string_view name) {
  if (name == "short") return Form::kShort;
  if (name == "json") return Form::kJson;
  if (name == "export") return Form::kExport;
  return std::nullopt;
}

// The view points into the entry's own strings, so the entry must outlive it. A _MACHINE_ID that
// is present but empty still wins over _HOSTNAME.
std::string_view HostOf(const protocol::PayloadEntry& entry) {
  if (const std::string* id = entry.Field("_MACHINE_ID")) return *id;
  if (const std::string* host = entry.Field("_HOSTNAME")) return *host;
  return {};
}

// Takes the largest unit that fits. Above K the size is first divided by the next smaller unit, so
// that multiplying by ten cannot overflow: 1572864 is 1536 K, 15360 / 1024 is 15, and the last
// digit gives "1.5M". For K itself the size is below 2^20 and can be multiplied directly: 1536
// gives 15360 / 1024 = 15, so "1.5K".
std::string FormatBytes(uint64_t t) {
  static constexpr struct {
    const char* suffix;
    uint64_t factor;
  } kTable[] = {
      {"E", uint64_t{1} << 60}, {"P", uint64_t{1} << 50}, {"T", uint64_t{1} << 40},
      {"G", uint64_t{1} << 30}, {"M", uint64_t{1} << 20}, {"K", uint64_t{1} << 10},
  };
  constexpr size_t n = sizeof kTable / sizeof kTable[0];
  for (size_t i = 0; i < n; ++i) {
    if (t < kTable[i].factor) continue;
    // The decimal as systemd's format_bytes works it out.
    const uint64_t decimal = i != n - 1 ? (t / kTable[i + 1].factor * 10 / kTable[n - 1].factor) % 10
                                        : (t * 10 / kTable[i].factor) % 10;
    return std::to_string(t / kTable[i].factor) + "." + std::to_string(decimal) + kTable[i].suffix;
  }
  return std::to_string(t) + "B";
}

void AppendShort(const protocol::PayloadEntry& entry, std::string& out, bool utc) {
  const std::string* message = entry.Field("MESSAGE");
  if (message == nullptr) return;
  uint64_t usec = entry.realtime_usec;
  uint64_t source;
  // A source time of 0 counts as none, and source is read only once ParseUsec has set it.
  if (ParseUsec(entry.Field("_SOURCE_REALTIME_TIMESTAMP"), source) && source > 0) usec = source;
  const time_t secs = static_cast<time_t>(usec / 1000000);
  struct tm tm {};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %02d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  // The output may already hold earlier entries, so the width of this prefix is measured from
  // here.
  const size_t line_start = out.size();
  out.append(stamp);
  if (const std::string* host = entry.Field("_HOSTNAME"); ShallPrint(host)) {
    out.push_back(' ');
    out.append(*host);
  }
  const std::string* identifier = entry.Field("SYSLOG_IDENTIFIER");
  const std::string* comm = entry.Field("_COMM");
  out.push_back(' ');
  if (ShallPrint(identifier)) {
    out.append(*identifier);
  } else if (ShallPrint(comm)) {
    out.append(*comm);
  } else {
    out.append("unknown");
  }
  const std::string* pid = entry.Field("_PID");
  const std::string* syslog_pid = entry.Field("SYSLOG_PID");
  if (ShallPrint(pid)) {
    out.append("[").append(*pid).append("]");
  } else if (ShallPrint(syslog_pid)) {
    out.append("[").append(*syslog_pid).append("]");
  }
  out.append(": ");
  // Counts the bytes of the prefix: "Dec 15 06:22:28 web app[42]: " is 29, so later lines of the
  // message start after 29 spaces.
  const size_t indent = out.size() - line_start;
  const std::string shown = StripTabAnsi(*message);
  // Judged after stripping, so colour sequences alone do not turn a message into blob data. The
  // size shown is that of the stripped text, in which a tab counts as eight bytes.
  if (!Printable(shown, true)) {
    out.append("[").append(FormatBytes(shown.size())).append(" blob data]\n");
    return;
  }
  std::string_view rest = shown;
  // The loop below writes nothing for an empty message, which would leave the prefix without its
  // line feed.
  if (rest.empty()) {
    out.push_back('\n');
    return;
  }
  // "a", line feed, "b", line feed gives two lines: after "b" the rest is empty and the loop ends.
  // An empty line in the middle is kept and consists of the indent alone.
  for (bool first = true; !rest.empty(); first = false) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!first) out.append(indent, ' ');
    out.append(line);
    out.push_back('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
}

bool ValidFieldName(std::string_view name) {
  // Refusing a leading "__" also keeps an entry's own field from posing as __CURSOR or the
  // timestamps that AppendExport writes.
  if (name.empty() || name.size() > 64 || name.substr(0, 2) == "__") return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void AppendSenderField(const Sender& sender, std::string& out) {
  if (!sender.subject.empty()) AppendField(out, sender.field, sender.subject);
}

ExportOutcome AppendExport(const protocol::PayloadEntry& entry, std::string& out, const Sender* sender) {
  ExportOutcome outcome;
  const auto out_of_range = [](const char* which, uint64_t usec, uint64_t least) {
    return platform::Sprintf("its %s timestamp %llu is outside the journal's range (%llu to %llu)", which,
                             static_cast<unsigned long long>(usec), static_cast<unsigned long long>(least),
                             static_cast<unsigned long long>(kMaxJournalTimestamp));
  };
  if (entry.realtime_usec == 0 || entry.realtime_usec > kMaxJournalTimestamp) {
    outcome.unstorable = out_of_range("realtime", entry.realtime_usec, 1);
    return outcome;
  }
  if (entry.monotonic_usec > kMaxJournalTimestamp) {
    outcome.unstorable = out_of_range("monotonic", entry.monotonic_usec, 0);
    return outcome;
  }
  const std::string* own_boot = entry.Field("_BOOT_ID");
  std::string_view boot = own_boot != nullptr ? std::string_view(*own_boot) : std::string_view();
  // A missing _BOOT_ID is an empty view here and fails the test just as a malformed one does, so
  // both try the cursor next.
  if (!ValidBootId(boot)) {
    const std::string_view from_cursor = CursorBootId(entry.cursor);
    if (ValidBootId(from_cursor)) {
      // Set only when a malformed id was replaced; filling in a missing one is not reported.
      outcome.boot_id_from_cursor = own_boot != nullptr;
      boot = from_cursor;
    } else if (own_boot != nullptr) {
      outcome.unstorable =
          "its _BOOT_ID " + Shown(*own_boot) + " is not 32 hex digits, nor is the boot id in its cursor";
      return outcome;
    } else {
      // systemd-journal-remote would store it under the boot id of zeros,
      // where no boot of the host can be found.
      outcome.unstorable = "it has no boot id: no _BOOT_ID, and none in its cursor";
      return outcome;
    }
  }
  AppendField(out, "__CURSOR", entry.cursor);
  AppendField(out, "__REALTIME_TIMESTAMP", std::to_string(entry.realtime_usec));
  AppendField(out, "__MONOTONIC_TIMESTAMP", std::to_string(entry.monotonic_usec));
  AppendField(out, "_BOOT_ID", boot);
  // _BOOT_ID and the sender's field take room too.
  const size_t room = kMaxJournalFields - 1 - (sender != nullptr && !sender->subject.empty() ? 1 : 0);
  // The room is 1022 fields with a named sender and 1023 otherwise. The sender's field name is
  // withheld even when the subject is empty, so an entry cannot supply that field itself when the
  // broker named nobody.
  for (const auto* field : ExportedFields(entry, room, sender != nullptr ? sender->field : std::string_view(),
                                          &outcome.fields_skipped, &outcome.fields_over_limit)) {
    AppendField(out, field->first, field->second);
  }
  if (sender != nullptr) AppendSenderField(*sender, out);
  out.push_back('\n');
  return outcome;
}

// The pointers refer to elements of entry.fields, so the entry must stay alive and unchanged while
// they are used. Both counters are added to rather than set: the caller starts them at zero, and
// neither may be null.
std::vector<const std::pair<std::string, std::string>*> ExportedFields(const protocol::PayloadEntry& entry,
                                                                       size_t room, std::string_view left_out,
                                                                       size_t* refused, size_t* over) {
  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(entry.fields.size());
  for (const auto& field : entry.fields) {
    if (field.first == "_BOOT_ID") continue;  // written first, or not one
    if (!ValidFieldName(field.first) || (!left_out.empty() && field.first == left_out)) {
      ++*refused;
      continue;
    }
    fields.push_back(&field);
  }
  if (fields.size() <= room) return fields;
  // Too many for the journal: the fields journalctl shows go first, so the
  // journal keeps them, then the others as far as there is room.
  const auto rank = [](std::string_view name) {
    // The rank is the position in the table, and names not listed share the rank after its last
    // one.
    for (size_t i = 0; i < std::size(kShownFirstFields); ++i) {
      if (kShownFirstFields[i] == name) return i;
    }
    return std::size(kShownFirstFields);
  };
  // The sort must be stable: unlisted fields all compare equal and would otherwise lose their
  // payload order, as would repeated fields of one name.
  std::stable_sort(fields.begin(), fields.end(),
                   [&rank](const auto* a, const auto* b) { return rank(a->first) < rank(b->first); });
  *over += fields.size() - room;
  // With 1030 fields and room for 1022, the last eight in the sorted order are dropped and
  // counted.
  fields.resize(room);
  return fields;
}

namespace {

// Whether `payload` may go to the json form as it is: valid UTF-8, no line
// break, no DEL, no C1 control character.
bool CleanJsonLine(std::string_view payload) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const auto* end = p + payload.size();
  while (p < end) {
    if (*p < 0x80) {
      // JSON allows raw line breaks between tokens, and one of them would split the entry over two
      // output lines.
      if (*p == '\n' || *p == '\r' || *p == 0x7F) return false;
      ++p;
      continue;
    }
    uint32_t cp;
    const size_t n = platform::Utf8Sequence(p, end, &cp);
    // Valid sequences of several bytes start at U+0080, so this bound catches just the C1
    // controls.
    if (n == 0 || cp <= 0x9F) return false;
    p += n;
  }
  return true;
}

}  // namespace

void AppendJsonLine(const protocol::PayloadEntry& entry, std::string_view payload, std::string& out) {
  if (CleanJsonLine(payload)) {
    out.append(payload);
    out.push_back('\n');
    return;
  }
  std::string encoded;
  // Encoding afresh from the parsed entry drops any white space between tokens, line breaks
  // included.
  protocol::AppendPayload(entry, encoded);
  // The encoding is valid UTF-8, in which 0xC2 only ever leads a character
  // of U+0080 to U+00BF: the C1 controls are 0xC2 0x80 to 0xC2 0x9F.
  out.reserve(out.size() + encoded.size() + 1);
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    // At the last byte next is 0, which matches no control character.
    const auto next = i + 1 < encoded.size() ? static_cast<unsigned char>(encoded[i + 1]) : 0;
    if (c == 0x7F) {
      out.append("\\u007f");
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out.append(platform::Sprintf("\\u%04x", next));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('\n');
}

}  // namespace kelo::sink
