// The client's channel: the trust anchors, TLS and the channel's arguments.
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <cstdlib>

#include "platform/log.h"
#include "pubsub/client.h"
#include "pubsub/tls_names.h"
#include "pubsub/tls_probe.h"
#include "rpc/pem.h"

namespace kelo::pubsub {

using rpc::Compression;
using rpc::PemCertificates;
using rpc::ReadCertificates;
using rpc::ReadPemFile;

std::string DefaultBundlePath() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && env[0] != '\0') return env;
  return kSystemBundle;
}

platform::Result<std::string> LoadRootCertificates(const std::string& path) {
  const platform::FileContents data = ReadPemFile(path);
  if (!data.ok()) return platform::Error(data.failure->Text(platform::EscapeUnprintable(path)));
  PemCertificates roots = ReadCertificates(data.data);
  if (roots.count == 0) return platform::Error("credentials: failed to append certificates");
  return std::move(roots.pem);
}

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
  // Why a connection fails, when gRPC's words do not say (tls_probe.h).
  watch_->diagnose = [target = target_, roots_pem = roots.value(), cert_file = options_.cert_file,
                      key_file = options_.key_file](std::stop_token stop) {
    std::string cert_pem, key_pem;
    if (!cert_file.empty()) {
      if (auto id = LoadClientIdentity(cert_file, key_file); id.ok()) {
        cert_pem = std::move(id.value().certificate_chain);
        key_pem = std::move(id.value().private_key);
      }
    }
    return ProbeTls(target, roots_pem, cert_pem, key_pem, std::chrono::seconds(3), std::move(stop));
  };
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
  raw_channel_ = conn_;
  raw_publish_ =
      std::make_unique<grpc::internal::RpcMethod>(kPublishMethod, grpc::internal::RpcMethod::NORMAL_RPC, conn_);
  if (options_.compression != Compression::kNone) gzip_ = std::make_unique<GzipWriter>();
  raw_publish_stream_ = std::make_unique<grpc::internal::RpcMethod>(
      kPublishStreamMethod, grpc::internal::RpcMethod::BIDI_STREAMING, conn_);
  StartWatcher();
  return platform::Error();
}

}  // namespace kelo::pubsub
