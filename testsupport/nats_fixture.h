// Test fixtures for kelo-broker as a NATS gateway: real nats-server processes
// with JetStream (alone or as a cluster on loopback), and a subscriber that
// may name a durable consumer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "testsupport/process.h"

namespace kelo::testsupport {

// One nats-server with JetStream on, listening on 127.0.0.1 only, storing in
// a scratch folder of its own that outlives restarts. The ports are picked
// once, so a restarted server is found where it was.
class NatsServer {
 public:
  // `name` names the server in its cluster; `extra_args` go last (e.g. TLS
  // or user options).
  explicit NatsServer(std::string name, std::vector<std::string> extra_args = {});

  // Joins a cluster: routes to every server of `peers` (which may include
  // this one). Call before Start.
  void Route(const std::vector<const NatsServer*>& peers);

  // Starts the server and waits (up to 10 s) until it is ready for clients;
  // false (after reporting a failure to GoogleTest) when it did not come up.
  bool Start();
  // SIGKILL, then waits for the exit.
  void Kill();
  bool running() const { return proc_ != nullptr && proc_->Running(); }

  int port() const { return port_; }
  int cluster_port() const { return cluster_port_; }
  // "nats://127.0.0.1:PORT", or with `scheme` instead of nats.
  std::string url(const std::string& scheme = "nats") const;
  Subprocess* process() { return proc_.get(); }

 private:
  std::string name_;
  std::vector<std::string> extra_args_;
  std::vector<std::string> routes_;
  TempDir store_;
  int port_;
  int cluster_port_;
  std::unique_ptr<Subprocess> proc_;
};

// Three NatsServers routed to one another on loopback: a JetStream cluster.
class NatsCluster {
 public:
  NatsCluster();
  // Starts all three; false when one did not come up.
  bool Start();
  NatsServer& server(size_t i) { return *servers_[i]; }
  // Every server's URL, comma-separated: the -nats value.
  std::string urls() const;

 private:
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

// A TLS client subscribed to one topic with the given request metadata (such
// as a durable consumer's name), reading in a background thread. The
// constructor returns once the broker has acknowledged the stream (or the
// call failed).
class MetadataSubscriber {
 public:
  MetadataSubscriber(const std::string& target, const std::string& ca_file, const std::string& topic,
                     const std::vector<std::pair<std::string, std::string>>& metadata);
  // Cancels the stream (as a subscriber that goes away does).
  ~MetadataSubscriber();
  MetadataSubscriber(const MetadataSubscriber&) = delete;
  MetadataSubscriber& operator=(const MetadataSubscriber&) = delete;

  bool WaitForCount(size_t n, std::chrono::milliseconds timeout);
  // The final status, or nullopt when the stream has not ended by `timeout`.
  std::optional<grpc::Status> WaitForEnd(std::chrono::milliseconds timeout);
  std::vector<std::string> Payloads();

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kelo_link::PubSubService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<protocol::Message>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;  // guarded by mu_
  std::optional<grpc::Status> end_;    // guarded by mu_
  std::thread thread_;
};

}  // namespace kelo::testsupport
