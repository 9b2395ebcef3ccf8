/*
 * Queries the gRPC core library's channelz functions and turns their JSON answers into plain
 * structs, id lists or one combined document. An answer passes through Take, which copies and
 * frees it, and then through Parse into a protobuf Struct that the small lookup helpers read, or
 * through Raw when the library's own text is to be kept. Lists are read page by page, each query
 * starting past the highest id seen. Records are fetched one query at a time, so a channel or
 * socket may vanish between being listed and being read, and most readers skip it then.
 */
#include "service/channelz.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace kelo::service {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;
using platform::Error;

// The query functions need the library initialised; a reference taken once
// and never given back keeps it so for the rest of the process (it is the
// broker client's library too, which lives as long).
void EnsureGrpc() {
  // A function-local static is initialised exactly once even when several threads arrive together,
  // so grpc_init runs a single time here.
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
}

// The text of one answer of a channelz query function, which it frees;
// nullopt when there was none (an id that no longer exists).
std::optional<std::string> Take(char* json) {
  if (json == nullptr) return std::nullopt;
  std::string text(json);
  // The library allocated the text, so it has to go back through gpr_free, and only after the copy
  // above is made.
  gpr_free(json);
  return text;
}

platform::Result<Struct> Parse(const std::optional<std::string>& text, const char* what) {
  // A missing answer becomes an error here. Callers for which a vanished id is normal must test
  // the optional before parsing, as ServerSocketRecord does.
  if (!text) return Error(std::string("channelz: no answer for ") + what);
  Struct out;
  auto status = google::protobuf::util::JsonStringToMessage(*text, &out);
  if (!status.ok()) return Error(std::string("channelz: cannot parse the answer for ") + what);
  return out;
}

const Value* Field(const Struct& s, const std::string& name) {
  // The pointer returned here, and those from Object and List, point into `s`; they are valid only
  // while that Struct lives unchanged.
  auto it = s.fields().find(name);
  return it == s.fields().end() ? nullptr : &it->second;
}

const Struct* Object(const Struct& s, const std::string& name) {
  const Value* v = Field(s, name);
  return v != nullptr && v->has_struct_value() ? &v->struct_value() : nullptr;
}

const ListValue* List(const Struct& s, const std::string& name) {
  const Value* v = Field(s, name);
  return v != nullptr && v->has_list_value() ? &v->list_value() : nullptr;
}

std::string Text(const Struct& s, const std::string& name) {
  // A missing member and one of another kind both read as the empty string, so callers need no
  // separate check.
  const Value* v = Field(s, name);
  return v != nullptr && v->kind_case() == Value::kStringValue ? v->string_value() : std::string();
}

// 64-bit figures come as JSON strings (the proto3 JSON form); accept numbers too.
int64_t Number(const Struct& s, const std::string& name) {
  const Value* v = Field(s, name);
  // Proto3 JSON normally omits fields that are zero, so an absent counter is read as 0 and not as
  // an error.
  if (v == nullptr) return 0;
  if (v->kind_case() == Value::kNumberValue) return static_cast<int64_t>(v->number_value());
  // Parsing the string keeps all 64 bits, where a JSON number passes through a double and is exact
  // only up to 2^53. Text that does not start with a number gives 0.
  if (v->kind_case() == Value::kStringValue) return std::strtoll(v->string_value().c_str(), nullptr, 10);
  return 0;
}

int64_t UnixNano(const std::string& rfc3339) {
  google::protobuf::Timestamp ts;
  // 0 stands for no time, whether the text is empty or malformed. "1970-01-01T00:00:01.5Z" gives 1
  // * 1000000000 + 500000000 = 1500000000.
  if (rfc3339.empty() || !google::protobuf::util::TimeUtil::FromString(rfc3339, &ts)) return 0;
  return ts.seconds() * 1000000000 + ts.nanos();
}

// The ids listed under `list_name` in `s`, each an object with `id_name`.
std::vector<int64_t> Refs(const Struct& s, const std::string& list_name, const std::string& id_name) {
  std::vector<int64_t> ids;
  if (const ListValue* refs = List(s, list_name)) {
    for (const Value& r : refs->values()) {
      if (r.has_struct_value()) ids.push_back(Number(r.struct_value(), id_name));
    }
  }
  return ids;
}

// Whether a paged answer is the last page: the library writes "end":true
// there and leaves the member out before.
bool Ended(const Struct& page) {
  const Value* end = Field(page, "end");
  return end != nullptr && end->kind_case() == Value::kBoolValue && end->bool_value();
}

// Every top-level channel's record, following the query's pages.
platform::Result<std::vector<Struct>> AllTopChannels() {
  EnsureGrpc();
  std::vector<Struct> out;
  intptr_t start = 0;
  for (;;) {
    auto page = Parse(Take(grpc_channelz_get_top_channels(start)), "the top channels");
    if (!page.ok()) return page.error();
    int64_t last = start;
    if (const ListValue* channels = List(page.value(), "channel")) {
      for (const Value& c : channels->values()) {
        if (!c.has_struct_value()) continue;
        out.push_back(c.struct_value());
        // The record is kept even without a ref; the ref only serves to move the paging position
        // forward.
        if (const Struct* ref = Object(c.struct_value(), "ref")) {
          last = std::max(last, Number(*ref, "channelId"));
        }
      }
    }
    if (Ended(page.value()) || last < start) break;
    // Ids are the page cursor: if the highest id on this page was 7, the next query starts at 8.
    start = static_cast<intptr_t>(last + 1);
  }
  return out;
}

// The record returned under "subchannel" or "socket" by the query of one id.
platform::Result<Struct> One(char* json, const char* what, const std::string& key) {
  // Takes over `json`, which Take frees, and returns a copy of the inner record, since `answer`
  // dies with this call.
  auto answer = Parse(Take(json), what);
  if (!answer.ok()) return answer.error();
  const Struct* inner = Object(answer.value(), key);
  if (inner == nullptr) return Error(std::string("channelz: no record in the answer for ") + what);
  return *inner;
}

// The one record inside an answer of a single-id query ({"channel":{...}}),
// as the library wrote it; nullopt when there is none.
std::optional<std::string> Raw(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  const std::string& text = *answer;
  // Searching from position 1 passes over the wrapper's own opening brace. In
  // {"channel":{"ref":{}}} the record opens at 11 and the wrapper closes at 21, so the 10
  // characters {"ref":{}} are taken. This relies on the wrapper having a single member.
  const size_t open = text.find('{', 1);
  const size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
  std::string inner = text.substr(open, close - open);  // the record, without the wrapper's closing brace
  while (!inner.empty() && inner.back() != '}') inner.pop_back();
  // The loop above trims any layout between the two closing braces, so a non-empty result ends in
  // '}', which WithMember depends on.
  if (inner.empty()) return std::nullopt;
  return inner;
}

// `object` (a JSON object's text) with one more member at its end.
std::string WithMember(const std::string& object, const std::string& name, const std::string& value) {
  // Drops the last character, which must be the closing brace, and puts it back after the new
  // member: {"a":1} with "sockets" and [] becomes {"a":1,"sockets":[]}. Neither name nor value is
  // escaped, so the value must already be JSON text.
  std::string out = object.substr(0, object.size() - 1);
  if (out.find_last_not_of(" \n\t") != 0) out += ',';  // not an empty object
  out += "\"" + name + "\":" + value + "}";
  return out;
}

// Re-indents compact JSON text, one member or element a line, keeping the
// order of everything.
std::string IndentJson(std::string_view in) {
  std::string out;
  // Brackets in the input must balance: a negative depth would turn into a huge size in newline.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Inside a string everything is copied as it stands, so braces, commas and spaces in a target
    // or description do not affect the layout.
    if (in_string) {
      out += c;
      // The character after a backslash is passed over unexamined, so an escaped quote does not
      // end the string and the second of two backslashes does not escape what follows.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];  // an empty object or list stays on its line
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The depth falls before the line break, so the closing bracket lines up with the line
        // that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      // Layout already in the input is dropped, as this function supplies its own.
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

void AddTrace(const Struct& record, const std::string& source, std::vector<ChannelTraceEvent>& out) {
  // Events sit under data.trace.events; if any step of that path is missing, nothing is appended
  // to `out`.
  const Struct* data = Object(record, "data");
  const Struct* trace = data != nullptr ? Object(*data, "trace") : nullptr;
  const ListValue* events = trace != nullptr ? List(*trace, "events") : nullptr;
  if (events == nullptr) return;
  for (const Value& e : events->values()) {
    if (!e.has_struct_value()) continue;
    ChannelTraceEvent ev;
    ev.UnixNano = UnixNano(Text(e.struct_value(), "timestamp"));
    ev.Source = source;
    ev.Severity = Text(e.struct_value(), "severity");
    ev.Text = Text(e.struct_value(), "description");
    out.push_back(std::move(ev));
  }
}

}  // namespace

platform::Result<std::vector<ChannelSummary>> TopChannels() {
  auto channels = AllTopChannels();
  if (!channels.ok()) return channels.error();
  std::vector<ChannelSummary> out;
  for (const Struct& c : channels.value()) {
    ChannelSummary s;
    // Everything comes from the listed record itself, so no second query is made and a channel
    // closed meanwhile still appears.
    if (const Struct* ref = Object(c, "ref")) s.Id = Number(*ref, "channelId");
    if (const Struct* data = Object(c, "data")) {
      s.Target = Text(*data, "target");
      if (const Struct* state = Object(*data, "state")) s.State = Text(*state, "state");
      s.CallsStarted = static_cast<uint64_t>(Number(*data, "callsStarted"));
      s.CallsSucceeded = static_cast<uint64_t>(Number(*data, "callsSucceeded"));
      s.CallsFailed = static_cast<uint64_t>(Number(*data, "callsFailed"));
      s.LastCallStartedUnixNano = UnixNano(Text(*data, "lastCallStartedTimestamp"));
    }
    if (s.State.empty()) s.State = "UNKNOWN";
    out.push_back(std::move(s));
  }
  return out;
}

platform::Result<std::string> ChannelzJson() {
  auto channels = AllTopChannels();
  if (!channels.ok()) return channels.error();
  // The library's own texts are spliced together rather than re-encoded, so
  // that every record keeps the library's member order (ref, data, ...).
  std::string doc = "{\"channels\":[";
  bool first_channel = true;
  for (const Struct& c : channels.value()) {
    int64_t id = 0;
    if (const Struct* ref = Object(c, "ref")) id = Number(*ref, "channelId");
    auto channel = Raw(Take(grpc_channelz_get_channel(static_cast<intptr_t>(id))));
    if (!channel) continue;  // gone since the list was read
    std::string subs;
    for (int64_t sid : Refs(c, "subchannelRef", "subchannelId")) {
      // The one answer is used twice: its raw text goes into the document, and its parsed form
      // supplies the socket ids. Asking again could give a different record or none.
      const auto answer = Take(grpc_channelz_get_subchannel(static_cast<intptr_t>(sid)));
      auto sub_text = Raw(answer);
      auto sub = Parse(answer, "a subchannel");
      if (!sub_text || !sub.ok()) continue;
      std::string sockets;
      if (const Struct* record = Object(sub.value(), "subchannel")) {
        for (int64_t sock : Refs(*record, "socketRef", "socketId")) {
          if (auto socket = Raw(Take(grpc_channelz_get_socket(static_cast<intptr_t>(sock))))) {
            // The comma is added only in front of a further record, so a socket that has gone
            // leaves no stray comma behind.
            if (!sockets.empty()) sockets += ',';
            sockets += *socket;
          }
        }
      }
      if (!subs.empty()) subs += ',';
      subs += WithMember(*sub_text, "sockets", "[" + sockets + "]");
    }
    if (!first_channel) doc += ',';
    // Cleared only after the skip above, so a vanished first channel does not make the next one
    // start with a comma.
    first_channel = false;
    doc += WithMember(*channel, "subchannels", "[" + subs + "]");
  }
  doc += "]}";
  return IndentJson(doc);
}

namespace {

// The ids of every gRPC server of this process.
platform::Result<std::vector<int64_t>> ServerIds() {
  EnsureGrpc();
  std::vector<int64_t> ids;
  for (intptr_t start = 0;;) {
    auto servers = Parse(Take(grpc_channelz_get_servers(start)), "the servers");
    if (!servers.ok()) return servers.error();
    // Starts below any valid start, so a page that lists no server ends the loop. A page whose
    // highest id is 3 sets the next start to 4.
    int64_t last = -1;
    if (const ListValue* list = List(servers.value(), "server")) {
      for (const Value& server : list->values()) {
        const Struct* ref = server.has_struct_value() ? Object(server.struct_value(), "ref") : nullptr;
        if (ref == nullptr) continue;
        ids.push_back(Number(*ref, "serverId"));
        last = std::max(last, ids.back());
      }
    }
    if (last < start || Ended(servers.value())) break;
    start = static_cast<intptr_t>(last + 1);
  }
  return ids;
}

// Standard base64 (with padding) decoded, as the JSON form writes bytes;
// nullopt when `in` is not that.
std::optional<std::string> Base64(const std::string& in) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (char c : in) {
    // Stays -1 for a character outside the alphabet, which the check below rejects, as it does any
    // data after padding.
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (v < 0 || padding > 0) return std::nullopt;
    // Each character adds six bits, and four of them make 24 bits, or three bytes; the casts keep
    // the low eight bits of each shift. "fwAA" holds 31, 48, 0, 0, which is 0x7F0000 and so the
    // bytes 127, 0, 0.
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character carries six bits, too few for a byte. Two carry 12 bits and give
  // one byte, three carry 18 and give two. After "fwAA", the rest "AQ==" leaves 0 and 16, and 16
  // >> 4 is 1, completing 127.0.0.1.
  if (count == 1 || padding > 2) return std::nullopt;
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

// An address of a socket record ({"tcpip_address":{"ip_address":BASE64,
// "port":N}}) into `ip` and `port`.
void Address(const Struct* address, std::string& ip, int& port) {
  const Struct* tcp = address != nullptr ? Object(*address, "tcpip_address") : nullptr;
  // Leaves `ip` and `port` as the caller set them, so a ServerSocket keeps its empty address and
  // port 0.
  if (tcp == nullptr) return;
  if (auto bytes = Base64(Text(*tcp, "ip_address"))) ip = std::move(*bytes);
  port = static_cast<int>(Number(*tcp, "port"));
}

}  // namespace

platform::Result<std::vector<int64_t>> ServerSocketIds(int64_t from, size_t max) {
  auto servers = ServerIds();
  if (!servers.ok()) return servers.error();
  std::vector<int64_t> out;
  // Every server is asked for up to `max` ids, because the lowest ones may belong to any of them.
  // With max 2, servers holding 5, 9 and 3, 7 must yield 3, 5, which stopping after the first
  // server would miss.
  for (int64_t server : servers.value()) {
    // Each server's sockets from `from` up, by pages, until `max` are had.
    size_t had = 0;
    for (int64_t start = from;;) {
      // The final 0 leaves the page size to the library, so `had` may overshoot `max`; the cut
      // comes after the merge.
      auto page = Parse(Take(grpc_channelz_get_server_sockets(static_cast<intptr_t>(server),
                                                               static_cast<intptr_t>(start), 0)),
                        "a server's sockets");
      if (!page.ok()) return page.error();
      const std::vector<int64_t> ids = Refs(page.value(), "socketRef", "socketId");
      out.insert(out.end(), ids.begin(), ids.end());
      had += ids.size();
      if (ids.empty() || Ended(page.value()) || had >= max) break;
      start = *std::max_element(ids.begin(), ids.end()) + 1;
    }
  }
  // Sorting has to come before both unique, which drops only adjacent duplicates, and the cut,
  // which must keep the lowest ids so that a caller can go on from the last one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > max) out.resize(max);
  return out;
}

platform::Result<std::optional<ServerSocket>> ServerSocketRecord(int64_t id) {
  EnsureGrpc();
  const std::optional<std::string> answer = Take(grpc_channelz_get_socket(static_cast<intptr_t>(id)));
  // No answer means the connection has closed, which is a successful nullopt; Parse would have
  // reported it as an error.
  if (!answer) return std::optional<ServerSocket>();
  auto parsed = Parse(answer, "a socket");
  if (!parsed.ok()) return parsed.error();
  const Struct* socket = Object(parsed.value(), "socket");
  if (socket == nullptr) return std::optional<ServerSocket>();
  ServerSocket s;
  s.Id = id;
  Address(Object(*socket, "remote"), s.RemoteIp, s.RemotePort);
  Address(Object(*socket, "local"), s.LocalIp, s.LocalPort);
  if (const Struct* data = Object(*socket, "data")) {
    s.StreamsStarted = static_cast<uint64_t>(Number(*data, "streamsStarted"));
  }
  return std::optional<ServerSocket>(std::move(s));
}

platform::Result<uint64_t> ServerSocketCount() {
  // Counts by listing every id, with a limit that never cuts the list, so the cost grows with the
  // number of open connections.
  auto ids = ServerSocketIds(0, std::numeric_limits<size_t>::max());
  if (!ids.ok()) return ids.error();
  return static_cast<uint64_t>(ids.value().size());
}

platform::Result<std::vector<ChannelTraceEvent>> ChannelTraceEvents() {
  auto channels = AllTopChannels();
  if (!channels.ok()) return channels.error();
  std::vector<ChannelTraceEvent> out;
  for (const Struct& c : channels.value()) {
    int64_t id = 0;
    if (const Struct* ref = Object(c, "ref")) id = Number(*ref, "channelId");
    AddTrace(c, "grpc channel " + std::to_string(id), out);
    for (int64_t sid : Refs(c, "subchannelRef", "subchannelId")) {
      auto sub = One(grpc_channelz_get_subchannel(static_cast<intptr_t>(sid)), "a subchannel", "subchannel");
      // A subchannel that cannot be read is left out, and the events of the others are still
      // returned.
      if (sub.ok()) AddTrace(sub.value(), "grpc subchannel " + std::to_string(sid), out);
    }
  }
  // Stable, so events with equal times stay in the order they were gathered, a channel's own
  // before its subchannels'. Events without a readable time carry 0 and come first.
  std::stable_sort(out.begin(), out.end(), [](const ChannelTraceEvent& a, const ChannelTraceEvent& b) {
    return a.UnixNano < b.UnixNano;
  });
  return out;
}

}  // namespace kelo::service
