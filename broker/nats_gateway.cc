#include "broker/nats_gateway.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <random>
#include <set>
#include <thread>

#include "broker/broker.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kelo::broker {
namespace {

// Messages and bytes one pull asks for, and how long it waits for them. The
// wait bounds how late a stream notices an Unsubscribe, a stop or a
// cancelled call.
constexpr int kBatch = 256;
constexpr int64_t kBatchBytes = 8 << 20;
constexpr std::chrono::milliseconds kFetchWait{500};
// How long JetStream waits for the acknowledgement of a delivered message
// before it sends it again. The gateway never relies on that: a stream that
// sees a gap or a second delivery starts its consumer afresh after the last
// message it handed on.
constexpr std::chrono::seconds kAckWait{30};
// The pause between attempts while NATS or the consumer cannot be reached.
constexpr std::chrono::milliseconds kRetryPause{200};
// Asynchronous publishes in flight towards JetStream at most, over all
// callers; a publish beyond them waits up to the timeout for room.
constexpr int64_t kMaxPendingPublishes = 65536;
// How long a publish stream's acknowledgement waits for further answers from
// JetStream while more are due.
constexpr std::chrono::milliseconds kAckGather{1};
// A consumer of a plain (not durable) subscription that nobody pulls from
// for this long is removed by JetStream: the remains of a gateway that died.
constexpr std::chrono::seconds kIdleConsumer{30};
// How often the connecting thread looks whether the connection was closed
// for good. It looks rather than being told: the NATS client reports a
// closed connection on a thread of its own, possibly after the gateway is
// gone, so it is handed no pointer to the gateway.
constexpr std::chrono::milliseconds kLinkCheck{250};

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The NATS client's account of a failed call.
std::string NatsText(natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(s);
  // The client's detail, when it adds to the status: "(file.c:123): what".
  const char* last = nats_GetLastError(nullptr);
  std::string detail = last != nullptr ? last : "";
  if (size_t at = detail.find("): "); at != std::string::npos) detail.erase(0, at + 3);
  if (!detail.empty() && detail != text) text.append(": ").append(detail);
  if (jerr != 0) text.append(" (JetStream error ").append(std::to_string(jerr)).append(")");
  return text;
}

// The URL the connection `nc` uses, its password hidden.
std::string ConnectedUrl(natsConnection* nc) {
  char url[1024] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  return RedactedUrl(url);
}

std::string RandomName() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  return platform::Sprintf("sub_%016llx", static_cast<unsigned long long>(dist(rd)));
}

}  // namespace

std::string SubjectToken(std::string_view topic) {
  bool plain = !topic.empty();
  for (unsigned char c : topic) plain = plain && PlainByte(c);
  if (plain) return std::string(topic);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "_";
  for (unsigned char c : topic) {
    if (PlainByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string RedactedUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t host_end = std::min(url.find_first_of("/?#", from), url.size());
  const size_t at = url.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  const std::string_view user = url.substr(from, at - from);
  const size_t colon = user.find(':');
  // "user:password@" keeps the user; a lone "token@" is all secret.
  std::string out(url.substr(0, from));
  if (colon != std::string_view::npos) out.append(user.substr(0, colon)).append(":");
  out.append("***");
  out.append(url.substr(at));
  return out;
}

bool ValidNatsName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    if (!PlainByte(c) && c != '_') return false;
  }
  return true;
}

// One open Subscribe stream: ended by Unsubscribe.
struct NatsGateway::Stream {
  std::atomic<bool> ended{false};
};

// One connection to NATS with what hangs on it. Shared by the calls using
// it; the last to let go closes it.
struct NatsGateway::Link {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* control = nullptr;
  uint64_t number = 0;  // 1 for the gateway's first connection, then 2, ...

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (control != nullptr) natsSubscription_Destroy(control);
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
  // Closed for good: the NATS client will not reconnect it.
  bool Closed() const { return natsConnection_IsClosed(nc); }
};

// The pull consumer behind one Subscribe stream, and this gateway's
// subscription to it. Used by that stream's thread only.
//
// Delivery order rests on the consumer's own sequence: a fresh consumer
// numbers its deliveries 1, 2, 3, ...; a number out of turn or a second
// delivery means messages went missing on the way (a connection lost in the
// middle of a pull), and the consumer is then made afresh from the stream
// sequence after the last message handed on. So the subscriber sees the
// stored order, without gaps, whatever happens between here and JetStream.
class NatsGateway::Consumer {
 public:
  Consumer(NatsGateway& gw, std::string subject, std::string name, bool durable)
      : gw_(gw), subject_(std::move(subject)), name_(std::move(name)), durable_(durable) {
    jsOptions_Init(&jo_);
    jo_.Wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::nanoseconds(gw_.options_.timeout))
                   .count();
  }

  ~Consumer() {
    Unbind();
    std::shared_ptr<Link> link = gw_.CurrentLink();
    if (!durable_ && created_ && link) {
      js_DeleteConsumer(link->js, gw_.options_.stream.c_str(), name_.c_str(), &jo_, nullptr);
    }
  }

  const std::string& name() const { return name_; }
  bool bound() const { return sub_ != nullptr; }

  // Sets the consumer up. A new consumer delivers what is stored from now
  // on; an existing durable one resumes after the last message it was
  // acknowledged for. Errors: the durable name follows another topic
  // (FAILED_PRECONDITION), NATS cannot be reached (UNAVAILABLE).
  grpc::Status Start() {
    if (durable_) {
      std::shared_ptr<Link> link = gw_.CurrentLink();
      if (!link) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection to NATS yet");
      jsConsumerInfo* ci = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      natsStatus s = js_GetConsumerInfo(&ci, link->js, gw_.options_.stream.c_str(), name_.c_str(), &jo_, &jerr);
      if (s == NATS_OK) {
        const char* filter = ci->Config != nullptr ? ci->Config->FilterSubject : nullptr;
        const bool same = filter != nullptr && subject_ == filter;
        next_ = ci->AckFloor.Stream + 1;
        jsConsumerInfo_Destroy(ci);
        if (!same) {
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              "durable consumer " + name_ + " follows another topic");
        }
        created_ = true;
        platform::Error err = Restart();
        if (err) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
        return grpc::Status::OK;
      }
      if (s != NATS_NOT_FOUND) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "look up consumer " + name_ + ": " + NatsText(s, jerr));
      }
    }
    platform::Error err = Create(0);
    if (err) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
    return grpc::Status::OK;
  }

  // Makes the consumer afresh, delivering from the stream sequence after the
  // last message handed on.
  platform::Error Restart() {
    Unbind();
    std::shared_ptr<Link> link = gw_.CurrentLink();
    if (!link) return platform::Error("no connection to NATS yet");
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteConsumer(link->js, gw_.options_.stream.c_str(), name_.c_str(), &jo_, &jerr);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      return platform::Error("remove consumer " + name_ + ": " + NatsText(s, jerr));
    }
    return Create(next_);
  }

  // Drops the subscription; the next turn restarts the consumer.
  void Unbind() {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    sub_ = nullptr;
    link_.reset();
  }

  // One pull: up to kBatch messages, waiting up to kFetchWait.
  natsStatus Fetch(natsMsgList* list) {
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = kBatch;
    req.MaxBytes = kBatchBytes;
    req.Expires = Nanos(kFetchWait);
    return natsSubscription_FetchRequest(list, sub_, &req);
  }

  // Whether `msg` is the delivery due next; false for one out of turn.
  bool InTurn(natsMsg* msg, uint64_t* stream_seq) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return false;
    const bool ok = meta->Sequence.Consumer == delivered_ + 1 && meta->NumDelivered == 1;
    *stream_seq = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
    return ok;
  }

  // Notes that the message with stream sequence `seq` was handed on.
  void HandedOn(uint64_t seq) {
    ++delivered_;
    next_ = seq + 1;
  }

  // Acknowledges every message up to and including `msg`.
  void AckUpTo(natsMsg* msg) { natsMsg_Ack(msg, &jo_); }

 private:
  // Creates the consumer, delivering from stream sequence `from` (0: what
  // is stored from now on), and subscribes to it.
  platform::Error Create(uint64_t from) {
    const std::string& stream = gw_.options_.stream;
    std::shared_ptr<Link> link = gw_.CurrentLink();
    if (!link) return platform::Error("no connection to NATS yet");
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = name_.c_str();
    cc.FilterSubject = subject_.c_str();
    cc.AckPolicy = js_AckAll;
    cc.AckWait = Nanos(kAckWait);
    cc.MaxAckPending = 2 * kBatch;
    if (from == 0) {
      cc.DeliverPolicy = js_DeliverNew;
    } else {
      cc.DeliverPolicy = js_DeliverByStartSequence;
      cc.OptStartSeq = from;
    }
    if (!durable_) cc.InactiveThreshold = Nanos(kIdleConsumer);
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&ci, link->js, stream.c_str(), &cc, &jo_, &jerr);
    if (s != NATS_OK) return platform::Error("create consumer " + name_ + ": " + NatsText(s, jerr));
    created_ = true;
    // The stream sequence the consumer stands at: the next message due
    // comes after it.
    if (from == 0) next_ = ci->Delivered.Stream + 1;
    jsConsumerInfo_Destroy(ci);
    delivered_ = 0;

    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = name_.c_str();
    s = js_PullSubscribe(&sub_, link->js, subject_.c_str(), name_.c_str(), &jo_, &so, &jerr);
    if (s != NATS_OK) {
      sub_ = nullptr;
      return platform::Error("bind consumer " + name_ + ": " + NatsText(s, jerr));
    }
    link_ = std::move(link);
    return {};
  }

  NatsGateway& gw_;
  const std::string subject_;
  const std::string name_;
  const bool durable_;
  jsOptions jo_;
  natsSubscription* sub_ = nullptr;
  std::shared_ptr<Link> link_;  // the connection sub_ was made on, while it is
  bool created_ = false;
  uint64_t next_ = 0;       // stream sequence to deliver from after a restart
  uint64_t delivered_ = 0;  // deliveries handed on since the consumer was made
};

NatsGateway::NatsGateway(const NatsOptions& options, natsOptions* nats_options)
    : options_(options),
      control_subject_("_KELO_CONTROL." + options.stream + ".unsubscribe"),
      nats_options_(nats_options, natsOptions_Destroy) {}

NatsGateway::~NatsGateway() {
  Stop();
  if (connector_.joinable()) connector_.join();
}

std::string NatsGateway::Subject(const std::string& topic) const {
  return options_.stream + "." + SubjectToken(topic);
}

grpc::Status NatsGateway::CheckTopic(const std::string& topic) const {
  const size_t n = Subject(topic).size();
  if (n <= kMaxSubjectBytes) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      platform::Sprintf("topic too long: its NATS subject would take %zu bytes, at most %zu", n,
                                        kMaxSubjectBytes));
}

std::shared_ptr<NatsGateway::Link> NatsGateway::CurrentLink() const {
  std::lock_guard lock(link_mu_);
  return link_;
}

platform::Result<std::unique_ptr<NatsGateway>> NatsGateway::Open(const NatsOptions& options) {
  if (options.servers.empty()) return platform::Error("no NATS server given");
  if (!ValidNatsName(options.stream)) {
    return platform::Error("stream name \"" + options.stream + "\": use 1 to 64 letters, digits, '-' or '_'");
  }
  if (options.replicas < 1 || options.replicas > 5) return platform::Error("replicas must be 1 to 5");
  if (options.cert_file.empty() != options.key_file.empty()) {
    return platform::Error("a NATS client certificate needs both its certificate and its key");
  }

  natsOptions* no = nullptr;
  if (natsOptions_Create(&no) != NATS_OK) return platform::Error("NATS options: out of memory");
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
  gw->connector_ = std::jthread([g = gw.get()](std::stop_token stop) { g->Connect(std::move(stop)); });
  return gw;
}

std::shared_ptr<NatsGateway::Link> NatsGateway::NewLink() {
  auto link = std::make_shared<Link>();
  natsStatus s = natsConnection_Connect(&link->nc, nats_options_.get());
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
  jo.Wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(options_.timeout)).count();
  // Publishes go out without waiting for JetStream; its acknowledgements
  // come back through OnPubAck.
  jo.PublishAsync.AckHandler = &NatsGateway::OnPubAck;
  jo.PublishAsync.AckHandlerClosure = this;
  jo.PublishAsync.MaxPending = kMaxPendingPublishes;
  jo.PublishAsync.StallWait = jo.Wait;
  if ((s = natsConnection_JetStream(&link->js, link->nc, &jo)) != NATS_OK) {
    platform::Logf("nats: JetStream context: %s; trying again", NatsText(s).c_str());
    return nullptr;
  }
  s = natsConnection_Subscribe(
      &link->control, link->nc, control_subject_.c_str(),
      [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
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
        fresh->number = ++made;
        {
          std::lock_guard lock(link_mu_);
          link_ = fresh;
        }
        if (current) retired_.emplace_back(std::move(current), std::chrono::steady_clock::now());
        if (platform::Error err = EnsureStream()) {
          platform::Logf("nats: stream %s not ready yet (%s); trying again on the first publish",
                         options_.stream.c_str(), err.text().c_str());
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (now - it->second < grace) {
        ++it;
        continue;
      }
      FailPending(it->first.get());
      it = retired_.erase(it);
    }
  } while (platform::SleepFor(kLinkCheck, stop));
}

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

std::string NatsGateway::PublishAsync(const protocol::Message& msg, const std::string& id, StoredFunc done) {
  const std::shared_ptr<Link> link = CurrentLink();
  if (!link) return "no connection to NATS yet";
  const std::string subject = Subject(msg.topic());
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, msg.payload().data(),
                                static_cast<int>(msg.payload().size()));
  if (s != NATS_OK) return NatsText(s);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.ExpectStream = options_.stream.c_str();
  po.MaxWait =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(options_.timeout)).count();
  if (!id.empty()) po.MsgId = id.c_str();
  natsMsg* const key = m;
  {
    // Registered before it is sent: the answer may come before the call
    // below returns.
    std::lock_guard lock(pending_mu_);
    pending_[key] = {link.get(), std::move(done)};
  }
  s = js_PublishMsgAsync(link->js, &m, &po);
  if (s == NATS_OK) return std::string();
  {
    std::lock_guard lock(pending_mu_);
    pending_.erase(key);
  }
  natsMsg_Destroy(m);  // still ours: the client did not take it
  return natsConnection_Status(link->nc) == NATS_CONN_STATUS_CONNECTED ? NatsText(s) : "no connection to NATS";
}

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

void NatsGateway::OnPubAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* gw = static_cast<NatsGateway*>(closure);
  StoredFunc done;
  {
    std::lock_guard lock(gw->pending_mu_);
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
  natsMsg_Destroy(msg);
}

void NatsGateway::LogStored(const std::string& client, const protocol::Message& msg, uint64_t sequence) const {
  std::string line = platform::Sprintf("publish: topic %s, %zu bytes, stored as %s #%llu", Quoted(msg.topic()).c_str(),
                                       msg.payload().size(), options_.stream.c_str(),
                                       static_cast<unsigned long long>(sequence));
  line.append(client);
  line.append(PublishLineTail(msg, options_.log_payloads));
  platform::Log(line);
}

grpc::Status NatsGateway::Publish(grpc::ServerContext* ctx, const protocol::Message* req, google::protobuf::Empty*) {
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
  if (grpc::Status st = CheckTopic(req->topic()); !st.ok()) {
    platform::Logf("publish: a topic of %zu bytes, %zu bytes, refused: %s", req->topic().size(),
                   req->payload().size(), st.error_message().c_str());
    return st;
  }
  // Each call waits only for its own acknowledgement: calls from many
  // publishers are in flight towards JetStream together.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, stored = false;
    uint64_t sequence = 0;
    std::string failure;
  };
  std::string failure;
  uint64_t sequence = 0;
  bool stored = false;
  for (int attempt = 0; attempt < 2 && !stored; ++attempt) {
    if (platform::Error err = EnsureStream()) {
      failure = err.text();
      break;
    }
    auto answer = std::make_shared<Answer>();
    failure = PublishAsync(*req, std::string(), [answer](bool ok, uint64_t seq, bool, const std::string& why) {
      std::lock_guard lock(answer->mu);
      answer->done = true;
      answer->stored = ok;
      answer->sequence = seq;
      answer->failure = why;
      answer->cv.notify_all();
    });
    if (!failure.empty()) break;
    std::unique_lock lock(answer->mu);
    answer->cv.wait(lock, [&] { return answer->done; });
    stored = answer->stored;
    sequence = answer->sequence;
    failure = answer->failure;
    // The stream was gone and is made again: try once more.
    if (stored || stream_ready_) break;
  }
  if (!stored) {
    platform::Logf("publish: topic %s, %zu bytes, not stored: %s", Quoted(req->topic()).c_str(),
                   req->payload().size(), failure.c_str());
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not stored: " + failure);
  }
  LogStored(ClientPart(*ctx), *req, sequence);
  return grpc::Status::OK;
}

size_t NatsGateway::EndLocal(const std::string& topic) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  auto [from, to] = streams_.equal_range(topic);
  for (auto it = from; it != to; ++it) {
    if (!it->second->ended.exchange(true)) ++n;
  }
  return n;
}

grpc::Status NatsGateway::Unsubscribe(grpc::ServerContext*, const protocol::Message* req, google::protobuf::Empty*) {
  const size_t n = EndLocal(req->topic());
  const std::shared_ptr<Link> link = CurrentLink();
  natsStatus s = NATS_NOT_YET_CONNECTED;
  if (link) {
    s = natsConnection_Publish(link->nc, control_subject_.c_str(), req->topic().data(),
                               static_cast<int>(req->topic().size()));
  }
  if (s == NATS_OK) {
    s = natsConnection_FlushTimeout(
        link->nc,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(options_.timeout)).count());
  }
  if (s != NATS_OK) {
    const std::string text = link ? NatsText(s) : "no connection to NATS yet";
    platform::Logf("unsubscribe: topic %s, ended %zu stream(s) here; other gateways not told: %s",
                   Quoted(req->topic()).c_str(), n, text.c_str());
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "other gateways not told: " + text);
  }
  platform::Logf("unsubscribe: topic %s, ended %zu stream(s)", Quoted(req->topic()).c_str(), n);
  return grpc::Status::OK;
}

grpc::Status NatsGateway::Subscribe(grpc::ServerContext* ctx, const protocol::Message* req,
                                    grpc::ServerWriter<protocol::Message>* writer) {
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
  std::string durable;
  const auto& md = ctx->client_metadata();
  if (auto it = md.find(kDurableMetadataKey); it != md.end()) {
    durable.assign(it->second.data(), it->second.size());
    if (!ValidNatsName(durable)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          std::string(kDurableMetadataKey) + ": use 1 to 64 letters, digits, '-' or '_'");
    }
  }
  if (grpc::Status st = CheckTopic(req->topic()); !st.ok()) return st;
  if (platform::Error err = EnsureStream()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());

  Consumer consumer(*this, Subject(req->topic()), durable.empty() ? RandomName() : durable, !durable.empty());
  if (grpc::Status st = consumer.Start(); !st.ok()) {
    platform::Logf("subscribe: topic %s: %s", Quoted(req->topic()).c_str(), st.error_message().c_str());
    return st;
  }
  auto stream = std::make_shared<Stream>();
  const auto registered = [&] {
    std::lock_guard lock(mu_);
    return streams_.emplace(req->topic(), stream);
  }();
  // Registered and reading from JetStream: the subscriber may rely on
  // everything published from now on reaching it.
  writer->SendInitialMetadata();
  platform::Logf("subscribe: topic %s, consumer %s%s", Quoted(req->topic()).c_str(), consumer.name().c_str(),
                 durable.empty() ? "" : " (durable)");

  grpc::Status result;
  bool trouble = false;  // logged once per spell of failures
  protocol::Message out;
  out.set_topic(req->topic());
  for (;;) {
    if (stream->ended) break;
    if (stopping_) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
      break;
    }
    if (ctx->IsCancelled()) {
      result = grpc::Status::CANCELLED;
      break;
    }
    natsStatus s = NATS_OK;
    std::string failure;
    natsMsgList list{};
    if (!consumer.bound()) {
      if (platform::Error err = consumer.Restart()) {
        s = NATS_ERR;
        failure = err.text();
      }
    }
    if (s == NATS_OK) {
      s = consumer.Fetch(&list);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) {
        failure = NatsText(s);
        consumer.Unbind();
      }
    }
    if (s != NATS_OK) {
      if (!trouble) {
        platform::Logf("subscribe: topic %s, consumer %s: %s; trying again", Quoted(req->topic()).c_str(),
                       consumer.name().c_str(), failure.c_str());
      }
      trouble = true;
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (trouble) {
      platform::Logf("subscribe: topic %s, consumer %s: delivering again", Quoted(req->topic()).c_str(),
                     consumer.name().c_str());
    }
    trouble = false;
    natsMsg* last = nullptr;
    bool gone = false;
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* msg = list.Msgs[i];
      uint64_t seq = 0;
      if (!consumer.InTurn(msg, &seq)) {
        // Something was lost on the way from JetStream: start again after
        // the last message handed on.
        consumer.Unbind();
        break;
      }
      out.set_payload(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
      if (!writer->Write(out)) {
        gone = true;
        break;
      }
      consumer.HandedOn(seq);
      last = msg;
    }
    if (last != nullptr) consumer.AckUpTo(last);
    natsMsgList_Destroy(&list);
    if (gone) {
      result = grpc::Status(grpc::StatusCode::CANCELLED, "subscriber went away");
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    streams_.erase(registered);
  }
  return result;
}

void NatsGateway::Stop() {
  stopping_ = true;
  connector_.request_stop();
}

grpc::Status NatsGatewayStreams::PublishStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<protocol::PublishAck, protocol::PublishRequest>* stream) {
  // What the stream's acknowledgement writer and the NATS callbacks share;
  // the callbacks may outlive the call, so they hold it too.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    uint64_t next_ack = 0;      // the lowest number not yet acknowledged
    std::set<uint64_t> stored;  // numbers at or above next_ack that JetStream stored
    std::string failure;        // the first message JetStream did not store
    size_t pending = 0;         // published, JetStream's answer not yet here
    std::string connection;     // the connection the pending ones went out on
    // Numbers at or above next_ack refused before they went to NATS (a topic
    // too long to store), with why: acknowledged as refused.
    std::map<uint64_t, grpc::Status> refused;
  };
  auto state = std::make_shared<State>();
  const std::string client = ClientPart(*ctx);

  // Acknowledges, in order, the messages JetStream has stored.
  std::jthread writer([state, stream, ctx](std::stop_token stop) {
    uint64_t acked_through = 0;
    protocol::PublishAck ack;
    for (;;) {
      uint64_t through = 0;
      {
        std::unique_lock lock(state->mu);
        const auto ready = [&] {
          return !state->failure.empty() || (!state->stored.empty() && *state->stored.begin() == state->next_ack);
        };
        if (!state->cv.wait(lock, stop, ready)) return;
        // While more answers are due, give them a moment to come, so that one
        // acknowledgement covers many messages.
        (void)state->cv.wait_for(lock, stop, kAckGather,
                                 [&] { return !state->failure.empty() || state->pending == 0; });
        if (!state->failure.empty()) {
          lock.unlock();
          // The publisher sends everything unacknowledged again.
          ctx->TryCancel();
          return;
        }
        ack.clear_refused();
        while (!state->stored.empty() && *state->stored.begin() == state->next_ack) {
          state->stored.erase(state->stored.begin());
          if (auto r = state->refused.find(state->next_ack); r != state->refused.end()) {
            kelo_link::Refusal* refusal = ack.add_refused();
            refusal->set_sequence(r->first);
            refusal->set_code(static_cast<int>(r->second.error_code()));
            refusal->set_description(r->second.error_message());
            state->refused.erase(r);
          }
          ++state->next_ack;
        }
        through = state->next_ack - 1;
      }
      if (through <= acked_through) continue;
      ack.set_through(through);
      if (!stream->Write(ack)) return;
      acked_through = through;
    }
  });

  grpc::Status result = grpc::Status::OK;
  protocol::PublishRequest request;
  uint64_t next = 0;  // the number the next message must have; 0: any
  while (stream->Read(&request)) {
    if (gateway_.stopping()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
      break;
    }
    const uint64_t first = request.first_sequence();
    if (first == 0 || (next != 0 && first != next)) {
      result = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            platform::Sprintf("publish stream: message number %llu where %llu was due",
                                              static_cast<unsigned long long>(first),
                                              static_cast<unsigned long long>(next)));
      break;
    }
    if (next == 0) {
      std::lock_guard lock(state->mu);
      state->next_ack = first;
    }
    if (platform::Error err = gateway_.EnsureStream()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
      break;
    }
    std::string failure;
    for (int i = 0; i < request.messages_size() && failure.empty(); ++i) {
      const uint64_t seq = first + static_cast<uint64_t>(i);
      const protocol::StreamedMessage& m = request.messages(i);
      // A topic NATS cannot take is refused, as Publish refuses it: this
      // message is acknowledged as refused and the stream goes on.
      if (grpc::Status st = gateway_.CheckTopic(m.message().topic()); !st.ok()) {
        platform::Logf("publish: topic %s, %zu bytes, refused: %s", Quoted(m.message().topic()).c_str(),
                       m.message().payload().size(), st.error_message().c_str());
        std::lock_guard lock(state->mu);
        state->refused.emplace(seq, st);
        state->stored.insert(seq);
        if (seq == state->next_ack) state->cv.notify_all();
        continue;
      }
      {
        std::string connection = gateway_.ConnectionId();
        std::lock_guard lock(state->mu);
        if (state->failure.empty() && state->pending > 0 && connection != state->connection) {
          state->failure = "the connection to NATS was made again with messages in flight";
          state->cv.notify_all();
        }
        if (!state->failure.empty()) {
          failure = state->failure;
          break;
        }
        state->connection = std::move(connection);
        ++state->pending;
      }
      failure = gateway_.PublishAsync(
          m.message(), m.id(),
          [this, state, seq, client, msg = m.message()](bool ok, uint64_t stored_as, bool duplicate,
                                                        const std::string& why) {
            if (ok && duplicate) {
              platform::Logf("publish stream: topic %s, %zu bytes, sent again and already stored: not stored twice",
                             Quoted(msg.topic()).c_str(), msg.payload().size());
            } else if (ok) {
              gateway_.LogStored(client, msg, stored_as);
            } else {
              platform::Logf("publish: topic %s, %zu bytes, not stored: %s", Quoted(msg.topic()).c_str(),
                             msg.payload().size(), why.c_str());
            }
            std::lock_guard lock(state->mu);
            --state->pending;
            if (ok) {
              state->stored.insert(seq);
            } else if (state->failure.empty()) {
              state->failure = why;
            }
            // The writer waits for the oldest unacknowledged one, for the
            // last answer due, or for a failure.
            if (!ok || seq == state->next_ack || state->pending == 0) state->cv.notify_all();
          });
      if (!failure.empty()) {
        // Not sent: no answer will come for it.
        std::lock_guard lock(state->mu);
        --state->pending;
      }
    }
    if (!failure.empty()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not stored: " + failure);
      break;
    }
    next = first + static_cast<uint64_t>(request.messages_size());
  }
  {
    std::lock_guard lock(state->mu);
    if (result.ok() && !state->failure.empty()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not stored: " + state->failure);
    }
  }
  writer.request_stop();
  writer.join();
  return result;
}

}  // namespace kelo::broker
