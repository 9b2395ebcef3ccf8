#include "broker/broker.h"

#include <grpc/grpc_security_constants.h>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace kelo::broker {

std::string Quoted(const std::string& topic) {
  protocol::Message m;
  m.set_topic(topic);
  const std::string text = protocol::TextForm(m);  // topic:"..." plus a space
  return text.empty() ? "\"\"" : text.substr(6, text.size() - 7);
}

std::string ClientPart(const grpc::ServerContext& ctx) {
  const std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return "";
  const std::vector<grpc::string_ref> subject = auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME);
  if (subject.empty()) return "";
  return ", client " + platform::Quote(std::string_view(subject.front().data(), subject.front().size()));
}

namespace {

// The MESSAGE value of an agent's payload piece, decoded, at most `max`
// bytes; `cut` tells whether there was more (or the piece ended inside it).
// nullopt when the piece holds no MESSAGE member.
std::optional<std::string> EntryMessage(std::string_view payload, size_t max, bool& cut) {
  // Inside a JSON string a quote is always escaped, so this finds the member
  // name only.
  constexpr std::string_view kKey = "\"MESSAGE\":\"";
  const size_t at = payload.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  cut = true;  // until the closing quote is seen
  size_t i = at + kKey.size();
  while (i < payload.size() && out.size() < max) {
    const char c = payload[i];
    if (c == '"') {
      cut = false;
      break;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= payload.size()) break;
    const char e = payload[i + 1];
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
      out.push_back(kTo[k]);
      i += 2;
      continue;
    }
    if (e != 'u' || i + 6 > payload.size()) break;
    uint32_t cp = 0;
    for (size_t d = i + 2; d < i + 6; ++d) {
      const char h = payload[d];
      cp = cp * 16 + static_cast<uint32_t>(h >= 'a' ? h - 'a' + 10 : h >= 'A' ? h - 'A' + 10 : h - '0');
    }
    platform::AppendUtf8(out, cp);
    i += 6;
  }
  // Full exactly at the closing quote: nothing was left out.
  if (cut && out.size() <= max && i < payload.size() && payload[i] == '"') cut = false;
  if (out.size() > max) {
    out.resize(max);
    cut = true;
  }
  // Cut on a character boundary: drop a partial UTF-8 sequence at the end.
  if (cut) {
    size_t keep = out.size();
    size_t back = 0;
    while (back < 4 && back < keep && (static_cast<unsigned char>(out[keep - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back < keep) {
      const unsigned char lead = static_cast<unsigned char>(out[keep - 1 - back]);
      const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > back + 1) out.resize(keep - 1 - back);
    }
  }
  return out;
}

}  // namespace

std::string PublishLineTail(const protocol::Message& message, bool log_payloads) {
  if (log_payloads) return ": " + protocol::TextForm(message);
  bool cut = false;
  std::optional<std::string> text = EntryMessage(message.payload(), kMessageShown, cut);
  if (!text) return "";
  if (cut) text->append("\u2026");
  return ": MESSAGE " + platform::Quote(*text);
}

// One subscriber's stream. gRPC allows one operation of each kind at a time
// and no write or finish racing the initial metadata, so the stream runs one
// operation at a time: the initial metadata first, then each queued message,
// then the finish. gRPC's Start* calls are made outside the stream's lock,
// since a reaction may run on the calling thread.
class Stream final : public grpc::ServerWriteReactor<protocol::Message> {
 public:
  Stream(Broker* broker, std::string topic) : broker_(broker), topic_(std::move(topic)) {}

  // Sends the initial metadata: the subscriber's sign that it is registered.
  void Open() { StartSendInitialMetadata(); }

  // Queues a message; false when it was dropped (queue full or stream
  // ending).
  bool Deliver(const protocol::Message& msg) {
    {
      std::lock_guard lock(mu_);
      if (ending_ || queue_.size() >= Broker::kMaxQueued) return false;
      queue_.push_back(msg);
    }
    Continue();
    return true;
  }

  // Ends the stream with `status` once the operation under way, if any, is
  // done; queued messages are dropped.
  void End(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (ending_) return;
      ending_ = true;
      queue_.clear();
      end_status_ = std::move(status);
    }
    Continue();
  }

  void OnSendInitialMetadataDone(bool ok) override { OperationDone(ok); }
  void OnWriteDone(bool ok) override { OperationDone(ok); }
  void OnCancel() override { End(grpc::Status::CANCELLED); }

  void OnDone() override {
    // Releases the broker's reference, the last one but for a publish under
    // way: nothing may touch this object afterwards.
    broker_->Forget(topic_, this);
  }

 private:
  void OperationDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (!ok && !ending_) {
        // The subscriber has gone: nothing more can be sent.
        ending_ = true;
        queue_.clear();
        end_status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "subscriber went away");
      }
    }
    Continue();
  }

  // Starts the next operation unless one is under way: the finish once
  // ending, else the next queued message.
  void Continue() {
    std::optional<grpc::Status> finish;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (busy_ || finished_) return;
      if (ending_) {
        finished_ = true;
        finish = std::move(end_status_);
      } else if (!queue_.empty()) {
        busy_ = write = true;
        current_ = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (finish) Finish(std::move(*finish));
    if (write) StartWrite(&current_);
  }

  Broker* const broker_;
  const std::string topic_;
  std::mutex mu_;
  std::deque<protocol::Message> queue_;               // guarded by mu_
  bool busy_ = true;                                  // guarded by mu_; the initial metadata first
  bool ending_ = false;                               // guarded by mu_
  bool finished_ = false;                             // guarded by mu_
  grpc::Status end_status_;                           // guarded by mu_
  protocol::Message current_;                         // owned by the write under way
};

Broker::Broker(Options options) : options_(options) {}

Broker::~Broker() = default;

grpc::Status Broker::Publish(grpc::ServerContext* ctx, const protocol::Message* req,
                             google::protobuf::Empty*) {
  return Deliver(*ctx, *req, true);
}

bool Broker::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

grpc::Status Broker::Deliver(const grpc::ServerContext& ctx, const protocol::Message& msg, bool delay) {
  std::vector<std::shared_ptr<Stream>> targets;
  {
    std::unique_lock lock(mu_);
    if (delay && options_.publish_delay > 0) {
      stop_cv_.wait_for(lock, std::chrono::nanoseconds(options_.publish_delay),
                        [&] { return stopping_; });
    }
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
    if (auto it = streams_.find(msg.topic()); it != streams_.end()) {
      for (auto& [raw, stream] : it->second) targets.push_back(stream);
    }
  }
  size_t delivered = 0;
  for (auto& stream : targets) {
    if (stream->Deliver(msg)) {
      ++delivered;
    } else {
      platform::Logf("dropped a message for a subscriber of topic %s that is ending or too slow",
                     Quoted(msg.topic()).c_str());
    }
  }
  std::string line = platform::Sprintf("publish: topic %s, %zu bytes, delivered to %zu of %zu",
                                       Quoted(msg.topic()).c_str(), msg.payload().size(),
                                       delivered, targets.size());
  line.append(ClientPart(ctx));
  line.append(PublishLineTail(msg, options_.log_payloads));
  platform::Log(line);
  return grpc::Status::OK;
}

grpc::Status BrokerStreams::PublishStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<protocol::PublishAck, protocol::PublishRequest>* stream) {
  protocol::PublishRequest request;
  protocol::PublishAck ack;
  std::shared_ptr<RecentIds> recent;
  uint64_t next = 0;  // the number the next message must have; 0: any
  while (stream->Read(&request)) {
    if (!recent) recent = recent_.For(request.publisher());
    const uint64_t first = request.first_sequence();
    if (first == 0 || (next != 0 && first != next)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          platform::Sprintf("publish stream: message number %llu where %llu was due",
                                            static_cast<unsigned long long>(first),
                                            static_cast<unsigned long long>(next)));
    }
    if (broker_.stopping()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
    for (const protocol::StreamedMessage& m : request.messages()) {
      if (recent->SeenBefore(m.id())) {
        platform::Logf("publish stream: topic %s, %zu bytes, sent again and already delivered (id %s): not "
                       "delivered twice",
                       Quoted(m.message().topic()).c_str(), m.message().payload().size(),
                       platform::Quote(m.id()).c_str());
        continue;
      }
      grpc::Status delivered = broker_.Deliver(*ctx, m.message(), false);
      if (!delivered.ok()) return delivered;
    }
    next = first + static_cast<uint64_t>(request.messages_size());
    if (request.messages_size() == 0) continue;
    ack.set_through(next - 1);
    if (!stream->Write(ack)) break;
  }
  return grpc::Status::OK;
}

grpc::Status Broker::Unsubscribe(grpc::ServerContext*, const protocol::Message* req,
                                 google::protobuf::Empty*) {
  std::vector<std::shared_ptr<Stream>> ending;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(req->topic()); it != streams_.end()) {
      for (auto& [raw, stream] : it->second) ending.push_back(stream);
    }
  }
  for (auto& stream : ending) stream->End(grpc::Status::OK);
  platform::Logf("unsubscribe: topic %s, ended %zu stream(s)", Quoted(req->topic()).c_str(),
                 ending.size());
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<protocol::Message>* Broker::Subscribe(grpc::CallbackServerContext*,
                                                               const protocol::Message* req) {
  auto stream = std::make_shared<Stream>(this, req->topic());
  size_t count = 0;
  bool stopping = false;
  {
    // Registered first, acknowledged second: once the client has the initial
    // metadata, every later publish on the topic reaches this stream. The
    // table keeps the stream alive until gRPC is done with it.
    std::lock_guard lock(mu_);
    stopping = stopping_;
    auto& topic = streams_[req->topic()];
    topic.emplace(stream.get(), stream);
    count = topic.size();
  }
  Stream* raw = stream.get();
  raw->Open();
  if (stopping) {
    raw->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down"));
    return raw;
  }
  platform::Logf("subscribe: topic %s, %zu stream(s)", Quoted(req->topic()).c_str(), count);
  return raw;
}

void Broker::Stop() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [topic, streams] : streams_) {
      for (auto& [raw, stream] : streams) all.push_back(stream);
    }
  }
  stop_cv_.notify_all();
  for (auto& stream : all) {
    stream->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down"));
  }
}

void Broker::Forget(const std::string& topic, Stream* stream) {
  std::shared_ptr<Stream> last;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = streams_.find(topic);
  if (it == streams_.end()) return;
  auto at = it->second.find(stream);
  if (at != it->second.end()) {
    last = std::move(at->second);
    it->second.erase(at);
  }
  if (it->second.empty()) streams_.erase(it);
}

}  // namespace kelo::broker
