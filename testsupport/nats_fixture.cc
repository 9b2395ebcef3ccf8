/*
 * Runs nats-server processes for tests and records what a gRPC subscriber receives. A NatsServer
 * picks its client and cluster ports when it is built, so Route() can name peers before any of
 * them runs, and Start() turns the stored settings into a command line for a Subprocess.
 * NatsCluster links three such servers and starts them in turn. MetadataSubscriber reads its
 * stream in a thread that passes payloads and the final status to the waiting methods under mu_.
 */
#include "testsupport/nats_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kelo::testsupport {
namespace {

constexpr char kNatsServer[] = "/usr/sbin/nats-server";

}  // namespace

NatsServer::NatsServer(std::string name, std::vector<std::string> extra_args)
    : name_(std::move(name)), extra_args_(std::move(extra_args)), port_(FreePort()), cluster_port_(FreePort()) {}

void NatsServer::Route(const std::vector<const NatsServer*>& peers) {
  routes_.clear();
  for (const NatsServer* p : peers) {
    // A server gets no route to itself, so the same list can be given to each member.
    if (p != this) routes_.push_back("nats://127.0.0.1:" + std::to_string(p->cluster_port()));
  }
}

std::string NatsServer::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

bool NatsServer::Start() {
  std::vector<std::string> argv = {kNatsServer, "-js", "-sd", store_.path(), "-a", "127.0.0.1",
                                   "-p", std::to_string(port_), "-n", name_};
  if (!routes_.empty()) {
    std::string routes;
    // The comma is added only once routes holds something: routes a and b give "a,b".
    for (const auto& r : routes_) routes += (routes.empty() ? "" : ",") + r;
    argv.insert(argv.end(), {"--cluster_name", "kelo-test", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(cluster_port_), "--routes", routes});
  }
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  // The new process starts before the old Subprocess is destroyed, so a running server must be
  // killed first or it still holds the ports. Each start captures into a fresh file, so the wait
  // below cannot match a line from an earlier run.
  proc_ = std::make_unique<Subprocess>(argv);
  if (!proc_->WaitForStderr("Server is ready", std::chrono::seconds(10))) {
    ADD_FAILURE() << "nats-server " << name_ << " did not come up:\n" << proc_->Stderr();
    return false;
  }
  return true;
}

void NatsServer::Kill() {
  if (proc_ == nullptr) return;
  proc_->Signal(SIGKILL);
  // Reaping here frees the ports for a restart; proc_ stays set, so the captured output remains
  // readable.
  proc_->Wait(std::chrono::seconds(10));
}

NatsCluster::NatsCluster() {
  for (const char* name : {"n1", "n2", "n3"}) servers_.push_back(std::make_unique<NatsServer>(name));
  std::vector<const NatsServer*> all;
  for (const auto& s : servers_) all.push_back(s.get());
  for (const auto& s : servers_) s->Route(all);
}

bool NatsCluster::Start() {
  for (const auto& s : servers_) {
    if (!s->Start()) return false;
  }
  return true;
}

std::string NatsCluster::urls() const {
  std::string out;
  for (const auto& s : servers_) out += (out.empty() ? "" : ",") + s->url();
  return out;
}

MetadataSubscriber::MetadataSubscriber(const std::string& target, const std::string& ca_file,
                                       const std::string& topic,
                                       const std::vector<std::pair<std::string, std::string>>& metadata) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ReadFile(ca_file);
  channel_ = grpc::CreateChannel(target, grpc::SslCredentials(tls));
  stub_ = kelo_link::PubSubService::NewStub(channel_);
  // Request metadata must be in the context before Subscribe() starts the call.
  for (const auto& [key, value] : metadata) ctx_.AddMetadata(key, value);
  protocol::Message req;
  req.set_topic(topic);
  reader_ = stub_->Subscribe(&ctx_, req);
  // The initial metadata (or the call's end) comes first: the stream is live
  // on the broker by then.
  reader_->WaitForInitialMetadata();
  thread_ = std::thread([this] {
    protocol::Message msg;
    while (reader_->Read(&msg)) {
      std::lock_guard lock(mu_);
      payloads_.push_back(msg.payload());
      cv_.notify_all();
    }
    grpc::Status st = reader_->Finish();
    std::lock_guard lock(mu_);
    end_ = st;
    cv_.notify_all();
  });
}

MetadataSubscriber::~MetadataSubscriber() {
  ctx_.TryCancel();
  thread_.join();
}

bool MetadataSubscriber::WaitForCount(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return payloads_.size() >= n; });
}

std::optional<grpc::Status> MetadataSubscriber::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait's result can be ignored: on time-out end_ is still empty, which is the nullopt to
  // return.
  cv_.wait_for(lock, timeout, [&] { return end_.has_value(); });
  return end_;
}

std::vector<std::string> MetadataSubscriber::Payloads() {
  std::lock_guard lock(mu_);
  return payloads_;
}

}  // namespace kelo::testsupport
