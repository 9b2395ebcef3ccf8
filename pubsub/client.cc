#include "pubsub/client.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/log.h"
#include "pubsub/tls_names.h"

namespace kelo::pubsub {
namespace {

// Tags of the connection watcher's queue: the end of a state watch, and the
// wake-up Disconnect sends.
char kWatchChangeTag;
char kWatchWakeTag;

constexpr char kClosing[] = "grpc: the client connection is closing";

grpc::Status ClosingStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, kClosing); }

grpc::Status NotConnectedStatus() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "kelo-link client is not connected");
}

// Walks every PEM block of `pem` and returns the certificates among them,
// re-encoded as PEM; counts them in `count`.
std::string ExtractCertificates(const std::string& pem, int& count) {
  std::string out;
  count = 0;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* pemout = BIO_new(BIO_s_mem());
  if (in == nullptr || pemout == nullptr) {
    BIO_free(in);
    BIO_free(pemout);
    return out;
  }
  for (;;) {
    const size_t before = BIO_ctrl_pending(in);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &der, &len) != 1) {
      // Either no further block, or a broken one; go on past a broken block
      // as long as the reader made progress.
      ERR_clear_error();
      const size_t after = BIO_ctrl_pending(in);
      if (after == 0 || after == before) break;
      continue;
    }
    // A certificate block has no PEM headers, as in every TLS library's
    // bundle reader.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && PEM_write_bio_X509(pemout, cert) == 1) ++count;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  char* data = nullptr;
  long n = BIO_get_mem_data(pemout, &data);
  if (n > 0) out.assign(data, static_cast<size_t>(n));
  BIO_free(in);
  BIO_free(pemout);
  return out;
}


void GrpcLogLine(gpr_log_func_args* args) {
  if (args->severity < GPR_LOG_SEVERITY_ERROR && std::getenv("KELO_GRPC_DEBUG") == nullptr) return;
  const char* file = args->file != nullptr ? args->file : "";
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  std::string message = args->message != nullptr ? args->message : "";
  for (char& ch : message) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  std::string line = platform::Sprintf("grpc: %s:%d: ", file, args->line);
  const size_t start = line.size();
  line.append(platform::EscapeUnprintable(message));
  while (line.size() > start && line.back() == ' ') line.pop_back();
  platform::Log(line);
}

}  // namespace

std::string DefaultBundlePath() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && env[0] != '\0') return env;
  return kSystemBundle;
}

platform::Result<std::string> LoadRootCertificates(const std::string& path) {
  const platform::FileContents data = platform::ReadRegularFile(path, kMaxBundleBytes);
  if (!data.ok()) return platform::Error(data.failure->Text(platform::EscapeUnprintable(path)));
  int count = 0;
  std::string pem = ExtractCertificates(data.data, count);
  if (count == 0) return platform::Error("credentials: failed to append certificates");
  return pem;
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return platform::Sprintf("Code(%d)", static_cast<int>(code));
  }
}

std::string StatusText(const grpc::Status& status) {
  return "rpc error: code = " + CodeName(status.error_code()) +
         " desc = " + platform::EscapeUnprintable(status.error_message());
}

bool IsClosing(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::CANCELLED && status.error_message() == kClosing;
}

void RouteGrpcLogging() { gpr_set_log_function(GrpcLogLine); }

void PermitClientPings(grpc::ServerBuilder& builder) {
  // gRPC servers allow one ping per five minutes while they send no data,
  // and close the connection with GOAWAY "too_many_pings" after the third
  // ping that comes sooner: a client waiting for a slow answer would lose
  // its call to its own keepalive.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(kMinPingInterval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
}

Client::Client(std::string target, ClientOptions options)
    : target_(std::move(target)), options_(std::move(options)), watch_(std::make_shared<WatchState>()) {}

std::vector<std::string> Client::Topics() const {
  std::shared_lock lock(m_);
  std::vector<std::string> topics;
  for (const auto& [topic, sub] : subs_) topics.push_back(topic);
  return topics;
}

Client::~Client() { (void)Disconnect(); }

platform::Error Client::Connect() {
  if (pssc_) return platform::Error("already connected");
  auto roots = LoadRootCertificates(options_.bundle_file.empty() ? DefaultBundlePath() : options_.bundle_file);
  if (!roots.ok()) return roots.error();
  if (options_.cert_file.empty() != options_.key_file.empty()) {
    return platform::Error("a client certificate needs both a certificate file and a key file");
  }

  // The bundle's roots are the only trust anchors; the TLS library verifies
  // the chain, the validity dates and that the certificate is for a server,
  // and the verifier checks its subjectAltName entries against the target's
  // host (never the common name). The identity, when there is one, is the
  // client certificate, kept current as it is renewed. gRPC offers "h2"
  // through ALPN.
  grpc::experimental::TlsChannelCredentialsOptions tls;
  if (options_.cert_file.empty()) {
    tls.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(std::move(roots.value())));
  } else {
    auto identity = IdentityWatcher::Start(options_.cert_file, options_.key_file, roots.value());
    if (!identity.ok()) return identity.error();
    identity_ = std::move(identity).value();
    tls.set_certificate_provider(identity_->provider());
    tls.watch_identity_key_cert_pairs();
    platform::Logf("presenting the client certificate %s from %s; checked for renewal every %lld s",
                   platform::Quote(identity_->subject()).c_str(),
                   platform::EscapeUnprintable(options_.cert_file).c_str(),
                   static_cast<long long>(kIdentityCheckInterval.count()));
  }
  tls.watch_root_certs();
  tls.set_verify_server_certs(true);
  tls.set_certificate_verifier(SubjectAltNameVerifier(HostOfTarget(target_)));
  // The per-call host check would accept a common name; the verifier above
  // already checked the one host this channel's calls go to.
  tls.set_check_call_host(false);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(protocol::kMaxReceiveBytes);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  // gRPC's reconnect backoff grows to two minutes by default; an agent whose
  // broker comes back should find it within seconds, since the publisher is
  // retrying (and the journal buffering) all the while.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // Pings while calls are in flight (see kKeepaliveTime). gRPC sends at most
  // two pings, and then one per five minutes, while no data flows; a call
  // that waits long for its answer would then no longer be checked, so both
  // limits are lifted for the keepalive's own pace.
  const auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms(options_.keepalive_time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(options_.keepalive_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, ms(options_.keepalive_time));

  // Returns at once; the channel connects, and reconnects, in the background.
  conn_ = grpc::CreateCustomChannel(target_, grpc::experimental::TlsCredentials(tls), args);
  if (!conn_) return platform::Error("failed to create the channel to " + target_);
  pssc_ = kelo_link::PubSubService::NewStub(conn_);
  streams_ = kelo_link::PublishStreamService::NewStub(conn_);
  receivers_ = kelo_link::SubscriptionService::NewStub(conn_);
  StartWatcher();
  return platform::Error();
}

void Client::StartWatcher() {
  // With fail-fast calls and nothing waiting on the channel, gRPC only
  // polls a connection attempt from its backup poller, every five seconds,
  // so a broker that comes back would be noticed late. One thread waiting on
  // the channel's state drives every attempt at once, asks for a connection
  // whenever the channel goes idle, and reports each change of state.
  //
  // While connected it sleeps in the wait for up to a minute (a lost
  // connection ends the wait); while not, it looks again every second. The
  // thread shares only the channel and the watch state, never the client,
  // so it is not waited for: Disconnect wakes it at once (an alarm on its
  // queue), after which it makes no further call that could start a
  // connection and lets go of its reference to the channel. A process that
  // exits right after Disconnect therefore never has the watcher setting
  // up TLS while the TLS library is being torn down.
  std::thread([ch = conn_, w = watch_]() mutable {
    grpc::CompletionQueue cq;
    {
      std::lock_guard lock(w->m);
      if (w->stop.load()) return;
      w->cq = &cq;
    }
    grpc_connectivity_state state = ch->GetState(/*try_to_connect=*/true);
    for (;;) {
      const auto wait = state == GRPC_CHANNEL_READY ? std::chrono::seconds(60) : std::chrono::seconds(1);
      ch->NotifyOnStateChange(state, std::chrono::system_clock::now() + wait, &cq, &kWatchChangeTag);
      void* tag = nullptr;
      bool ok = false;
      // Either the watch ends (a change or the deadline), or the wake-up.
      if (!cq.Next(&tag, &ok) || tag == &kWatchWakeTag || w->stop.load()) break;
      const grpc_connectivity_state now = ch->GetState(/*try_to_connect=*/true);
      if (now == state) continue;
      state = now;
      std::lock_guard lock(w->m);
      if (w->callback && !w->stop.load()) w->callback(now);
    }
    {
      std::lock_guard lock(w->m);
      w->cq = nullptr;
    }
    // Once the client is gone too this was the last reference: the channel
    // shuts down, which ends a watch still pending at once.
    ch.reset();
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }).detach();
}

void Client::OnStateChange(std::function<void(grpc_connectivity_state)> callback) {
  std::lock_guard lock(watch_->m);
  watch_->callback = std::move(callback);
}

platform::Error Client::Disconnect() {
  {
    std::lock_guard lock(calls_m_);
    closing_ = true;
    for (grpc::ClientContext* ctx : in_flight_) ctx->TryCancel();
  }
  std::map<std::string, std::shared_ptr<Subscription>> open;
  {
    std::unique_lock lock(m_);
    open.swap(subs_);
  }
  for (auto& [topic, sub] : open) sub->Cancel();
  // The watcher holds its own reference to the channel; it is woken here
  // and lets go of it at once, without being waited for. No state change is
  // reported once this returns.
  {
    std::lock_guard lock(watch_->m);
    watch_->stop = true;
    watch_->callback = nullptr;
    if (watch_->cq != nullptr && !watch_->woken) {
      watch_->woken = true;
      watch_->wake.Set(watch_->cq, std::chrono::system_clock::now(), &kWatchWakeTag);
    }
  }
  conn_.reset();
  identity_.reset();
  return platform::Error();
}

bool Client::Track(grpc::ClientContext* ctx) {
  std::lock_guard lock(calls_m_);
  if (closing_) return false;
  in_flight_.insert(ctx);
  return true;
}

bool Client::Untrack(grpc::ClientContext* ctx) {
  std::lock_guard lock(calls_m_);
  in_flight_.erase(ctx);
  return closing_;
}

grpc::Status Client::Publish(const protocol::Message& msg) {
  if (!pssc_) return NotConnectedStatus();
  grpc::ClientContext ctx;
  if (!Track(&ctx)) return ClosingStatus();
  google::protobuf::Empty reply;
  grpc::Status status = pssc_->Publish(&ctx, msg, &reply);
  if (Untrack(&ctx) && status.error_code() == grpc::StatusCode::CANCELLED) return ClosingStatus();
  return status;
}

namespace {

// A stream that could not be opened: every call fails, and Finish says why.
class FailedPublishStream final : public PublishStream {
 public:
  explicit FailedPublishStream(grpc::Status status) : status_(std::move(status)) {}
  bool Write(const protocol::PublishRequest&) override { return false; }
  bool Read(protocol::PublishAck*) override { return false; }
  void Cancel() override {}
  grpc::Status Finish() override { return status_; }

 private:
  const grpc::Status status_;
};

}  // namespace

// An open PublishStream call, its context registered with the client so that
// Disconnect cancels it.
class Client::GrpcPublishStream final : public PublishStream {
 public:
  GrpcPublishStream(Client& client) : client_(client) {}
  ~GrpcPublishStream() override {
    if (tracked_) {
      ctx_.TryCancel();
      (void)client_.Untrack(&ctx_);
    }
  }

  // Registers the context and starts the call; false when the client is
  // closing.
  bool Open(kelo_link::PublishStreamService::StubInterface& stub) {
    if (!client_.Track(&ctx_)) return false;
    tracked_ = true;
    stream_ = stub.PublishStream(&ctx_);
    return true;
  }
  bool Write(const protocol::PublishRequest& request) override { return stream_->Write(request); }
  bool Read(protocol::PublishAck* ack) override { return stream_->Read(ack); }
  void Cancel() override { ctx_.TryCancel(); }
  grpc::Status Finish() override {
    grpc::Status status = stream_->Finish();
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
      std::lock_guard lock(client_.calls_m_);
      if (client_.closing_) return ClosingStatus();
    }
    return status;
  }

 private:
  Client& client_;
  grpc::ClientContext ctx_;
  bool tracked_ = false;
  std::unique_ptr<grpc::ClientReaderWriterInterface<protocol::PublishRequest, protocol::PublishAck>> stream_;
};

std::unique_ptr<PublishStream> Client::OpenPublishStream() {
  if (!streams_) return std::make_unique<FailedPublishStream>(NotConnectedStatus());
  auto stream = std::make_unique<GrpcPublishStream>(*this);
  if (!stream->Open(*streams_)) return std::make_unique<FailedPublishStream>(ClosingStatus());
  return stream;
}

namespace {

class FailedReceiveStream final : public ReceiveStream {
 public:
  explicit FailedReceiveStream(grpc::Status status) : status_(std::move(status)) {}
  bool Write(const protocol::ReceiveRequest&) override { return false; }
  bool Read(protocol::Delivery*) override { return false; }
  void Cancel() override {}
  grpc::Status Finish() override { return status_; }

 private:
  const grpc::Status status_;
};

}  // namespace

// An open Receive call, its context registered with the client so that
// Disconnect cancels it.
class Client::GrpcReceiveStream final : public ReceiveStream {
 public:
  explicit GrpcReceiveStream(Client& client) : client_(client) {}
  ~GrpcReceiveStream() override {
    if (tracked_) {
      ctx_.TryCancel();
      (void)client_.Untrack(&ctx_);
    }
  }

  bool Open(kelo_link::SubscriptionService::StubInterface& stub) {
    if (!client_.Track(&ctx_)) return false;
    tracked_ = true;
    stream_ = stub.Receive(&ctx_);
    return true;
  }
  bool Write(const protocol::ReceiveRequest& request) override { return stream_->Write(request); }
  bool Read(protocol::Delivery* delivery) override { return stream_->Read(delivery); }
  void Cancel() override { ctx_.TryCancel(); }
  grpc::Status Finish() override {
    grpc::Status status = stream_->Finish();
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
      std::lock_guard lock(client_.calls_m_);
      if (client_.closing_) return ClosingStatus();
    }
    return status;
  }

 private:
  Client& client_;
  grpc::ClientContext ctx_;
  bool tracked_ = false;
  std::unique_ptr<protocol::ReceiveStreamClient> stream_;
};

std::unique_ptr<ReceiveStream> Client::OpenReceiveStream() {
  if (!receivers_) return std::make_unique<FailedReceiveStream>(NotConnectedStatus());
  auto stream = std::make_unique<GrpcReceiveStream>(*this);
  if (!stream->Open(*receivers_)) return std::make_unique<FailedReceiveStream>(ClosingStatus());
  return stream;
}

platform::Result<std::shared_ptr<Subscription>> Client::Subscribe(
    const std::string& topic, const std::vector<std::pair<std::string, std::string>>& metadata) {
  if (!pssc_) return platform::Error(NotConnectedStatus().error_message());
  {
    std::shared_lock lock(m_);
    if (subs_.count(topic) != 0) return platform::Error("already subscribed to topic " + topic);
  }
  auto sub = std::make_shared<Subscription>();
  sub->topic = topic;
  for (const auto& [key, value] : metadata) sub->ctx.AddMetadata(key, value);
  // Tracked while the stream is being opened, so a Disconnect meanwhile
  // cannot leave it behind.
  if (!Track(&sub->ctx)) return platform::Error(kClosing);
  protocol::Message request;
  request.set_topic(topic);
  sub->stream = pssc_->Subscribe(&sub->ctx, request);
  sub->stream->WaitForInitialMetadata();
  {
    std::unique_lock lock(m_);
    if (Untrack(&sub->ctx)) return platform::Error(kClosing);
    if (!subs_.emplace(topic, sub).second) {
      sub->Cancel();
      return platform::Error("already subscribed to topic " + topic);
    }
  }
  return sub;
}

void Client::Forget(const std::shared_ptr<Subscription>& sub) {
  if (!sub) return;
  {
    std::unique_lock lock(m_);
    auto it = subs_.find(sub->topic);
    if (it != subs_.end() && it->second == sub) subs_.erase(it);
  }
  sub->Cancel();
}

platform::Error Client::Unsubscribe(const std::string& topic) {
  if (!pssc_) return platform::Error(NotConnectedStatus().error_message());
  grpc::Status status;
  grpc::ClientContext ctx;
  if (Track(&ctx)) {
    protocol::Message request;
    request.set_topic(topic);
    google::protobuf::Empty reply;
    status = pssc_->Unsubscribe(&ctx, request, &reply);
    if (Untrack(&ctx) && status.error_code() == grpc::StatusCode::CANCELLED) status = ClosingStatus();
  } else {
    status = ClosingStatus();
  }
  std::shared_ptr<Subscription> sub;
  {
    std::unique_lock lock(m_);
    auto it = subs_.find(topic);
    if (it != subs_.end()) {
      sub = std::move(it->second);
      subs_.erase(it);
    }
  }
  // The broker ends its streams of the topic itself; when it could not be
  // told, end ours here so the reader does not wait for ever.
  if (sub && !status.ok()) sub->Cancel();
  if (!status.ok()) return platform::Error(StatusText(status));
  return platform::Error();
}

}  // namespace kelo::pubsub
