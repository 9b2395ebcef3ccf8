#include "broker/nats/nats_link.h"

#include <nats/nats.h>

#include <algorithm>

#include "broker/calls.h"
#include "platform/log.h"

namespace kelo::broker {

namespace {

// The pause before the connecting thread tries again after an attempt that
// failed outright (the client refused to start one, or the JetStream context
// or the control subscription could not be made on it).
constexpr std::chrono::milliseconds kConnectRetry{250};

// The NATS client's write buffer of each connection (see Open).
constexpr int kWriteBufferBytes = 256 * 1024;

int64_t Millis(platform::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(d)).count();
}

// The URL the connection `nc` uses, its password hidden.
std::string ConnectedUrl(natsConnection* nc) {
  char url[1024] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  return RedactedUrl(url);
}

}  // namespace

std::string NatsText(int status, int jetstream_error) {
  std::string text = natsStatus_GetText(static_cast<natsStatus>(status));
  // The client's detail, when it adds to the status: "(file.c:123): what".
  const char* last = nats_GetLastError(nullptr);
  std::string detail = last != nullptr ? last : "";
  if (size_t at = detail.find("): "); at != std::string::npos) detail.erase(0, at + 3);
  if (!detail.empty() && detail != text) text.append(": ").append(detail);
  if (jetstream_error != 0) text.append(" (JetStream error ").append(std::to_string(jetstream_error)).append(")");
  return text;
}

NatsConnection::~NatsConnection() {
  if (control != nullptr) natsSubscription_Destroy(control);
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) natsConnection_Destroy(nc);
}

bool NatsConnection::Closed() const { return natsConnection_IsClosed(nc); }

NatsLink::NatsLink(const NatsOptions& options, natsOptions* nats_options)
    : options_(options),
      control_subject_("_KELO_CONTROL." + options.stream + ".unsubscribe"),
      subject_prefix_(options.stream + "."),
      slots_(static_cast<size_t>(options.connections)),
      nats_options_(nats_options, natsOptions_Destroy),
      current_(slots_) {}

NatsLink::~NatsLink() {
  Stop();
  if (connector_.joinable()) connector_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  {
    // Let go of outside the lock: the reconnect callback takes it.
    std::vector<std::shared_ptr<NatsConnection>> last;
    {
      std::lock_guard lock(link_mu_);
      for (auto& conn : current_) last.push_back(std::move(conn));
    }
  }
  retired_.clear();
  // The connections' callbacks point at this link: wait for the last one
  // (the closed callback), bounded in case the client never sends it.
  std::unique_lock lock(closed_mu_);
  closed_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_ >= made_; });
}

std::string NatsLink::Subject(std::string_view topic) const {
  std::string subject = subject_prefix_;
  subject.append(SubjectToken(topic));
  return subject;
}

grpc::Status NatsLink::CheckTopic(std::string_view topic) const {
  const size_t n = Subject(topic).size();
  if (n <= kMaxSubjectBytes) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      platform::Sprintf("topic too long: its NATS subject would take %zu bytes, at most %zu", n,
                                        kMaxSubjectBytes));
}

std::shared_ptr<NatsConnection> NatsLink::Current() const { return InSlot(0); }

std::shared_ptr<NatsConnection> NatsLink::InSlot(size_t slot) const {
  std::lock_guard lock(link_mu_);
  return current_[slot];
}

bool NatsLink::First(const natsConnection* nc) const {
  std::lock_guard lock(link_mu_);
  return current_[0] && current_[0]->nc == nc;
}

std::unique_ptr<natsStatistics, void (*)(natsStatistics*)> NatsLink::NewStatistics() {
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) stats = nullptr;
  return {stats, natsStatistics_Destroy};
}

uint64_t NatsLink::Epoch(natsStatistics* scratch, size_t slot) const {
  const std::shared_ptr<NatsConnection> conn = InSlot(slot);
  if (!conn) return 0;
  uint64_t reconnects = 0;
  if (scratch != nullptr && natsConnection_GetStats(conn->nc, scratch) == NATS_OK) {
    (void)natsStatistics_GetCounts(scratch, nullptr, nullptr, nullptr, nullptr, &reconnects);
  }
  // The server's id too: the client takes it from the new server's first
  // words, before the connection carries a publish, where its count of
  // reconnects may be raised a moment later.
  char server[128] = "";
  (void)natsConnection_GetConnectedServerId(conn->nc, server, sizeof server);
  uint64_t id = 1469598103934665603ull;  // FNV-1a
  for (const char* c = server; *c != '\0'; ++c) id = (id ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  // The connection's number in the high bits: a replacement may reach the
  // same server with no reconnect counted.
  return ((conn->number << 40) + reconnects) ^ (id & 0xFFFFFFFFFF000000ull);
}

platform::Result<std::unique_ptr<NatsLink>> NatsLink::Open(const NatsOptions& options) {
  if (options.servers.empty()) return platform::Error("no NATS server given");
  if (!ValidNatsName(options.stream)) {
    return platform::Error("stream name \"" + options.stream + "\": use 1 to 64 letters, digits, '-' or '_'");
  }
  if (options.replicas < 1 || options.replicas > 5) return platform::Error("replicas must be 1 to 5");
  if (options.connections < 1 || options.connections > kMaxNatsConnections) {
    return platform::Error(platform::Sprintf("connections must be 1 to %d", kMaxNatsConnections));
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    return platform::Error("a NATS client certificate needs both its certificate and its key");
  }

  natsOptions* no = nullptr;
  if (natsOptions_Create(&no) != NATS_OK) return platform::Error("NATS options: out of memory");
  std::unique_ptr<NatsLink> link(new NatsLink(options, no));
  NatsLink* self = link.get();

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
      no, true,
      [](natsConnection* nc, void*) { platform::Logf("nats: connected to %s", ConnectedUrl(nc).c_str()); },
      nullptr);
  natsOptions_SetTimeout(no, 2000);
  // Publishes are written out by the publishing thread itself each time
  // this much has gathered (and by the client's flusher within a
  // millisecond otherwise): the client's default, 32 KiB, is some 25 of the
  // publish stream's messages, a write (under the connection's lock) for
  // every request read.
  natsOptions_SetIOBufSize(no, kWriteBufferBytes);
  natsOptions_SetPingInterval(no, 5000);
  natsOptions_SetMaxPingsOut(no, 2);
  // Nothing is held back while disconnected: a publish then fails at once
  // (and is answered UNAVAILABLE) rather than going out later, after its
  // caller was told it failed and has sent it again.
  natsOptions_SetReconnectBufSize(no, 1);
  // This gateway does not hear its own Unsubscribe requests: it has acted on
  // them already.
  natsOptions_SetNoEcho(no, true);
  // Every subscription's messages (the consumers' deliveries, the answers
  // to publishes) come from one small pool of threads, not a thread each.
  natsOptions_UseGlobalMessageDelivery(no, true);
  nats_SetMessageDeliveryPoolSize(kDeliveryThreads);
  natsOptions_SetDisconnectedCB(
      no, [](natsConnection*, void*) { platform::Log("nats: disconnected"); }, nullptr);
  natsOptions_SetReconnectedCB(
      no,
      [](natsConnection* nc, void* closure) {
        auto* link = static_cast<NatsLink*>(closure);
        link->reconnects_.fetch_add(1, std::memory_order_relaxed);
        platform::Logf("nats: reconnected to %s", ConnectedUrl(nc).c_str());
        // Only slot 0 carries subscriptions; the others publish, and their
        // callers see a reconnect in the slot's epoch.
        if (link->on_reconnect_ && link->First(nc)) link->on_reconnect_();
      },
      self);
  natsOptions_SetClosedCB(
      no,
      [](natsConnection*, void* closure) {
        auto* link = static_cast<NatsLink*>(closure);
        std::lock_guard lock(link->closed_mu_);
        ++link->closed_;
        link->closed_cv_.notify_all();
      },
      self);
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
  for (int i = 0; i < kWorkers; ++i) {
    link->workers_.emplace_back([self](std::stop_token stop) { self->Work(std::move(stop)); });
  }
  link->connector_ = std::jthread([self](std::stop_token stop) { self->Connect(std::move(stop)); });
  return link;
}

std::shared_ptr<NatsConnection> NatsLink::NewConnection(size_t slot) {
  auto conn = std::make_shared<NatsConnection>();
  natsStatus s = natsConnection_Connect(&conn->nc, nats_options_.get());
  if (s == NATS_NOT_YET_CONNECTED) {
    // Said once, not once per connection.
    if (slot == 0) platform::Log("nats: no server answers yet; still trying");
  } else if (s != NATS_OK) {
    conn->nc = nullptr;
    platform::Logf("nats: connect: %s; trying again", NatsText(s).c_str());
    return nullptr;
  } else {
    platform::Logf("nats: connected to %s", ConnectedUrl(conn->nc).c_str());
  }
  {
    std::lock_guard lock(closed_mu_);
    ++made_;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Millis(options_.timeout);
  // Publishes go out without waiting for JetStream; its acknowledgements
  // come back through OnPubAck.
  jo.PublishAsync.AckHandler = &NatsLink::OnPubAck;
  jo.PublishAsync.AckHandlerClosure = this;
  jo.PublishAsync.MaxPending = (kMaxPendingPublishes + static_cast<int64_t>(slots_) - 1) / static_cast<int64_t>(slots_);
  jo.PublishAsync.StallWait = jo.Wait;
  if ((s = natsConnection_JetStream(&conn->js, conn->nc, &jo)) != NATS_OK) {
    platform::Logf("nats: JetStream context: %s; trying again", NatsText(s).c_str());
    return nullptr;
  }
  if (slot != 0) return conn;
  s = natsConnection_Subscribe(
      &conn->control, conn->nc, control_subject_.c_str(),
      [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        const std::string topic(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        natsMsg_Destroy(msg);
        auto* link = static_cast<NatsLink*>(closure);
        if (link->on_unsubscribe_) link->on_unsubscribe_(topic);
      },
      this);
  if (s != NATS_OK) {
    conn->control = nullptr;
    platform::Logf("nats: subscribe to %s: %s; trying again", control_subject_.c_str(), NatsText(s).c_str());
    return nullptr;
  }
  return conn;
}

void NatsLink::Connect(std::stop_token stop) {
  // Answers to publishes on a closed connection that have not come by then
  // never will.
  const auto grace = std::chrono::nanoseconds(options_.timeout) + std::chrono::seconds(1);
  uint64_t made = 0;
  for (;;) {
    // Read before looking at the connection: a close after the look counts
    // past `seen` and ends the wait below at once.
    uint64_t seen = 0;
    {
      std::lock_guard lock(closed_mu_);
      seen = closed_;
    }
    bool failed = false;
    for (size_t slot = 0; slot < slots_ && !failed; ++slot) {
      std::shared_ptr<NatsConnection> current = InSlot(slot);
      if (current && !current->Closed()) continue;
      if (current) platform::Log("nats: the connection was closed; connecting again");
      std::shared_ptr<NatsConnection> fresh = NewConnection(slot);
      failed = !fresh;
      if (!fresh) break;
      fresh->number = ++made;
      {
        std::lock_guard lock(link_mu_);
        current_[slot] = fresh;
      }
      if (current) {
        retired_.emplace_back(std::move(current), std::chrono::steady_clock::now());
        if (slot == 0 && on_reconnect_) on_reconnect_();
      }
      if (slot != 0) continue;
      if (platform::Error err = EnsureStream()) {
        platform::Logf("nats: stream %s not ready yet (%s); trying again on the first publish",
                       options_.stream.c_str(), err.text().c_str());
      }
    }
    const auto now = std::chrono::steady_clock::now();
    auto wake = std::chrono::steady_clock::time_point::max();
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (now - it->second < grace) {
        wake = std::min(wake, it->second + grace);
        ++it;
        continue;
      }
      FailPending(it->first.get(), "the connection to NATS was closed");
      it = retired_.erase(it);
    }
    // Waits for the closed callback of the connection in use, for the first
    // retired connection's grace to run out, or after a failed attempt for
    // the pause before the next. The connection a failed attempt made is
    // closed as it goes, and its callback must not end the pause.
    if (failed) wake = std::min(wake, now + kConnectRetry);
    std::unique_lock lock(closed_mu_);
    const auto closed = [&] { return !failed && closed_ != seen; };
    if (wake == std::chrono::steady_clock::time_point::max()) {
      closed_cv_.wait(lock, stop, closed);
    } else {
      closed_cv_.wait_until(lock, stop, wake, closed);
    }
    if (stop.stop_requested()) return;
  }
}

void NatsLink::Work(std::stop_token stop) {
  for (;;) {
    std::function<void(bool)> task;
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, stop, [&] { return !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopped with nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(stopping());
  }
}

void NatsLink::Post(std::function<void(bool)> task) {
  {
    std::lock_guard lock(tasks_mu_);
    if (!stopping()) {
      tasks_.push_back(std::move(task));
      tasks_cv_.notify_one();
      return;
    }
  }
  task(true);
}

void NatsLink::Stop() {
  if (stopping_.exchange(true)) return;
  connector_.request_stop();
  FailPending(nullptr, kShuttingDown);
  std::deque<std::function<void(bool)>> left;
  {
    std::lock_guard lock(tasks_mu_);
    left.swap(tasks_);
  }
  for (auto& w : workers_) w.request_stop();
  for (auto& task : left) task(true);
}

void NatsLink::FailPending(const NatsConnection* connection, const std::string& why) {
  std::vector<Pending> failed;
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (connection != nullptr && it->second.connection != connection) {
        ++it;
        continue;
      }
      failed.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
  }
  StoreOutcome outcome;
  outcome.failure = why;
  for (Pending& p : failed) p.waiter->Stored(p.cookie, outcome);
}

platform::Error NatsLink::EnsureStream() {
  if (stream_ready()) return {};
  std::lock_guard lock(stream_mu_);
  if (stream_ready()) return {};
  platform::Error err = CheckStream();
  std::lock_guard failure(failure_mu_);
  stream_failure_ = err ? err.text() : std::string();
  return err;
}

platform::Error NatsLink::CheckStream() {
  const std::shared_ptr<NatsConnection> conn = Current();
  if (!conn) return platform::Error(kNoNatsYet);
  const std::string& name = options_.stream;
  const std::string subjects = name + ".>";
  for (int attempt = 0;; ++attempt) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, conn->js, name.c_str(), nullptr, &jerr);
    if (s == NATS_OK) {
      bool takes = false;
      for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) {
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
    if (s != NATS_NOT_FOUND || attempt > 0) return platform::Error("stream " + name + ": " + NatsText(s, jerr));

    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subject_list[] = {subjects.c_str()};
    cfg.Name = name.c_str();
    cfg.Subjects = subject_list;
    cfg.SubjectsLen = 1;
    cfg.Storage = options_.memory_storage ? js_MemoryStorage : js_FileStorage;
    cfg.Replicas = options_.replicas;
    s = js_AddStream(&si, conn->js, &cfg, nullptr, &jerr);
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

grpc::Status NatsLink::PublishAsync(const std::string& subject, std::string_view payload,
                                    const OriginHeaders* origin, std::shared_ptr<StoreWaiter> waiter,
                                    uint64_t cookie, size_t slot) {
  if (stopping()) return ShuttingDownStatus();
  const std::shared_ptr<NatsConnection> conn = InSlot(slot);
  if (!conn) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNoNatsYet);
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
  if (s != NATS_OK) return grpc::Status(grpc::StatusCode::UNAVAILABLE, NatsText(s));
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.ExpectStream = options_.stream.c_str();
  po.MaxWait = Millis(options_.timeout);
  size_t header_bytes = 0;
  if (origin != nullptr) {
    if (!origin->publisher.empty()) natsMsgHeader_Set(m, kPublisherHeader, origin->publisher.c_str());
    if (!origin->id.empty()) natsMsgHeader_Set(m, kIdHeader, origin->id.c_str());
    header_bytes = origin->publisher.size() + origin->id.size() + 64;
    if (!origin->msg_id.empty()) {
      po.MsgId = origin->msg_id.c_str();
      header_bytes += origin->msg_id.size() + 16;
    }
  }
  // NATS refuses a message past its payload limit (headers included) every
  // time: no use trying again.
  const int64_t limit = natsConnection_GetMaxPayload(conn->nc);
  if (limit > 0 && static_cast<int64_t>(payload.size() + header_bytes) > limit) {
    natsMsg_Destroy(m);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("message too large for NATS: %zu bytes, it takes %lld with headers",
                                          payload.size(), static_cast<long long>(limit)));
  }
  natsMsg* const key = m;
  {
    // Registered before it is sent: the answer may come before the call
    // below returns.
    std::lock_guard lock(pending_mu_);
    pending_.emplace(key, Pending{conn.get(), std::move(waiter), cookie, std::chrono::steady_clock::now()});
  }
  s = js_PublishMsgAsync(conn->js, &m, &po);
  if (s == NATS_OK) return grpc::Status::OK;
  {
    std::lock_guard lock(pending_mu_);
    pending_.erase(key);
  }
  natsMsg_Destroy(m);  // still ours: the client did not take it
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, natsConnection_Status(conn->nc) == NATS_CONN_STATUS_CONNECTED
                                                         ? NatsText(s)
                                                         : std::string("no connection to NATS"));
}

void NatsLink::OnPubAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* link = static_cast<NatsLink*>(closure);
  std::optional<Pending> p;
  {
    std::lock_guard lock(link->pending_mu_);
    if (auto it = link->pending_.find(msg); it != link->pending_.end()) {
      p = std::move(it->second);
      link->pending_.erase(it);
    }
  }
  natsMsg_Destroy(msg);
  if (!p) return;  // answered already (the stop, a closed connection)
  if (link->on_latency_) {
    link->on_latency_(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - p->sent).count());
  }
  StoreOutcome outcome;
  if (pa != nullptr) {
    outcome.stored = true;
    outcome.sequence = pa->Sequence;
    outcome.duplicate = pa->Duplicate;
  } else {
    outcome.failure = "no answer from JetStream";
    if (pae != nullptr) {
      // Nobody takes the subject: the stream is gone (removed, or lost with
      // a server kept in memory). It is made again before the next publish.
      if (pae->Err == NATS_NO_RESPONDERS) link->stream_ready_ = false;
      outcome.failure = natsStatus_GetText(pae->Err);
      if (pae->ErrText != nullptr && *pae->ErrText != '\0') outcome.failure.append(": ").append(pae->ErrText);
      if (pae->ErrCode != 0) {
        outcome.failure.append(" (JetStream error ").append(std::to_string(pae->ErrCode)).append(")");
      }
    }
  }
  p->waiter->Stored(p->cookie, outcome);
}

void NatsLink::PublishUnsubscribe(const std::string& topic, std::function<void(grpc::Status)> done) {
  Post([this, topic, done = std::move(done)](bool stopping) {
    const std::shared_ptr<NatsConnection> conn = Current();
    std::string why;
    if (stopping) {
      why = kShuttingDown;
    } else if (!conn) {
      why = kNoNatsYet;
    } else {
      natsStatus s = natsConnection_Publish(conn->nc, control_subject_.c_str(), topic.data(),
                                            static_cast<int>(topic.size()));
      if (s == NATS_OK) s = natsConnection_FlushTimeout(conn->nc, Millis(options_.timeout));
      if (s != NATS_OK) why = NatsText(s);
    }
    done(why.empty() ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAVAILABLE, why));
  });
}

void NatsLink::Flush(int64_t ms) {
  for (size_t slot = 0; slot < slots_; ++slot) {
    if (const std::shared_ptr<NatsConnection> conn = InSlot(slot)) (void)natsConnection_FlushTimeout(conn->nc, ms);
  }
}

LinkFigures NatsLink::Figures() const {
  LinkFigures f;
  // Connected while every slot is: a caller may be given any of them.
  f.connected = true;
  for (size_t slot = 0; slot < slots_; ++slot) {
    const std::shared_ptr<NatsConnection> conn = InSlot(slot);
    f.connected = f.connected && conn && natsConnection_Status(conn->nc) == NATS_CONN_STATUS_CONNECTED;
  }
  f.reconnects = reconnects_.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(pending_mu_);
    f.pending = pending_.size();
    for (const auto& [msg, p] : pending_) {
      f.oldest_pending_seconds = std::max(f.oldest_pending_seconds, std::chrono::duration<double>(now - p.sent).count());
    }
  }
  f.stream_ready = stream_ready();
  {
    std::lock_guard lock(failure_mu_);
    f.stream_failure = stream_failure_;
  }
  return f;
}

}  // namespace kelo::broker
