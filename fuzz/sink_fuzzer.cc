// Fuzzes kelo-sink's receiving path: arbitrary messages through the joiner,
// the payload parser and the three output forms must never crash, and an
// entry in the agent's own form, cut into pieces as the agent cuts it, must
// come out of the joiner whole and unchanged, whatever came before it.
//
// Input: the first byte picks the piece size (16 to 79 bytes, so that pieces
// are short enough to be exercised), the rest is split at line feeds into
// messages; a message longer than a piece is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/payload.h"
#include "sink/format.h"
#include "sink/joiner.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sink fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 16 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  kelo::sink::Joiner joiner(8 * piece, piece);
  std::string out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view message = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    // An entry in the agent's form (what AppendPayload writes back) is
    // joined back exactly, as long as it fits the limit.
    auto parsed = kelo::protocol::ParsePayload(message);
    std::string canonical;
    if (parsed.ok()) kelo::protocol::AppendPayload(parsed.value(), canonical);
    const bool agent_form = parsed.ok() && canonical == message && message.size() <= 8 * piece;

    for (size_t at = 0; at < message.size() || at == 0; at += piece) {
      kelo::sink::Joiner::Outcome got = joiner.Add(std::string(message.substr(at, piece)));
      const bool last = at + piece >= message.size();
      if (agent_form) Check(got.whole.has_value() == last, "an agent entry was not joined at its last piece");
      if (!got.whole) continue;
      if (agent_form) Check(*got.whole == message, "an agent entry was joined wrong");
      auto entry = kelo::protocol::ParsePayload(*got.whole);
      if (!entry.ok()) continue;
      // What the json form would write again parses to the same entry.
      std::string again;
      kelo::protocol::AppendPayload(entry.value(), again);
      auto reparsed = kelo::protocol::ParsePayload(again);
      Check(reparsed.ok(), "the payload written again does not parse");
      Check(reparsed.value().fields == entry.value().fields && reparsed.value().cursor == entry.value().cursor,
            "the payload written again is another entry");
      out.clear();
      kelo::sink::AppendShort(entry.value(), out, /*utc=*/true);
      // An entry the journal cannot store leaves the export form untouched
      // (the short form before it may quote anything, "__CURSOR" included).
      const size_t short_size = out.size();
      const kelo::sink::ExportOutcome exported = kelo::sink::AppendExport(entry.value(), out);
      Check(exported.unstorable.empty() || out.size() == short_size, "an entry the journal cannot store was written");
      Check(!exported.unstorable.empty() || out.compare(short_size, 8, "__CURSOR") == 0,
            "a stored entry does not start with its cursor");
      // The json form is one line of valid UTF-8 with no C1 control.
      out.clear();
      kelo::sink::AppendJsonLine(entry.value(), *got.whole, out);
      Check(!out.empty() && out.back() == '\n' && out.find_first_of("\r\n") == out.size() - 1,
            "the json form is not one line");
      for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        Check(c != 0x7F && !(c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0),
              "the json form holds a control character");
      }
      if (message.empty()) break;
    }
  }
  (void)joiner.Finish();
  return 0;
}
