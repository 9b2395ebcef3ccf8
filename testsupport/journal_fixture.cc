/*
 * Turns lists of fields or plain lines into input for the real systemd programs, which Run starts
 * with that text as stdin. WriteJournal builds a separate journal file whose fields the test
 * controls, while WriteLocalJournal goes through the machine's journald, so EnsureLocalJournald
 * has to succeed first. That journald stores entries with a delay; a test therefore writes under a
 * tag from UniqueJournalTag and polls with WaitForLocalJournal before it relies on them. A
 * default-constructed platform::Error means success.
 */
#include "testsupport/journal_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "testsupport/process.h"

namespace kelo::testsupport {

namespace {

constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";
constexpr char kJournald[] = "/lib/systemd/systemd-journald";
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// Looks at the bytes as unsigned char: as signed ones, UTF-8 bytes from 0x80 up would be negative,
// fall below 0x20 and force the binary form. A tab keeps the text form, an escape byte (0x1B) does
// not.
bool NeedsBinaryForm(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

bool HasField(const JournalFixtureEntry& entry, std::string_view name) {
  for (const auto& [n, v] : entry) {
    if (n == name) return true;
  }
  return false;
}

// The NAME=value form ends at the first line feed, so a value holding one would be cut there and
// its rest read as another field.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (!NeedsBinaryForm(value)) {
    out.append("=").append(value).append("\n");
    return;
  }
  // NAME, line feed, the value's length as little-endian 64-bit, the value,
  // line feed.
  out.push_back('\n');
  uint64_t n = value.size();
  // Shifting puts the low byte first whatever the host's byte order: a length of 300 (0x12C) gives
  // 0x2C, 0x01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(value).append("\n");
}

// Whether a journald listens on the socket (a socket file left behind by a
// journald that has gone does not count).
bool JournaldListening() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kJournalSocket, sizeof addr.sun_path - 1);
  // Connecting a datagram socket sends nothing, yet it is refused when no process has the path
  // bound, which is what exposes a leftover file.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// In the resulting text, status -1 stands for Run's time-out and 127 usually for a program that
// could not be executed.
std::string RunError(const std::string& what, const RunResult& r) {
  return what + " exited " + std::to_string(r.status) + ": " + r.err;
}

}  // namespace

std::string JournalExportText(const std::vector<JournalFixtureEntry>& entries) {
  const uint64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // Static, so that entries appended by a later call continue the increasing sequence under the
  // same boot id instead of starting over.
  static std::atomic<uint64_t> monotonic{1000000};
  std::string out;
  uint64_t i = 0;
  for (const JournalFixtureEntry& entry : entries) {
    if (!HasField(entry, "__REALTIME_TIMESTAMP")) {
      // The offset counts entries that bring their own timestamp too: the third entry gets now_us
      // + 2 even if the first two had theirs set.
      AppendField(out, "__REALTIME_TIMESTAMP", std::to_string(now_us + i));
    }
    if (!HasField(entry, "__MONOTONIC_TIMESTAMP")) {
      AppendField(out, "__MONOTONIC_TIMESTAMP", std::to_string(monotonic.fetch_add(1)));
    }
    if (!HasField(entry, "_BOOT_ID")) AppendField(out, "_BOOT_ID", kFixtureBootId);
    for (const auto& [name, value] : entry) AppendField(out, name, value);
    // The empty line ends the entry; without it the next entry's fields would join this one.
    out.push_back('\n');
    ++i;
  }
  return out;
}

platform::Error WriteJournal(const std::string& dir, const std::vector<JournalFixtureEntry>& entries,
                             const std::string& file) {
  Subprocess::Options options;
  options.stdin_text = JournalExportText(entries);
  RunResult r = Run({kJournalRemote, "-o", dir + "/" + file, "-"}, options);
  if (r.status != 0) return platform::Error(RunError("systemd-journal-remote", r));
  return platform::Error();
}

platform::Error EnsureLocalJournald() {
  if (JournaldListening()) return platform::Error();
  if (::geteuid() != 0) return platform::Error("no journald is running and starting one needs root");
  // Each level is made by itself because mkdir creates no parents, and EEXIST is fine since
  // another process may have made the folder already.
  if (::mkdir("/run/systemd", 0755) != 0 && errno != EEXIST) {
    return platform::Error("mkdir /run/systemd: " + platform::ErrnoText(errno));
  }
  if (::mkdir("/run/systemd/journal", 0755) != 0 && errno != EEXIST) {
    return platform::Error("mkdir /run/systemd/journal: " + platform::ErrnoText(errno));
  }
  // The shell puts journald in a session of its own and exits at once, so
  // journald outlives this test process and is nobody's zombie.
  RunResult r = Run({"/bin/sh", "-c", std::string("setsid ") + kJournald + " </dev/null >/dev/null 2>&1 &"});
  // This is only the shell's status, as journald runs in its background: a journald that fails to
  // start shows up as the time-out below.
  if (r.status != 0) return platform::Error(RunError("starting systemd-journald", r));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!JournaldListening()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return platform::Error(std::string("systemd-journald did not create ") + kJournalSocket);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return platform::Error();
}

std::string UniqueJournalTag(std::string_view prefix) {
  static std::atomic<int> count{0};
  // The clock tells this run from an earlier process that had the same pid.
  const long long now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The precision passes the prefix's length, since a string_view need not end in a null byte. The
  // count separates calls made within the same microsecond.
  return platform::Sprintf("%.*s-%d-%lld-%d", static_cast<int>(prefix.size()), prefix.data(),
                           static_cast<int>(::getpid()), now_us, count.fetch_add(1));
}

// systemd-cat makes an entry of each line it reads, so an element with a line feed inside becomes
// several entries.
platform::Error WriteLocalJournal(const std::string& tag, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\n");
  Subprocess::Options options;
  options.stdin_text = text;
  RunResult r = Run({"/usr/bin/systemd-cat", "-t", tag}, options);
  if (r.status != 0) return platform::Error(RunError("systemd-cat", r));
  return platform::Error();
}

bool WaitForLocalJournal(const std::string& tag, const std::string& text, size_t n,
                         std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        const RunResult r = Run({"/bin/journalctl", "--no-pager", "-q", "-o", "cat", "-t", tag}, {}, timeout);
        size_t found = 0;
        std::istringstream lines(r.out);
        // Counts output lines, not occurrences: a line holding the text twice adds one, and a
        // message of several lines can add more than one.
        for (std::string line; std::getline(lines, line);) found += line.find(text) != std::string::npos;
        return found >= n;
      },
      timeout);
}

std::string PayloadString(const std::string& payload, const std::string& name) {
  // The key includes the colon and the opening quote, so only compact JSON with a string value
  // matches: in {"A":"up","N":6}, A gives up and N gives an empty string.
  const std::string key = "\"" + name + "\":\"";
  size_t pos = payload.find(key);
  if (pos == std::string::npos) return "";
  pos += key.size();
  return payload.substr(pos, payload.find('"', pos) - pos);
}

}  // namespace kelo::testsupport
