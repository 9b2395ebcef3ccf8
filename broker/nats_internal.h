// What the NATS gateway's files share: its tuning constants, the NATS
// client's error texts, and the gateway's private records (an open Subscribe
// stream, one connection to NATS). For broker/nats_*.cc only.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "broker/nats_gateway.h"
#include "platform/log.h"

namespace kelo::broker {

// Messages and bytes one pull asks for, and how long it waits for them. The
// wait bounds how late a stream notices an Unsubscribe, a stop or a
// cancelled call.
inline constexpr int kBatch = 256;
inline constexpr int64_t kBatchBytes = 8 << 20;
inline constexpr std::chrono::milliseconds kFetchWait{500};
// Empty pulls in a row (each waits kFetchWait) after which a stream asks
// JetStream whether its consumer is starved (Consumer::Starved).
inline constexpr int kStarvedAfterEmptyPulls = 10;
// How long JetStream waits for the acknowledgement of a delivered message
// before it sends it again. The gateway never relies on that: a stream that
// sees a gap or a second delivery starts its consumer afresh after the last
// message it handed on.
inline constexpr std::chrono::seconds kAckWait{30};
// The pause between attempts while NATS or the consumer cannot be reached.
inline constexpr std::chrono::milliseconds kRetryPause{200};
// Asynchronous publishes in flight towards JetStream at most, over all
// callers; a publish beyond them waits up to the timeout for room.
inline constexpr int64_t kMaxPendingPublishes = 65536;
// How long a publish stream's acknowledgement waits for further answers from
// JetStream while more are due.
inline constexpr std::chrono::milliseconds kAckGather{1};
// A consumer of a plain (not durable) subscription that nobody pulls from
// for this long is removed by JetStream: the remains of a gateway that died.
inline constexpr std::chrono::seconds kIdleConsumer{30};
// How often the connecting thread looks whether the connection was closed
// for good. It looks rather than being told: the NATS client reports a
// closed connection on a thread of its own, possibly after the gateway is
// gone, so it is handed no pointer to the gateway.
inline constexpr std::chrono::milliseconds kLinkCheck{250};

inline int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

inline bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The NATS client's account of a failed call.
inline std::string NatsText(natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(s);
  // The client's detail, when it adds to the status: "(file.c:123): what".
  const char* last = nats_GetLastError(nullptr);
  std::string detail = last != nullptr ? last : "";
  if (size_t at = detail.find("): "); at != std::string::npos) detail.erase(0, at + 3);
  if (!detail.empty() && detail != text) text.append(": ").append(detail);
  if (jerr != 0) text.append(" (JetStream error ").append(std::to_string(jerr)).append(")");
  return text;
}

// The URL the connection `nc` uses, its password hidden.
inline std::string ConnectedUrl(natsConnection* nc) {
  char url[1024] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  return RedactedUrl(url);
}

inline std::string RandomName() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  return platform::Sprintf("sub_%016llx", static_cast<unsigned long long>(dist(rd)));
}

// One open Subscribe stream: ended by Unsubscribe.
struct NatsGateway::Stream {
  std::atomic<bool> ended{false};
};

// One connection to NATS with what hangs on it. Shared by the calls using
// it; the last to let go closes it.
struct NatsGateway::Link {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* control = nullptr;
  uint64_t number = 0;  // 1 for the gateway's first connection, then 2, ...

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (control != nullptr) natsSubscription_Destroy(control);
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
  // Closed for good: the NATS client will not reconnect it.
  bool Closed() const { return natsConnection_IsClosed(nc); }
};

}  // namespace kelo::broker
