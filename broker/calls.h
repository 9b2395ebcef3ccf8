// The open calls a broker must be able to end: for the stop, which ends
// every one, and for Unsubscribe, which ends a topic's subscriptions.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::broker {

// What the stop answers every call it ends, in both backends, and the text
// of a publish it leaves unstored.
inline constexpr char kShuttingDown[] = "broker is shutting down";
inline grpc::Status ShuttingDownStatus() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, kShuttingDown); }

// One open call: a stream, a subscription or a Publish waiting for its answer.
class Call {
 public:
  virtual ~Call() = default;
  // Ends the call with `status` once the operation under way, if any, is
  // done; what it had queued is dropped. May be called more than once and
  // from any thread; the first status wins.
  virtual void End(grpc::Status status) = 0;
  // The connection the call's work goes over was made again (a gateway's
  // link to NATS): a call that keeps state there sets it up afresh.
  virtual void Reconnected() {}
};

// The open calls of one service, by topic (empty for calls of no topic), so
// that they can be ended together. Holds a reference to each until it is
// forgotten. Safe for concurrent use.
class OpenCalls {
 public:
  // Keeps `call` under `topic`; returns how many calls the topic has now, or
  // 0 (keeping nothing) once EndAll was called.
  size_t Add(const std::string& topic, std::shared_ptr<Call> call);
  // Lets the call go (called when gRPC is done with it).
  void Forget(const std::string& topic, Call* call);
  // Ends the topic's calls with `status`; returns how many there were.
  size_t EndTopic(const std::string& topic, const grpc::Status& status);
  // Ends every call with `status` and refuses new ones from now on.
  void EndAll(const grpc::Status& status);
  // Tells every call that its connection was made again.
  void Reconnected();
  // Calls open now, in all.
  size_t size();

 private:
  std::vector<std::shared_ptr<Call>> Collect(const std::string* topic);

  std::mutex mu_;
  bool ended_ = false;                                                       // guarded by mu_
  std::map<std::string, std::map<Call*, std::shared_ptr<Call>>> calls_;      // guarded by mu_
  size_t count_ = 0;                                                         // guarded by mu_
};

}  // namespace kelo::broker
