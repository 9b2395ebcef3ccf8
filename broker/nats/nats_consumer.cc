#include "broker/nats/nats_consumer.h"

#include <nats/nats.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "broker/nats/nats_names.h"
#include "platform/log.h"

namespace kelo::broker {

namespace {

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

int64_t Millis(platform::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(d)).count();
}

// Where a durable consumer's subscriber resumes: after the last message
// acknowledged, and never before the start sequence the consumer was made
// with. Every consumer of a durable name is made at an explicit start (the
// first at the stream's next sequence, each one made afresh after what its
// subscriber was done with), so the start of the first subscription is
// carried over every remake under NAME and NAME~b. The floor alone will not
// do: JetStream reports an acknowledgement floor of 0 for a consumer that has
// acknowledged nothing, whatever it was made at, which would send the
// durable back to the topic's first message.
uint64_t ResumeAt(const jsConsumerInfo& ci) {
  uint64_t at = ci.AckFloor.Stream + 1;
  if (ci.Config != nullptr && ci.Config->DeliverPolicy == js_DeliverByStartSequence) {
    at = std::max<uint64_t>(at, ci.Config->OptStartSeq);
  }
  return at;
}

}  // namespace

std::string RandomConsumerName() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  return platform::Sprintf("sub_%016llx", static_cast<unsigned long long>(dist(rd)));
}

// What one binding's deliveries are checked against. Owned by the inbox
// subscription's callbacks: freed by its completion callback, after the
// last delivery.
struct Consumer::Binding {
  std::weak_ptr<ConsumerOwner> owner;
  uint64_t generation = 0;
  // The delivery thread's own (one binding's messages come one at a time).
  uint64_t delivered = 0;  // deliveries handed on since the consumer was made
  bool broken = false;
  // The pull under way: what it may still bring. Set by Pull.
  std::mutex mu;
  int batch = 0;             // guarded by mu; asked for
  int batch_left = 0;        // guarded by mu
  int64_t bytes_left = 0;    // guarded by mu; 0: no limit
};

Consumer::Consumer(NatsLink& link, std::string subject, std::string name, bool durable, ConsumerLimits limits)
    : link_(link),
      subject_(std::move(subject)),
      base_(std::move(name)),
      durable_(durable),
      limits_(limits),
      name_(base_),
      pull_subject_("$JS.API.CONSUMER.MSG.NEXT." + link.options().stream + "." + base_) {}

Consumer::~Consumer() { Unbind(); }

void Consumer::Remove() {
  Unbind();
  bool created = false;
  std::string name;
  {
    std::lock_guard lock(mu_);
    created = created_;
    name = name_;
  }
  std::shared_ptr<NatsConnection> conn = link_.Current();
  if (!durable_ && created && conn && !link_.stopping()) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = Millis(link_.options().timeout);
    js_DeleteConsumer(conn->js, link_.options().stream.c_str(), name.c_str(), &jo, nullptr);
  }
}

platform::Error Consumer::Delete(const std::string& name) {
  std::shared_ptr<NatsConnection> conn = link_.Current();
  if (!conn) return platform::Error(kNoNatsYet);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Millis(link_.options().timeout);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_DeleteConsumer(conn->js, link_.options().stream.c_str(), name.c_str(), &jo, &jerr);
  if (s != NATS_OK && s != NATS_NOT_FOUND) return platform::Error("remove consumer " + name + ": " + NatsText(s, jerr));
  return {};
}

grpc::Status Consumer::Claim(const char* description) const {
  if (limits_.owner.empty()) return grpc::Status::OK;
  const std::optional<std::string> owner = DurableOwnerIn(description != nullptr ? description : "");
  if (!owner || owner->empty() || *owner == limits_.owner) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "durable name " + base_ + " belongs to another client");
}

grpc::Status Consumer::CheckRoom(NatsConnection& conn) const {
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Millis(link_.options().timeout);
  jsConsumerInfoList* list = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_Consumers(&list, conn.js, link_.options().stream.c_str(), &jo, &jerr);
  if (s == NATS_NOT_FOUND) return grpc::Status::OK;  // none yet
  if (s != NATS_OK) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "list consumers: " + NatsText(s, jerr));
  // A durable consumer may stand under two names for a moment (NAME~b):
  // counted once.
  std::set<std::string> all, mine;
  for (int i = 0; i < list->Count; ++i) {
    const jsConsumerInfo* ci = list->List[i];
    if (ci == nullptr || ci->Config == nullptr || ci->Name == nullptr) continue;
    const std::optional<std::string> owner =
        DurableOwnerIn(ci->Config->Description != nullptr ? ci->Config->Description : "");
    if (!owner) continue;
    std::string name = ci->Name;
    if (name.ends_with("~b")) name.resize(name.size() - 2);
    all.insert(name);
    if (!limits_.owner.empty() && *owner == limits_.owner) mine.insert(name);
  }
  jsConsumerInfoList_Destroy(list);
  if (all.size() >= kMaxDurables) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        platform::Sprintf("durable name %s: the stream holds %zu durable consumers, at most %zu",
                                          base_.c_str(), all.size(), kMaxDurables));
  }
  if (mine.size() >= kMaxDurablesPerClient) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        platform::Sprintf("durable name %s: this client has made %zu durable consumers, at most %zu",
                                          base_.c_str(), mine.size(), kMaxDurablesPerClient));
  }
  return grpc::Status::OK;
}

grpc::Status Consumer::Start(std::weak_ptr<ConsumerOwner> owner, uint64_t& generation, uint64_t& from) {
  if (durable_) {
    std::shared_ptr<NatsConnection> conn = link_.Current();
    if (!conn) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNoNatsYet);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = Millis(link_.options().timeout);
    // The subscriber's place is held under one of the two names (both when a
    // gateway died in the middle of making it afresh): the furthest counts.
    bool found = false;
    std::string current = base_;
    uint64_t next = 0;
    int64_t newest = -1;
    for (const std::string& name : {base_, Twin(base_)}) {
      jsConsumerInfo* ci = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      natsStatus s = js_GetConsumerInfo(&ci, conn->js, link_.options().stream.c_str(), name.c_str(), &jo, &jerr);
      if (s == NATS_NOT_FOUND) continue;
      if (s != NATS_OK) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "look up consumer " + name + ": " + NatsText(s, jerr));
      }
      const char* filter = ci->Config != nullptr ? ci->Config->FilterSubject : nullptr;
      const bool same = filter != nullptr && subject_ == filter;
      grpc::Status claimed = Claim(ci->Config != nullptr ? ci->Config->Description : nullptr);
      next = std::max(next, ResumeAt(*ci));
      if (ci->Created > newest) {
        newest = ci->Created;
        current = name;
      }
      jsConsumerInfo_Destroy(ci);
      if (!claimed.ok()) return claimed;
      if (!same) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "durable consumer " + base_ + " follows another topic");
      }
      found = true;
    }
    if (found) {
      {
        std::lock_guard lock(mu_);
        created_ = true;
        name_ = current;
      }
      platform::Result<uint64_t> made = Restart(std::move(owner), next);
      if (!made.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, made.error().text());
      generation = made.value();
      from = next;
      return grpc::Status::OK;
    }
    if (grpc::Status room = CheckRoom(*conn); !room.ok()) return room;
  }
  Unbind();
  // A plain consumer delivers what is stored from now on; a new durable one
  // the same, but made at an explicit start, which it keeps.
  uint64_t first = 0;
  if (durable_) {
    platform::Result<uint64_t> now = NextStreamSequence();
    if (!now.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, now.error().text());
    first = now.value();
  }
  if (platform::Error err = Create(base_, first, std::move(owner), &from)) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
  }
  std::lock_guard lock(mu_);
  generation = generation_;
  return grpc::Status::OK;
}

platform::Result<uint64_t> Consumer::NextStreamSequence() {
  std::shared_ptr<NatsConnection> conn = link_.Current();
  if (!conn) return platform::Error(kNoNatsYet);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Millis(link_.options().timeout);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, conn->js, link_.options().stream.c_str(), &jo, &jerr);
  if (s != NATS_OK) return platform::Error("look up stream " + link_.options().stream + ": " + NatsText(s, jerr));
  const uint64_t next = si->State.LastSeq + 1;
  jsStreamInfo_Destroy(si);
  return next;
}

platform::Result<uint64_t> Consumer::Restart(std::weak_ptr<ConsumerOwner> owner, uint64_t from) {
  Unbind();
  std::string current;
  {
    std::lock_guard lock(mu_);
    current = name_;
  }
  if (!durable_) {
    if (platform::Error err = Delete(current)) return err;
    if (platform::Error err = Create(current, from, std::move(owner), nullptr)) return err;
  } else {
    // The new place first, under the other name (a leftover of that name
    // goes: the current one holds the place meanwhile), the old one after.
    const std::string next = Twin(current);
    if (platform::Error err = Delete(next)) return err;
    if (platform::Error err = Create(next, from, std::move(owner), nullptr)) return err;
    if (platform::Error err = Delete(current)) {
      // Both stay for now; the next Start takes the furthest place.
      platform::Logf("subscribe: consumer %s: %s; it stays beside %s", base_.c_str(), err.text().c_str(),
                     next.c_str());
    }
  }
  std::lock_guard lock(mu_);
  return generation_;
}

platform::Error Consumer::Create(const std::string& name, uint64_t from, std::weak_ptr<ConsumerOwner> owner,
                                 uint64_t* start) {
  const std::string& stream = link_.options().stream;
  std::shared_ptr<NatsConnection> conn = link_.Current();
  if (!conn) return platform::Error(kNoNatsYet);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Millis(link_.options().timeout);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = name.c_str();
  cc.FilterSubject = subject_.c_str();
  cc.AckPolicy = js_AckAll;
  cc.AckWait = Nanos(limits_.ack_wait);
  cc.MaxAckPending = limits_.max_ack_pending;
  if (from == 0) {
    cc.DeliverPolicy = js_DeliverNew;
  } else {
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = from;
  }
  const std::string description = DurableDescription(limits_.owner);
  if (!durable_) {
    cc.InactiveThreshold = Nanos(kIdleConsumer);
  } else {
    cc.Description = description.c_str();
    if (link_.options().durable_idle > 0) cc.InactiveThreshold = link_.options().durable_idle;
  }
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddConsumer(&ci, conn->js, stream.c_str(), &cc, &jo, &jerr);
  if (s != NATS_OK) return platform::Error("create consumer " + name + ": " + NatsText(s, jerr));
  // In a cluster whose leaders are changing, the answer may describe a
  // consumer of the name that was not removed first: only the one asked for
  // will do.
  if (ci->Config == nullptr || ci->Config->DeliverPolicy != cc.DeliverPolicy ||
      (from != 0 && ci->Config->OptStartSeq != from)) {
    jsConsumerInfo_Destroy(ci);
    return platform::Error("create consumer " + name + ": JetStream answered with another consumer of the name");
  }
  // The stream sequence the consumer stands at: the next message due comes
  // after it.
  if (start != nullptr) *start = from != 0 ? from : ci->Delivered.Stream + 1;
  jsConsumerInfo_Destroy(ci);

  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return platform::Error("bind consumer " + name + ": out of memory");
  const std::string inbox_name = inbox;
  natsInbox_Destroy(inbox);
  auto binding = std::make_shared<Binding>();
  binding->owner = std::move(owner);
  {
    std::lock_guard lock(mu_);
    created_ = true;
    binding->generation = ++generation_;
  }
  // The subscription's callbacks hold the binding through this closure,
  // which its completion callback frees; this consumer holds it too, so a
  // pull made while a connection closed for good completes the subscription
  // touches memory that is still there.
  auto* closure = new std::shared_ptr<Binding>(binding);
  natsSubscription* sub = nullptr;
  s = natsConnection_Subscribe(&sub, conn->nc, inbox_name.c_str(), &Consumer::OnMessage, closure);
  if (s == NATS_OK) {
    s = natsSubscription_SetOnCompleteCB(
        sub, [](void* c) { delete static_cast<std::shared_ptr<Binding>*>(c); }, closure);
    if (s != NATS_OK) {
      // Without the completion callback nothing would free the closure:
      // mark the binding broken and let the closure go with the process.
      binding->broken = true;
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
      return platform::Error("bind consumer " + name + ": " + NatsText(s));
    }
  } else {
    delete closure;
    return platform::Error("bind consumer " + name + ": " + NatsText(s));
  }
  std::lock_guard lock(mu_);
  sub_ = sub;
  binding_ = std::move(binding);
  inbox_ = inbox_name;
  connection_ = std::move(conn);
  name_ = name;
  pull_subject_ = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + name;
  return {};
}

void Consumer::Unbind() {
  natsSubscription* sub = nullptr;
  {
    std::lock_guard lock(mu_);
    sub = sub_;
    sub_ = nullptr;
    binding_.reset();  // the subscription's callbacks keep theirs until it completes
    connection_.reset();
    ++generation_;       // what the old binding still delivers is stale
  }
  if (sub != nullptr) {
    (void)natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
}

bool Consumer::Pull(uint64_t generation, int batch, int64_t max_bytes) {
  std::lock_guard lock(mu_);
  if (sub_ == nullptr || generation != generation_ || binding_ == nullptr) return false;
  {
    std::lock_guard pull(binding_->mu);
    binding_->batch = binding_->batch_left = batch;
    binding_->bytes_left = max_bytes;
  }
  const std::string request =
      max_bytes > 0 ? platform::Sprintf("{\"batch\":%d,\"max_bytes\":%lld,\"expires\":%lld}", batch,
                                        static_cast<long long>(max_bytes), static_cast<long long>(Nanos(kPullExpires)))
                    : platform::Sprintf("{\"batch\":%d,\"expires\":%lld}", batch,
                                        static_cast<long long>(Nanos(kPullExpires)));
  return natsConnection_PublishRequest(connection_->nc, pull_subject_.c_str(), inbox_.c_str(), request.data(),
                                       static_cast<int>(request.size())) == NATS_OK;
}

void Consumer::Ack(uint64_t generation, const std::string& reply) {
  std::lock_guard lock(mu_);
  if (reply.empty() || sub_ == nullptr || generation != generation_) return;
  (void)natsConnection_PublishString(connection_->nc, reply.c_str(), "+ACK");
}

void Consumer::Flush(int64_t ms) {
  std::shared_ptr<NatsConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = connection_;
  }
  if (conn) (void)natsConnection_FlushTimeout(conn->nc, ms);
}

void Consumer::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Binding* b = static_cast<std::shared_ptr<Binding>*>(closure)->get();
  std::shared_ptr<ConsumerOwner> owner = b->owner.lock();
  if (!owner || b->broken) {
    natsMsg_Destroy(msg);
    return;
  }
  const char* reply = natsMsg_GetReply(msg);
  const std::string_view reply_view = reply != nullptr ? reply : "";
  if (reply_view.rfind("$JS.ACK.", 0) != 0) {
    // A status ending (or keeping alive) the pull: 100 a heartbeat, 404 and
    // 408 nothing (more) to deliver, 409 the bytes asked for are reached, or
    // a change on JetStream's side (the consumer removed, a new leader).
    const char* code = nullptr;
    const char* text = nullptr;
    (void)natsMsgHeader_Get(msg, "Status", &code);
    (void)natsMsgHeader_Get(msg, "Description", &text);
    const std::string status = code != nullptr ? code : "";
    const std::string description = text != nullptr ? text : "";
    natsMsg_Destroy(msg);
    if (status == "100") return;
    // A pull ended by a change on JetStream's side that loses no delivery
    // (a new leader, a server shutting down) is made again, as a pull that
    // ran out: the consumer and its place stay.
    const bool over = status == "409" && (description.find("MaxBytes") != std::string::npos ||
                                          description.find("Leadership Change") != std::string::npos ||
                                          description.find("Server Shutdown") != std::string::npos);
    if (status == "409" && description.find("MaxBytes") != std::string::npos) {
      bool none = false;
      {
        std::lock_guard pull(b->mu);
        none = b->batch_left == b->batch;
      }
      if (none) {
        owner->Oversized(b->generation);
        return;
      }
    }
    if (status == "404" || status == "408" || over) {
      owner->PullDone(b->generation);
      return;
    }
    b->broken = true;
    owner->Broken(b->generation, "pull answered " + status + (description.empty() ? "" : " " + description));
    return;
  }
  const std::optional<AckReply> meta = ParseAckReply(reply_view);
  if (!meta || meta->consumer_sequence != b->delivered + 1 || meta->delivered != 1) {
    natsMsg_Destroy(msg);
    b->broken = true;
    owner->Broken(b->generation, "a delivery out of turn");
    return;
  }
  ++b->delivered;
  bool done = false;
  {
    std::lock_guard pull(b->mu);
    --b->batch_left;
    const bool limited = b->bytes_left > 0;
    b->bytes_left -= natsMsg_GetDataLength(msg);
    done = b->batch_left <= 0 || (limited && b->bytes_left <= 0);
  }
  owner->Take(b->generation, msg, meta->stream_sequence);
  if (done) owner->PullDone(b->generation);
}

}  // namespace kelo::broker
