/*
 * Starts the peers a broker test needs, as child processes or as a gRPC server inside the test
 * binary, and lets the test wait for what they do. Certificates come first, because the brokers
 * take certificate and key paths; a broker then reports its port, and a client connects to it. In
 * the in-process broker, handler threads and the test share the fields of one Service under its
 * mutex and condition variable. The subscriber shares its messages and end status with its reader
 * thread in the same way.
 */
#include "testsupport/tls_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

namespace kelo::testsupport {
namespace {

std::vector<std::string> BrokerArgs(const std::string& cert, const std::string& key,
                                    const std::vector<std::string>& extra) {
  // Port 0 makes the system pick a free port, so brokers running side by side do not collide;
  // WaitForBrokerPort learns the real one from the output.
  std::vector<std::string> argv = {BinaryPath("kelo-broker"), "-listen", "127.0.0.1:0",
                                   "-cert", cert, "-key", key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

TestCerts::TestCerts() {
  const std::string script = std::string(KELO_SOURCE_DIR) + "/scripts/make-test-certs";
  RunResult server = Run({"/bin/bash", script, dir_.path()});
  if (server.status != 0) {
    ADD_FAILURE() << "make-test-certs failed: " << server.err;
    return;
  }
  RunResult other = Run({"/bin/bash", script, "-n", "other", dir_.path(), "other.example.invalid"});
  if (other.status != 0) {
    ADD_FAILURE() << "make-test-certs -n other failed: " << other.err;
    return;
  }
  // Set only after both runs succeed; the early returns above leave it false.
  ok_ = true;
}

bool TestCerts::Issue(const std::string& name, const std::vector<std::string>& options,
                      const std::vector<std::string>& hosts) {
  std::vector<std::string> argv = {"/bin/bash", std::string(KELO_SOURCE_DIR) + "/scripts/make-test-certs",
                                   "-n", name};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir_.path());
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  RunResult r = Run(argv);
  if (r.status != 0) ADD_FAILURE() << "make-test-certs -n " << name << " failed: " << r.err;
  return r.status == 0;
}

TestCerts& SharedTestCerts() {
  // A failed set is not made again: the constructor still completes, so later calls return the
  // same object with ok() false.
  static TestCerts certs;
  return certs;
}

protocol::Message MakeMessage(const std::string& topic, const std::string& payload) {
  protocol::Message m;
  m.set_topic(topic);
  m.set_payload(payload);
  return m;
}

int WaitForBrokerPort(Subprocess& broker) {
  const std::string mark = "listening on ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::string out = broker.Stdout();
    const size_t at = out.find(mark);
    const size_t eol = at == std::string::npos ? at : out.find('\n', at);
    if (eol != std::string::npos) {
      const std::string addr = out.substr(at + mark.size(), eol - at - mark.size());
      const size_t colon = addr.rfind(':');
      const int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
      if (port <= 0) ADD_FAILURE() << "kelo-broker printed a bad address: " << addr;
      return std::max(port, 0);
    }
    if (!broker.Running() || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "kelo-broker did not start listening; stderr:\n" << broker.Stderr();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// proc_ must stay declared before port_: members are initialised in declaration order, and the
// wait needs a started process.
BrokerProcess::BrokerProcess(const std::string& cert, const std::string& key,
                             const std::vector<std::string>& extra_args)
    : proc_(BrokerArgs(cert, key, extra_args)), port_(WaitForBrokerPort(proc_)) {}

std::optional<int> BrokerProcess::Stop(std::chrono::milliseconds timeout) {
  proc_.Signal(SIGTERM);
  return proc_.Wait(timeout);
}

class InProcessBroker::Service final : public kelo_link::PubSubService::Service {
 public:
  grpc::Status Publish(grpc::ServerContext*, const protocol::Message* req,
                       google::protobuf::Empty*) override {
    std::unique_lock lock(mu);
    // Recorded before the wait, so WaitForCount sees a held message. The wait gives up mu, and
    // `answer` is read after it, so a FailWith made during a hold also applies to the held calls.
    received.push_back(*req);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return answer;
  }

  // Streams every message of the topic received from the moment of
  // subscribing, until the call ends or the broker goes.
  grpc::Status Subscribe(grpc::ServerContext* ctx, const protocol::Message* req,
                         grpc::ServerWriter<protocol::Message>* writer) override {
    std::unique_lock lock(mu);
    // Taken before the initial metadata goes out, so a message published once the client has seen
    // the metadata has an index of at least `next`. With 3 messages recorded, streaming starts at
    // received[3].
    size_t next = received.size();
    ++subscribers;
    cv.notify_all();
    lock.unlock();
    writer->SendInitialMetadata();
    lock.lock();
    while (!closing && !ctx->IsCancelled()) {
      // A cancelled call does not notify cv, so the 50 ms limit is what gets IsCancelled checked
      // again on a quiet topic.
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return closing || next < received.size(); });
      while (next < received.size()) {
        // A copy, because mu is released during Write and a Publish may then grow the vector and
        // move its elements.
        const protocol::Message m = received[next++];
        if (m.topic() != req->topic()) continue;
        lock.unlock();
        const bool ok = writer->Write(m);
        lock.lock();
        if (!ok) break;
      }
    }
    --subscribers;
    return grpc::Status::OK;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;                         // guarded by mu
  bool closing = false;                      // guarded by mu
  size_t subscribers = 0;                    // guarded by mu
  grpc::Status answer;                       // guarded by mu
  std::vector<protocol::Message> received;  // guarded by mu
};

InProcessBroker::InProcessBroker(const std::string& cert_file, const std::string& key_file)
    : service_(std::make_unique<Service>()) {
  grpc::SslServerCredentialsOptions tls;
  // The pair takes the private key first, then the certificate, the reverse of the constructor's
  // parameters.
  tls.pem_key_cert_pairs.push_back({ReadFile(key_file), ReadFile(cert_file)});
  grpc::ServerBuilder builder;
  // port_ is filled in by BuildAndStart, so it means nothing before that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
  builder.RegisterService(service_.get());
  rpc::PermitClientPings(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ <= 0) {
    ADD_FAILURE() << "the in-process broker did not start";
    port_ = 0;
  }
}

// Handlers must be woken before Shutdown: a held Publish waits on cv without looking at
// cancellation, so the 500 ms deadline alone would not end it.
InProcessBroker::~InProcessBroker() {
  Release();
  {
    std::lock_guard lock(service_->mu);
    service_->closing = true;
    service_->cv.notify_all();
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
}

void InProcessBroker::Hold() {
  std::lock_guard lock(service_->mu);
  service_->hold = true;
}

void InProcessBroker::Release() {
  std::lock_guard lock(service_->mu);
  service_->hold = false;
  service_->cv.notify_all();
}

void InProcessBroker::FailWith(grpc::Status status) {
  std::lock_guard lock(service_->mu);
  service_->answer = std::move(status);
}

// Counts messages of all topics since the start; after 2 have arrived, waiting for one more takes
// n = 3.
bool InProcessBroker::WaitForCount(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mu);
  return service_->cv.wait_for(lock, timeout, [&] { return service_->received.size() >= n; });
}

// Counts streams open now, so the number falls again when one ends.
bool InProcessBroker::WaitForSubscribers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mu);
  return service_->cv.wait_for(lock, timeout, [&] { return service_->subscribers >= n; });
}

std::vector<protocol::Message> InProcessBroker::Received() {
  std::lock_guard lock(service_->mu);
  return service_->received;
}

Subscriber::Subscriber(const std::string& target, const std::string& ca_file, const std::string& topic,
                       rpc::Compression deliveries)
    : client_(target, {.bundle_file = ca_file, .deliveries = deliveries}) {
  error_ = client_.Connect();
  if (error_) return;
  auto sub = client_.Subscribe(topic);
  if (!sub.ok()) {
    error_ = sub.error();
    return;
  }
  sub_ = std::move(sub.value());
  // Started last, because ReadLoop uses sub_ without a lock.
  reader_ = std::thread([this] { ReadLoop(); });
}

Subscriber::~Subscriber() {
  (void)client_.Disconnect();  // cancels the stream, which ends ReadLoop
  if (sub_) sub_->Cancel();    // also when an Unsubscribe already forgot it
  // Joined after the cancel, as Read blocks until the stream ends, and before the members the loop
  // uses are destroyed. After a failed constructor there is no thread to join.
  if (reader_.joinable()) reader_.join();
}

void Subscriber::ReadLoop() {
  protocol::Message msg;
  // Read runs without mu_, so waiting tests can look at the messages while it blocks.
  while (sub_->stream->Read(&msg)) {
    std::lock_guard lock(mu_);
    messages_.push_back(msg);
    cv_.notify_all();
  }
  grpc::Status status = sub_->stream->Finish();
  std::lock_guard lock(mu_);
  end_ = status;
  cv_.notify_all();
}

bool Subscriber::WaitForCount(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

std::optional<grpc::Status> Subscriber::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The result can be ignored: on time-out end_ is still empty.
  cv_.wait_for(lock, timeout, [&] { return end_.has_value(); });
  return end_;
}

std::vector<protocol::Message> Subscriber::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

}  // namespace kelo::testsupport
