// Test fixtures for the broker link: throw-away TLS material, a kelo-broker
// process, and a subscriber that records what a topic receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/process.h"

namespace kelo::testsupport {

// A private CA and certificates signed by it, made with scripts/make-test-certs
// in a scratch folder that goes away with the object. `server` is for
// localhost and 127.0.0.1; `other` is for other.example.invalid only, for
// tests of a server whose certificate names another host. When making them
// failed, ok() is false and the failure was reported to GoogleTest.
class TestCerts {
 public:
  TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  bool ok() const { return ok_; }
  std::string ca_pem() const { return dir_.Join("ca.pem"); }
  std::string server_pem() const { return dir_.Join("server.pem"); }
  std::string server_key() const { return dir_.Join("server.key"); }
  std::string other_pem() const { return dir_.Join("other.pem"); }
  std::string other_key() const { return dir_.Join("other.key"); }
  const TempDir& dir() const { return dir_; }

  // Makes dir()/NAME.pem and NAME.key, signed by the same CA: make-test-certs
  // with `options` (e.g. {"-s"}) and `hosts` (empty: its default hosts).
  // False, with the failure reported to GoogleTest, when that failed.
  bool Issue(const std::string& name, const std::vector<std::string>& options,
             const std::vector<std::string>& hosts = {});
  std::string pem(const std::string& name) const { return dir_.Join(name + ".pem"); }
  std::string key(const std::string& name) const { return dir_.Join(name + ".key"); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// One TestCerts for the whole test binary, made at the first call and
// removed when the binary exits: for suites whose tests share one trusted CA.
// Check ok() in SetUp (a failure to make them is reported at the first call).
TestCerts& SharedTestCerts();

// A message of `topic` carrying `payload`.
protocol::Message MakeMessage(const std::string& topic, const std::string& payload);

// Waits up to 10 s for a started kelo-broker's "listening on HOST:PORT" line
// on its standard output and returns the port; 0 when the line does not come
// (the broker ended, or the time ran out) or holds no port, which is
// reported to GoogleTest with the broker's standard error.
int WaitForBrokerPort(Subprocess& broker);

// build/kelo-broker serving TLS with the given certificate on a port of its
// own choosing on 127.0.0.1. The constructor waits (up to 10 s) for the
// broker's "listening on HOST:PORT" line; ok() tells whether it came.
class BrokerProcess {
 public:
  // `extra_args` go after -listen, -cert and -key (e.g. {"-payloads"}).
  BrokerProcess(const std::string& cert, const std::string& key,
                const std::vector<std::string>& extra_args = {});

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "localhost:PORT": a target whose name the test server certificate carries.
  std::string target() const { return "localhost:" + std::to_string(port_); }
  Subprocess& process() { return proc_; }

  // Sends SIGTERM and waits up to `timeout` for the exit; the exit status, or
  // nullopt when it did not exit in time.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  Subprocess proc_;
  int port_ = 0;
};

// An in-process broker stand-in serving TLS on a port of its own on
// 127.0.0.1, with PubSubService only: Publish records every message and
// answers OK, or the status given to FailWith() (while Hold() is in force it
// waits for Release() before answering); Subscribe streams the topic's
// messages recorded from then on; Unsubscribe is not served. Safe for
// concurrent use.
class InProcessBroker {
 public:
  InProcessBroker(const std::string& cert_file, const std::string& key_file);
  // Releases held calls and shuts the server down.
  ~InProcessBroker();
  InProcessBroker(const InProcessBroker&) = delete;
  InProcessBroker& operator=(const InProcessBroker&) = delete;

  // 0 when the server could not start.
  int port() const { return port_; }
  std::string target() const { return "localhost:" + std::to_string(port_); }

  void Hold();
  void Release();
  // Publish calls from now on record the message and answer `status`.
  void FailWith(grpc::Status status);
  // Waits until at least `n` messages have arrived (held ones count); false on
  // time-out.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout);
  std::vector<protocol::Message> Received();
  // Waits until at least `n` Subscribe streams are open; false on time-out.
  bool WaitForSubscribers(size_t n, std::chrono::milliseconds timeout);

 private:
  class Service;
  std::unique_ptr<Service> service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A TLS client subscribed to one topic, reading in a background thread. The
// constructor returns once the broker has acknowledged the stream (its
// initial metadata arrived), so anything published afterwards reaches it.
class Subscriber {
 public:
  // Connects to `target` trusting only `ca_file` and subscribes to `topic`,
  // asking for deliveries compressed with `deliveries`.
  Subscriber(const std::string& target, const std::string& ca_file, const std::string& topic,
             rpc::Compression deliveries = rpc::Compression::kNone);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The connect or subscribe failure, if any (then nothing is received).
  const platform::Error& error() const { return error_; }

  // Waits until at least `n` messages have arrived; false on time-out.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout);
  // Waits until the stream has ended; its final status, or nullopt on
  // time-out.
  std::optional<grpc::Status> WaitForEnd(std::chrono::milliseconds timeout);
  // Every message received so far, in order.
  std::vector<protocol::Message> Messages();

 private:
  void ReadLoop();

  pubsub::Client client_;
  platform::Error error_;
  std::shared_ptr<pubsub::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Message> messages_;  // guarded by mu_
  std::optional<grpc::Status> end_;          // guarded by mu_
  std::thread reader_;
};

}  // namespace kelo::testsupport
