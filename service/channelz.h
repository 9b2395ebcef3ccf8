// The gRPC library's own records of this process's client channels
// (channelz), the one reader of them for every program: for each channel,
// subchannel and socket its connectivity state,
// calls or streams started, succeeded and failed, the time of the last call,
// and the channel trace (state changes and other events with their times);
// and, for a program serving gRPC, its servers' open connections.
//
// gRPC keeps these records for every channel by default; this module reads
// them through the core library's channelz query functions, which answer in
// JSON (the JSON form of grpc.channelz.v1), and reshapes them. Safe to call
// from any thread; each call takes a fresh copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kelo::service {

// One top-level channel's headline figures.
struct ChannelSummary {
  int64_t Id = 0;
  std::string Target;
  std::string State;  // "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN", "UNKNOWN"
  uint64_t CallsStarted = 0;
  uint64_t CallsSucceeded = 0;
  uint64_t CallsFailed = 0;
  int64_t LastCallStartedUnixNano = 0;  // 0: no call yet
};

// One event of a channel or subchannel trace.
struct ChannelTraceEvent {
  int64_t UnixNano = 0;
  std::string Source;  // "grpc channel 1", "grpc subchannel 4"
  std::string Severity;  // "CT_INFO", "CT_WARNING", "CT_ERROR"
  std::string Text;
};

// Every top-level channel of the process, in id order. Errors: when the
// library's answer does not parse.
platform::Result<std::vector<ChannelSummary>> TopChannels();

// The whole tree as one JSON document:
//   {"channels":[{<channel>, "subchannels":[{<subchannel>, "sockets":[<socket>...]}...]}...]}
// where <channel>, <subchannel> and <socket> are the library's own JSON
// records (ref, data, and for sockets local, remote and security).
platform::Result<std::string> ChannelzJson();

// The trace events of every channel and subchannel, oldest first.
platform::Result<std::vector<ChannelTraceEvent>> ChannelTraceEvents();

// The sockets every gRPC server of this process has open now: its client
// connections. Errors: when the library's answer does not parse.
platform::Result<uint64_t> ServerSocketCount();

// One client connection of a gRPC server of this process, as channelz has it.
struct ServerSocket {
  int64_t Id = 0;
  // The addresses: 4 (IPv4) or 16 (IPv6) bytes, and the port; empty and 0
  // when channelz gives none (not TCP).
  std::string RemoteIp;
  int RemotePort = 0;
  std::string LocalIp;
  int LocalPort = 0;
  uint64_t StreamsStarted = 0;  // HTTP/2 streams (calls) the client has started on it
};

// The ids of the client connections of every gRPC server of this process
// from id `from` up, in id order, at most `max` of them. Ids only grow, so
// that a caller that goes on from one past the last id it was given sees
// each connection once. Errors: when the library's answer does not parse.
platform::Result<std::vector<int64_t>> ServerSocketIds(int64_t from, size_t max);

// Connection `id` now; nullopt when it is gone (closed since). Errors: when
// the library's answer does not parse.
platform::Result<std::optional<ServerSocket>> ServerSocketRecord(int64_t id);

}  // namespace kelo::service
