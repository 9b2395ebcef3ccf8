/*
 * Gives the publishers their shared groundwork: recording how an attempt ended, naming the agent,
 * deciding which failures merit a retry, and pacing messages. A failed and a succeeded attempt
 * write the same atomic counters, so the two functions together keep the start time of the current
 * run of failures. The pacer's whole state is the time of the last turn taken, which it reads and
 * writes without a lock, so one thread at a time may use it.
 */
#include "agent/uploader/publisher.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>

#include "agent/diagnostics/trace.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/log.h"
#include "rpc/status.h"

namespace kelo::uploader {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void NoteFailedAttempt(UploaderCounters& c, const grpc::Status& status, int64_t now) {
  c.LastAttemptUnixNano.store(now, std::memory_order_relaxed);
  c.LastAttemptOk.store(false, std::memory_order_relaxed);
  int64_t zero = 0;
  // Only the first failure of a run swaps its time in for the 0; later ones leave it, until a
  // success sets it back to 0.
  c.FailingSinceUnixNano.compare_exchange_strong(zero, now, std::memory_order_relaxed);
  c.PublishAttemptsFailed.fetch_add(1, std::memory_order_relaxed);
  const int n = static_cast<int>(status.error_code());
  // A code outside the table still counts in the total above, but in no per-code slot.
  if (n >= 0 && n < diagnostics::kGrpcCodes) c.FailuresByCode[n].fetch_add(1, std::memory_order_relaxed);
  platform::Log(platform::Priority::kError, "failed to publish using kelo-link client: " + rpc::StatusText(status));
}

void NoteSucceededAttempt(UploaderCounters& c, int64_t now) {
  c.LastAttemptUnixNano.store(now, std::memory_order_relaxed);
  c.LastAttemptOk.store(true, std::memory_order_relaxed);
  c.FailingSinceUnixNano.store(0, std::memory_order_relaxed);
}

std::string MachineId() {
  platform::FileContents id = platform::ReadRegularFile("/etc/machine-id", 256);
  if (id.ok()) {
    std::string text = std::move(id.data);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
  }
  char host[256] = {};
  // The last byte stays zero, so even a name cut to fit ends properly.
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return std::string();
}

std::string PublisherName(std::string_view machine_id, std::string_view journal_path,
                          const std::map<std::string, std::string>& matches) {
  while (journal_path.size() > 1 && journal_path.back() == '/') journal_path.remove_suffix(1);
  if (journal_path.empty() && matches.empty()) return std::string(machine_id);
  // Each part with its length first, so that no two settings read the same.
  std::string source;
  auto add = [&](std::string_view part) {
    uint64_t n = part.size();
    // The length goes in as eight bytes, lowest first, on any host: "ab" adds 2, seven zeros, then
    // the text.
    for (int i = 0; i < 8; ++i, n >>= 8) source.push_back(static_cast<char>(n & 0xFF));
    source.append(part);
  };
  add(journal_path);
  // The map iterates in key order, so the order in which matches were configured does not change
  // the name.
  for (const auto& [field, value] : matches) {
    add(field);
    add(value);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  (void)EVP_Digest(source.data(), source.size(), md, &len, EVP_sha256(), nullptr);
  std::string name(machine_id);
  name.push_back('~');
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[md[i] >> 4]);
    name.push_back(kHex[md[i] & 0xF]);
  }
  return name;
}

bool Transient(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNKNOWN:
      return true;
    default:
      return false;
  }
}

// ------------------------------------------------------------------ Pacer

Pacer::Pacer(std::chrono::nanoseconds spacing)
    : spacing_(spacing),
      // 1/100 s of turns, once there are more than 100 a second.
      credit_(spacing < std::chrono::milliseconds(10) ? std::chrono::milliseconds(10) : std::chrono::nanoseconds(0)) {}

bool Pacer::TryTurn() {
  const auto now = Clock::now();
  const auto turn = last_ + spacing_;
  if (now < turn) return false;
  // Unused turns older than the credit are gone: a quiet spell buys no burst.
  last_ = std::max(turn, now - credit_);
  // With 1 ms spacing and 10 ms credit, a long quiet spell leaves the last turn at 10 ms ago, so
  // ten more can follow at once.
  return true;
}

size_t Pacer::TurnsReady() const {
  // Without spacing there is no limit, and the division below would be by zero.
  if (spacing_.count() <= 0) return SIZE_MAX;
  const auto now = Clock::now();
  // As TryTurn counts: no turn before last_ + spacing_, and none older than
  // the credit.
  const auto from = std::max(last_, now - credit_ - spacing_);
  // Returning here also keeps a negative difference from becoming a huge count.
  if (now < from + spacing_) return 0;
  return static_cast<size_t>((now - from) / spacing_);
}

bool Pacer::WaitTurn(const std::stop_token& stop) {
  if (TryTurn()) return !stop.stop_requested();
  const auto turn = last_ + spacing_;
  if (!platform::SleepFor(turn - Clock::now(), stop)) return false;
  // Counting from the due time, not the wake-up, lets a late wake-up within the credit cost no
  // turns.
  last_ = std::max(turn, Clock::now() - credit_);
  return !stop.stop_requested();
}

}  // namespace kelo::uploader
