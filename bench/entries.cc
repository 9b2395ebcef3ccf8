/*
 * Draws made-up journal entries from one seeded random generator and prepares them for the
 * formatter. Next and Typical draw the message first, through Message or Words, and AddCommon then
 * puts the fields of a randomly picked service around it. These draws share rng_, so adding,
 * removing or reordering one changes what later entries a seed gives. n_ numbers the entries and
 * drives their timestamps. Build turns a finished entry into a view and works its number back out
 * of the first timestamp to make the cursor.
 */
#include "bench/entries.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kelo::bench {
namespace {

struct Service {
  const char* unit;
  const char* comm;
  const char* exe;
  const char* cmdline;
  const char* pid;
  const char* uid;
};

// The comm value "systemd-network" is one letter shorter than its executable's name because Linux
// keeps at most 15 characters of a command name.
constexpr Service kServices[] = {
    {"nginx.service", "nginx", "/usr/sbin/nginx", "nginx: worker process", "1187", "33"},
    {"postgresql@15-main.service", "postgres", "/usr/lib/postgresql/15/bin/postgres",
     "/usr/lib/postgresql/15/bin/postgres -D /var/lib/postgresql/15/main -c config_file=/etc/postgresql/15/main/postgresql.conf",
     "902", "107"},
    {"sshd.service", "sshd", "/usr/sbin/sshd", "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups", "611", "0"},
    {"cron.service", "cron", "/usr/sbin/cron", "/usr/sbin/cron -f", "587", "0"},
    {"api-gateway.service", "java", "/usr/lib/jvm/java-17-openjdk-amd64/bin/java",
     "/usr/bin/java -Xms512m -Xmx2g -jar /opt/gateway/gateway.jar --spring.profiles.active=prod", "2231", "998"},
    {"docker.service", "dockerd", "/usr/bin/dockerd",
     "/usr/bin/dockerd -H fd:// --containerd=/run/containerd/containerd.sock", "744", "0"},
    {"systemd-networkd.service", "systemd-network", "/lib/systemd/systemd-networkd", "/lib/systemd/systemd-networkd", "401", "100"},
    {"worker@3.service", "python3", "/usr/bin/python3.11", "/usr/bin/python3 -m worker --queue=default --concurrency=8", "3120", "1001"},
};

constexpr const char* kWords[] = {
    "request", "completed", "user", "session", "connection", "timeout", "upstream", "GET", "POST", "/api/v1/items",
    "status=200", "status=404", "latency_ms=12", "retrying", "database", "query", "took", "cache", "miss", "hit",
    "accepted", "publickey", "for", "from", "port", "ssh2", "worker", "started", "stopped", "job", "id", "queue",
    "failed", "error", "warning", "checkpoint", "starting", "complete", "wrote", "buffers", "bytes", "client",
    "closed", "reset", "by", "peer", "TLS", "handshake", "container", "exited", "with", "code", "0", "1", "the",
    "a", "of", "to", "in", "and", "is", "on", "at", "after", "ms", "seconds", "heartbeat", "lease", "renewed"};

// Text with characters JSON must escape (quotes, < > &, backslash).
constexpr const char* kMarkup[] = {
    R"({"level":"info","msg":"cache refreshed","items":42,"ok":true})",
    R"(<html><body>502 Bad Gateway</body></html>)",
    R"(query a=1&b=2&c=<none> path="C:\temp\x")",
    R"(user "alice" said: 'hello' & left)",
};

// Non-ASCII text, valid UTF-8.
constexpr const char* kUnicode[] = {
    "Benutzer Müller hat sich angemeldet", "café crème à l'été", "日本語のログメッセージ", "Привет, мир",
    "emoji \xF0\x9F\x9A\x80 launched", "line\xE2\x80\xA8separator",
};

// Control bytes as terminals and careless programs write them.
constexpr const char* kControl[] = {"\x1b[1;31mERROR\x1b[0m disk full", "bell\x07 and backspace\x08",
                                    "carriage\rreturn", "nul\x01soh\x02stx"};

// Bytes that are not valid UTF-8.
constexpr const char* kInvalid[] = {"latin1 caf\xE9", "broken \xC3\x28 pair", "stray \xFF\xFE bytes",
                                    "truncated \xE2\x82"};

}  // namespace

// The longest result is 145 characters, so the buffer holds it for any i. The multiplication wraps
// modulo 2^64, which spreads neighbouring numbers over the whole x field. FakeCursor(0) gives i=1,
// m=f4240 (1000000 in hex) and an x of sixteen zeros.
std::string FakeCursor(uint64_t i) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "s=3f1c0a6e2b7d4f5a9c8e1d2b3a4f5e6d;i=%" PRIx64
                ";b=0123456789abcdef0123456789abcdef;m=%" PRIx64 ";t=%" PRIx64 ";x=%016" PRIx64,
                i + 1, 1000000 + i * 997, 1700000000000000 + i * 1000, static_cast<uint64_t>(i * 0x9E3779B97F4A7C15ULL));
  return buf;
}

EntryGenerator::EntryGenerator(uint64_t seed) : rng_(seed) {}

// Returns exactly len bytes, cutting the last word if need be: for len 10, "request" and
// "completed" give "request co". The words are ASCII, so the cut cannot split a character. A len
// of 0 gives an empty string and draws nothing.
std::string EntryGenerator::Words(size_t len) {
  std::string s;
  while (s.size() < len) {
    if (!s.empty()) s.push_back(' ');
    s.append(kWords[rng_() % std::size(kWords)]);
  }
  s.resize(len);
  return s;
}

std::string EntryGenerator::Message() {
  std::uniform_real_distribution<double> u(0, 1);
  const double kind = u(rng_);
  // About 3 in 100 messages become a trace of 4096 to 16383 bytes. The final resize may end it in
  // the middle of a frame.
  if (kind < 0.03) {
    // A stack trace of 4-16 KB: many lines, tabs.
    const size_t target = 4096 + rng_() % (12 * 1024);
    std::string s = "Unhandled exception in request handler: java.lang.IllegalStateException: pool exhausted";
    while (s.size() < target) {
      s.append("\n\tat com.example.gateway.handler.");
      s.append(Words(20 + rng_() % 40));
      s.append("(Handler.java:" + std::to_string(rng_() % 900) + ")");
    }
    s.resize(target);
    return s;
  }
  // 20-400 bytes, more short ones than long ones.
  const size_t len = static_cast<size_t>(20 * std::pow(20.0, u(rng_)));
  // The exponent makes the length uniform on a logarithmic scale: a draw of 0 gives 20 bytes, 0.5
  // gives 89, and one close to 1 nearly 400.
  std::string s = Words(len);
  const double flavour = u(rng_);
  const char* extra = nullptr;
  // The limits are cumulative: 10% markup, 6% Unicode, 2% control bytes, 1% invalid UTF-8, and the
  // remaining 81% stay plain.
  if (flavour < 0.10) extra = kMarkup[rng_() % std::size(kMarkup)];
  else if (flavour < 0.16) extra = kUnicode[rng_() % std::size(kUnicode)];
  else if (flavour < 0.18) extra = kControl[rng_() % std::size(kControl)];
  else if (flavour < 0.19) extra = kInvalid[rng_() % std::size(kInvalid)];
  if (extra != nullptr) {
    // The remainder is taken before the halving, so the piece lands in the first half: a 100-byte
    // text gives positions 0 to 50. It lengthens the message beyond len.
    s.insert(rng_() % (s.size() + 1) / 2, std::string(extra) + " ");
  }
  return s;
}

// The order of the fields matters to callers: Build reads the two timestamps by position, and the
// text benchmark takes MESSAGE as the last field.
void EntryGenerator::AddCommon(BenchEntry& e, const std::string& message) {
  const Service& svc = kServices[rng_() % std::size(kServices)];
  const uint64_t i = n_++;
  e.emplace_back("__REALTIME_TIMESTAMP", std::to_string(1700000000000000ULL + i * 1000));
  e.emplace_back("__MONOTONIC_TIMESTAMP", std::to_string(1000000ULL + i * 1000));
  e.emplace_back("_BOOT_ID", "0123456789abcdef0123456789abcdef");
  const bool stdout_transport = rng_() % 3 != 0;
  e.emplace_back("_TRANSPORT", stdout_transport ? "stdout" : "journal");
  // The second draw happens only when the first misses, and it can give 6 as well, so priority 6
  // comes up in 82.5% of entries.
  e.emplace_back("PRIORITY", std::to_string(rng_() % 10 < 8 ? 6 : rng_() % 8));
  e.emplace_back("SYSLOG_FACILITY", "3");
  e.emplace_back("SYSLOG_IDENTIFIER", svc.comm);
  e.emplace_back("_PID", svc.pid);
  e.emplace_back("_UID", svc.uid);
  e.emplace_back("_GID", svc.uid);
  e.emplace_back("_COMM", svc.comm);
  e.emplace_back("_EXE", svc.exe);
  e.emplace_back("_CMDLINE", svc.cmdline);
  e.emplace_back("_CAP_EFFECTIVE", "0");
  e.emplace_back("_SYSTEMD_CGROUP", std::string("/system.slice/") + svc.unit);
  e.emplace_back("_SYSTEMD_UNIT", svc.unit);
  e.emplace_back("_SYSTEMD_SLICE", "system.slice");
  e.emplace_back("_SYSTEMD_INVOCATION_ID", "7d3c1b9a5e2f4c6d8a0b1c2d3e4f5a6b");
  if (stdout_transport) {
    e.emplace_back("_STREAM_ID", "a1b2c3d4e5f60718293a4b5c6d7e8f90");
  } else {
    e.emplace_back("CODE_FILE", "src/server/handler.c");
    e.emplace_back("CODE_LINE", std::to_string(100 + rng_() % 900));
    e.emplace_back("CODE_FUNC", "handle_request");
    e.emplace_back("_SOURCE_REALTIME_TIMESTAMP", std::to_string(1700000000000000ULL + i * 1000 - 37));
  }
  e.emplace_back("_MACHINE_ID", "5f0e9d8c7b6a59483726150f4e3d2c1b");
  e.emplace_back("_HOSTNAME", "bench-host-01");
  e.emplace_back("MESSAGE", message);
}

BenchEntry EntryGenerator::Next() {
  BenchEntry e;
  e.reserve(24);
  AddCommon(e, Message());
  return e;
}

BenchEntry EntryGenerator::Typical(size_t message_len) {
  BenchEntry e;
  e.reserve(24);
  AddCommon(e, Words(message_len));
  return e;
}

void EntryView::Build(const BenchEntry& e) {
  fields.clear();
  for (const auto& [name, value] : e) {
    // Two underscores mark the export-only timestamps. _BOOT_ID has just one and stays in the
    // view.
    if (name.starts_with("__")) continue;
    fields.push_back({name, value});
  }
  // Undoes the timestamp formula of AddCommon: 1700000000042000 / 1000 % 1000000 is 42. Numbers
  // from 1000000 on start again at 0. The entry must begin with its two numeric timestamps, since
  // std::stoull throws on other text.
  const uint64_t i = std::stoull(e.front().second) / 1000 % 1000000;
  cursor = FakeCursor(i);
  // Set only after the loop, because push_back may move the storage of fields while it grows.
  entry.Fields = fields;
  entry.Cursor = cursor;
  entry.RealtimeTimestamp = std::stoull(e[0].second);
  entry.MonotonicTimestamp = std::stoull(e[1].second);
}

}  // namespace kelo::bench
