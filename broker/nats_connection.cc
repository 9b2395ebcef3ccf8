// The NATS gateway's side towards NATS: the connection (made on a thread of
// its own, replaced when NATS closes it), the stream's set-up, and asynchronous
// publishes with their acknowledgements.
#include "broker/nats_gateway.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "broker/broker.h"
#include "broker/nats_consumer.h"
#include "broker/nats_internal.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kelo::broker {

// Takes ownership of `nats_options`, which is destroyed with the gateway; NewLink reads it again
// for each new connection.
NatsGateway::NatsGateway(const NatsOptions& options, natsOptions* nats_options)
    : options_(options),
      control_subject_("_KELO_CONTROL." + options.stream + ".unsubscribe"),
      nats_options_(nats_options, natsOptions_Destroy) {}

NatsGateway::~NatsGateway() {
  Stop();
  // The connector thread works through a raw pointer to this gateway, so it has to finish before
  // the members are destroyed.
  if (connector_.joinable()) connector_.join();
}

// The stream name in front makes the subject fall under the `<stream>.>` pattern that EnsureStream
// requires of the stream.
std::string NatsGateway::Subject(const std::string& topic) const {
  return options_.stream + "." + SubjectToken(topic);
}

grpc::Status NatsGateway::CheckTopic(const std::string& topic) const {
  // The whole subject is measured, prefix included, so a longer stream name leaves less room for
  // the topic.
  const size_t n = Subject(topic).size();
  if (n <= kMaxSubjectBytes) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      platform::Sprintf("topic too long: its NATS subject would take %zu bytes, at most %zu", n,
                                        kMaxSubjectBytes));
}

grpc::Status NatsGateway::CheckMessage(const protocol::Message& msg) const { return CheckSize(msg); }

// The returned copy keeps the link alive for its user even if Connect replaces link_ meanwhile.
std::shared_ptr<NatsGateway::Link> NatsGateway::CurrentLink() const {
  std::lock_guard lock(link_mu_);
  return link_;
}

// Checks the options, fills in the NATS client's settings and starts the connector thread. It
// returns without waiting for a connection, so success means that the settings were accepted, not
// that a server has answered.
platform::Result<std::unique_ptr<NatsGateway>> NatsGateway::Open(const NatsOptions& options) {
  if (options.servers.empty()) return platform::Error("no NATS server given");
  if (!ValidNatsName(options.stream)) {
    return platform::Error("stream name \"" + options.stream + "\": use 1 to 64 letters, digits, '-' or '_'");
  }
  if (options.replicas < 1 || options.replicas > 5) return platform::Error("replicas must be 1 to 5");
  // True when just one of the two is given; both or neither pass.
  if (options.cert_file.empty() != options.key_file.empty()) {
    return platform::Error("a NATS client certificate needs both its certificate and its key");
  }

  natsOptions* no = nullptr;
  if (natsOptions_Create(&no) != NATS_OK) return platform::Error("NATS options: out of memory");
  // From here the gateway owns `no`, so the early returns below free it along with the gateway.
  std::unique_ptr<NatsGateway> gw(new NatsGateway(options, no));

  std::vector<const char*> urls;
  for (const auto& s : options.servers) urls.push_back(s.c_str());
  natsStatus s = natsOptions_SetServers(no, urls.data(), static_cast<int>(urls.size()));
  if (s != NATS_OK) return platform::Error("NATS servers: " + NatsText(s));
  natsOptions_SetName(no, "kelo-broker");
  // Keep reconnecting for as long as the gateway runs. A first connect that
  // fails goes on in the background (the connected handler tells when it
  // succeeds) instead of blocking the thread that asked.
  natsOptions_SetMaxReconnect(no, -1);
  natsOptions_SetReconnectWait(no, 250);
  natsOptions_SetRetryOnFailedConnect(
      no, true, [](natsConnection* nc, void*) { platform::Logf("nats: connected to %s", ConnectedUrl(nc).c_str()); },
      nullptr);
  natsOptions_SetTimeout(no, 2000);
  // With a ping every 5 s and two allowed to go unanswered, a silent connection is given up at the
  // third tick, after about 15 s.
  natsOptions_SetPingInterval(no, 5000);
  natsOptions_SetMaxPingsOut(no, 2);
  // Nothing is held back while disconnected: a publish then fails at once
  // (and is answered UNAVAILABLE) rather than going out later, after its
  // caller was told it failed and has sent it again.
  natsOptions_SetReconnectBufSize(no, 1);
  // This gateway does not hear its own Unsubscribe requests: it has acted on
  // them already.
  natsOptions_SetNoEcho(no, true);
  natsOptions_SetDisconnectedCB(
      no, [](natsConnection*, void*) { platform::Log("nats: disconnected"); }, nullptr);
  natsOptions_SetReconnectedCB(
      no, [](natsConnection* nc, void*) { platform::Logf("nats: reconnected to %s", ConnectedUrl(nc).c_str()); },
      nullptr);
  // Naming either a CA file or a client certificate turns TLS on; with a client certificate alone,
  // no CA file is loaded here.
  if (!options.ca_file.empty() || !options.cert_file.empty()) {
    natsOptions_SetSecure(no, true);
    if (!options.ca_file.empty() &&
        (s = natsOptions_LoadCATrustedCertificates(no, options.ca_file.c_str())) != NATS_OK) {
      return platform::Error("NATS CA file " + options.ca_file + ": " + NatsText(s));
    }
    if (!options.cert_file.empty() &&
        (s = natsOptions_LoadCertificatesChain(no, options.cert_file.c_str(), options.key_file.c_str())) !=
            NATS_OK) {
      return platform::Error("NATS client certificate " + options.cert_file + ": " + NatsText(s));
    }
  }
  if (!options.creds_file.empty() &&
      (s = natsOptions_SetUserCredentialsFromFiles(no, options.creds_file.c_str(), nullptr)) != NATS_OK) {
    return platform::Error("NATS credentials " + options.creds_file + ": " + NatsText(s));
  }
  // Started last, because the thread reads the options at once and they must be complete by then.
  gw->connector_ = std::jthread([g = gw.get()](std::stop_token stop) { g->Connect(std::move(stop)); });
  return gw;
}

// Builds a connection together with its JetStream context and its control subscription. If a step
// fails it returns null and Connect tries again on its next round, so a link that gets published
// has all three.
std::shared_ptr<NatsGateway::Link> NatsGateway::NewLink() {
  auto link = std::make_shared<Link>();
  natsStatus s = natsConnection_Connect(&link->nc, nats_options_.get());
  // This status still yields a usable connection object, which the client goes on connecting in
  // the background, so the link is kept and completed below.
  if (s == NATS_NOT_YET_CONNECTED) {
    platform::Log("nats: no server answers yet; still trying");
  } else if (s != NATS_OK) {
    link->nc = nullptr;
    platform::Logf("nats: connect: %s; trying again", NatsText(s).c_str());
    return nullptr;
  } else {
    platform::Logf("nats: connected to %s", ConnectedUrl(link->nc).c_str());
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  // The timeout is held in nanoseconds and the client wants milliseconds: 5,000,000,000 becomes
  // 5000, and a fraction of a millisecond is cut off.
  jo.Wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(options_.timeout)).count();
  // Publishes go out without waiting for JetStream; its acknowledgements
  // come back through OnPubAck.
  jo.PublishAsync.AckHandler = &NatsGateway::OnPubAck;
  jo.PublishAsync.AckHandlerClosure = this;
  // With this many publishes unanswered, the next one blocks its caller for up to StallWait and
  // then fails, so PublishAsync can wait as long as the timeout.
  jo.PublishAsync.MaxPending = kMaxPendingPublishes;
  jo.PublishAsync.StallWait = jo.Wait;
  if ((s = natsConnection_JetStream(&link->js, link->nc, &jo)) != NATS_OK) {
    platform::Logf("nats: JetStream context: %s; trying again", NatsText(s).c_str());
    return nullptr;
  }
  s = natsConnection_Subscribe(
      &link->control, link->nc, control_subject_.c_str(),
      [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        // The payload is the bare topic. It is copied by length, and before the message that holds
        // it is destroyed.
        const std::string topic(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        natsMsg_Destroy(msg);
        const size_t n = static_cast<NatsGateway*>(closure)->EndLocal(topic);
        platform::Logf("unsubscribe (from another gateway): topic %s, ended %zu stream(s)", Quoted(topic).c_str(),
                       n);
      },
      this);
  if (s != NATS_OK) {
    link->control = nullptr;
    platform::Logf("nats: subscribe to %s: %s; trying again", control_subject_.c_str(), NatsText(s).c_str());
    return nullptr;
  }
  return link;
}

// Body of the connector thread: each round replaces a link that is absent or closed, then settles
// the publishes of links retired long enough ago. It alone assigns link numbers, counting from 1.
void NatsGateway::Connect(std::stop_token stop) {
  // Answers to publishes on a closed connection that have not come by then
  // never will.
  const auto grace = std::chrono::nanoseconds(options_.timeout) + std::chrono::seconds(1);
  uint64_t made = 0;
  do {
    std::shared_ptr<Link> current = CurrentLink();
    if (!current || current->Closed()) {
      if (current) platform::Log("nats: the connection was closed; connecting again");
      std::shared_ptr<Link> fresh = NewLink();
      if (fresh) {
        // Numbered before it is shared, since ConnectionId reads the number without a lock.
        fresh->number = ++made;
        {
          std::lock_guard lock(link_mu_);
          link_ = fresh;
        }
        // Kept rather than dropped, because pending_ knows a link by its address alone: while the
        // old one exists, no new link can take that address and have its publishes failed by
        // mistake.
        if (current) retired_.emplace_back(std::move(current), std::chrono::steady_clock::now());
        if (platform::Error err = EnsureStream()) {
          platform::Logf("nats: stream %s not ready yet (%s); trying again on the first publish",
                         options_.stream.c_str(), err.text().c_str());
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = retired_.begin(); it != retired_.end();) {
      // With a timeout of 5 s the grace is 6 s: a link retired 5.9 s ago waits for another round,
      // one retired 6 s ago is settled now.
      if (now - it->second < grace) {
        ++it;
        continue;
      }
      FailPending(it->first.get());
      it = retired_.erase(it);
    }
  } while (platform::SleepFor(kLinkCheck, stop));
}

// Fails the publishes still waiting on `link`. The callbacks are moved out under the lock and run
// after it, so one that publishes again can take pending_mu_. Whoever removes an entry, this or
// OnPubAck, runs its callback, so it is not called twice.
void NatsGateway::FailPending(const Link* link) {
  std::vector<StoredFunc> failed;
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.first != link) {
        ++it;
        continue;
      }
      failed.push_back(std::move(it->second.second));
      it = pending_.erase(it);
    }
  }
  for (StoredFunc& done : failed) done(false, 0, false, "the connection to NATS was closed");
}

platform::Error NatsGateway::EnsureStream() {
  // Checked without the lock for the common case, and again under it, since another thread may
  // have finished the set-up while this one waited. The flag outlives a change of connection;
  // OnPubAck clears it when nobody takes the subject.
  if (stream_ready_) return {};
  std::lock_guard lock(stream_mu_);
  if (stream_ready_) return {};
  const std::shared_ptr<Link> link = CurrentLink();
  if (!link) return platform::Error("no connection to NATS yet");
  const std::string& name = options_.stream;
  const std::string subjects = name + ".>";
  for (int attempt = 0;; ++attempt) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, link->js, name.c_str(), nullptr, &jerr);
    if (s == NATS_OK) {
      bool takes = false;
      for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) {
        // The comparison is literal: for a stream named orders, the list must contain orders.>
        // itself, and a wider pattern such as > does not count.
        takes = takes || subjects == si->Config->Subjects[i];
      }
      const int64_t replicas = si->Config != nullptr ? si->Config->Replicas : 0;
      jsStreamInfo_Destroy(si);
      if (!takes) return platform::Error("stream " + name + " exists but does not take subjects " + subjects);
      if (replicas != options_.replicas) {
        platform::Logf("nats: stream %s exists with %lld replica(s); using it as it is", name.c_str(),
                       static_cast<long long>(replicas));
      }
      stream_ready_ = true;
      return {};
    }
    // Only a first lookup that finds nothing leads on to creating the stream. If that fails, the
    // second lookup either finds one made by somebody else or ends here, so there are at most two
    // lookups and one creation.
    if (s != NATS_NOT_FOUND || attempt > 0) return platform::Error("stream " + name + ": " + NatsText(s, jerr));

    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    // The configuration borrows these pointers, so `name` and `subjects` must outlive the
    // js_AddStream call.
    const char* subject_list[] = {subjects.c_str()};
    cfg.Name = name.c_str();
    cfg.Subjects = subject_list;
    cfg.SubjectsLen = 1;
    cfg.Storage = options_.memory_storage ? js_MemoryStorage : js_FileStorage;
    cfg.Replicas = options_.replicas;
    s = js_AddStream(&si, link->js, &cfg, nullptr, &jerr);
    if (s == NATS_OK) {
      jsStreamInfo_Destroy(si);
      platform::Logf("nats: created stream %s (subjects %s, %d replica(s), %s storage)", name.c_str(),
                     subjects.c_str(), options_.replicas, options_.memory_storage ? "memory" : "file");
      stream_ready_ = true;
      return {};
    }
    // Another gateway may have made it meanwhile: look again, once.
    platform::Logf("nats: create stream %s: %s", name.c_str(), NatsText(s, jerr).c_str());
  }
}

// Sends the message and returns without its acknowledgement. OK means that the outcome comes
// through `done`, from OnPubAck or, after a lost connection, FailPending; with another status
// nothing stays registered and the caller answers from that status.
grpc::Status NatsGateway::PublishAsync(const protocol::Message& msg, const Origin* origin, StoredFunc done) {
  const std::shared_ptr<Link> link = CurrentLink();
  if (!link) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection to NATS yet");
  const std::string subject = Subject(msg.topic());
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, msg.payload().data(),
                                static_cast<int>(msg.payload().size()));
  if (s != NATS_OK) return grpc::Status(grpc::StatusCode::UNAVAILABLE, NatsText(s));
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // JetStream then refuses the message if a different stream would store it.
  po.ExpectStream = options_.stream.c_str();
  po.MaxWait =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(options_.timeout)).count();
  std::string msg_id;
  size_t header_bytes = 0;
  if (origin != nullptr) {
    const std::string publisher = HeaderValue(origin->publisher);
    const std::string id = HeaderValue(origin->id);
    if (!publisher.empty()) natsMsgHeader_Set(m, kPublisherHeader, publisher.c_str());
    if (!id.empty()) natsMsgHeader_Set(m, kIdHeader, id.c_str());
    header_bytes = publisher.size() + id.size() + 64;
    if (!origin->id.empty()) {
      // JetStream recognises a repeat by this id and answers it as a duplicate, which OnPubAck
      // passes on. The id is built from the raw origin fields, not from the header values above.
      msg_id = JetStreamMsgId(origin->publisher, msg.topic(), origin->id);
      po.MsgId = msg_id.c_str();
      header_bytes += msg_id.size() + 16;
    }
  }
  // NATS refuses a message past its payload limit (headers included) every
  // time: no use trying again.
  const int64_t limit = natsConnection_GetMaxPayload(link->nc);
  // For a publisher of 10 bytes, an id of 20 and a message id of 40, header_bytes is 10 + 20 + 64
  // + 40 + 16 = 150, so a payload of 1,048,500 bytes counts as 1,048,650 and exceeds a limit of
  // 1,048,576. A limit of 0 or less skips the check.
  if (limit > 0 && static_cast<int64_t>(msg.payload().size() + header_bytes) > limit) {
    natsMsg_Destroy(m);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("message too large for NATS: %zu bytes, it takes %lld with headers",
                                          msg.payload().size(), static_cast<long long>(limit)));
  }
  // The client clears `m` when it takes the message, so the address is kept apart; OnPubAck gets
  // the same pointer back and finds the callback by it.
  natsMsg* const key = m;
  {
    // Registered before it is sent: the answer may come before the call
    // below returns.
    std::lock_guard lock(pending_mu_);
    pending_[key] = {link.get(), std::move(done)};
  }
  s = js_PublishMsgAsync(link->js, &m, &po);
  if (s == NATS_OK) return grpc::Status::OK;
  {
    std::lock_guard lock(pending_mu_);
    // No answer will come for a message the client refused, so its entry must go before the
    // message is freed and the address can be used again.
    pending_.erase(key);
  }
  natsMsg_Destroy(m);  // still ours: the client did not take it
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, natsConnection_Status(link->nc) == NATS_CONN_STATUS_CONNECTED
                                                         ? NatsText(s)
                                                         : std::string("no connection to NATS"));
}

// Gives a text that changes whenever the gateway may be talking over a different connection: link
// 2 on server A after 3 reconnects reads 2/A/3. If the server id cannot be read, the middle part
// stays empty.
std::string NatsGateway::ConnectionId() const {
  const std::shared_ptr<Link> link = CurrentLink();
  if (!link) return "none";
  char server[128] = "";
  (void)natsConnection_GetConnectedServerId(link->nc, server, sizeof server);
  uint64_t reconnects = 0;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) == NATS_OK) {
    if (natsConnection_GetStats(link->nc, stats) == NATS_OK) {
      (void)natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &reconnects);
    }
    natsStatistics_Destroy(stats);
  }
  // The connection's number first: one that replaced a closed connection
  // may reach the same server with no reconnect counted.
  return std::to_string(link->number) + "/" + std::string(server) + "/" + std::to_string(reconnects);
}

// Called by the NATS client with the outcome of a publish: `pa` is set on success, `pae` on
// failure. The message belongs to this handler, which destroys it on every path.
void NatsGateway::OnPubAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* gw = static_cast<NatsGateway*>(closure);
  StoredFunc done;
  {
    std::lock_guard lock(gw->pending_mu_);
    // No entry means that FailPending has already answered this publish, and the late outcome is
    // dropped.
    if (auto it = gw->pending_.find(msg); it != gw->pending_.end()) {
      done = std::move(it->second.second);
      gw->pending_.erase(it);
    }
  }
  if (done) {
    if (pa != nullptr) {
      done(true, pa->Sequence, pa->Duplicate, std::string());
    } else {
      std::string failure = "no answer from JetStream";
      if (pae != nullptr) {
        // Nobody takes the subject: the stream is gone (removed, or lost
        // with a server kept in memory). It is made again before the next
        // publish.
        if (pae->Err == NATS_NO_RESPONDERS) gw->stream_ready_ = false;
        failure = natsStatus_GetText(pae->Err);
        if (pae->ErrText != nullptr && *pae->ErrText != '\0') failure.append(": ").append(pae->ErrText);
        if (pae->ErrCode != 0) failure.append(" (JetStream error ").append(std::to_string(pae->ErrCode)).append(")");
      }
      done(false, 0, false, failure);
    }
  }
  // Destroyed after its entry has left pending_; in the other order, a new message at the same
  // address could meet the old entry.
  natsMsg_Destroy(msg);
}

}  // namespace kelo::broker
