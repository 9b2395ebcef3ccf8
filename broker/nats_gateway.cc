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

std::string HeaderValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string FromHeaderValue(std::string_view value) {
  const auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

std::string JetStreamMsgId(std::string_view publisher, std::string_view topic, std::string_view id) {
  const auto printable = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
  };
  const std::string token = SubjectToken(topic);
  if (publisher.size() + token.size() + id.size() + 2 <= kMaxReadableMsgId && printable(publisher) &&
      printable(id) && publisher.find('/') == std::string_view::npos &&
      (publisher.empty() || publisher.front() != '#')) {
    std::string out(publisher);
    out.append("/").append(token).append("/").append(id);
    return out;
  }
  const platform::Key128 key = protocol::RepeatKey(publisher, topic, id);
  return platform::Sprintf("#%016llx%016llx", static_cast<unsigned long long>(key.hi),
                           static_cast<unsigned long long>(key.lo));
}

bool ValidNatsName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    if (!PlainByte(c) && c != '_') return false;
  }
  return true;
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
  if (grpc::Status st = Allowed(options_.access, *ctx, Action::kPublish, req->topic()); !st.ok()) return st;
  if (grpc::Status st = CheckTopic(req->topic()); !st.ok()) {
    platform::Logf("publish: a topic of %zu bytes, %zu bytes, refused: %s", req->topic().size(),
                   req->payload().size(), st.error_message().c_str());
    return st;
  }
  if (grpc::Status st = CheckMessage(*req); !st.ok()) {
    platform::Logf("publish: topic %s, %zu bytes, refused: %s", Quoted(req->topic()).c_str(), req->payload().size(),
                   st.error_message().c_str());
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
    grpc::Status sent = PublishAsync(*req, nullptr, [answer](bool ok, uint64_t seq, bool, const std::string& why) {
      std::lock_guard lock(answer->mu);
      answer->done = true;
      answer->stored = ok;
      answer->sequence = seq;
      answer->failure = why;
      answer->cv.notify_all();
    });
    if (sent.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
      platform::Logf("publish: topic %s, %zu bytes, refused: %s", Quoted(req->topic()).c_str(),
                     req->payload().size(), sent.error_message().c_str());
      return sent;
    }
    failure = sent.error_message();
    if (!sent.ok()) break;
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

std::shared_ptr<NatsGateway::Stream> NatsGateway::Register(const std::string& topic) {
  auto stream = std::make_shared<Stream>();
  std::multimap<std::string, std::shared_ptr<Stream>>::iterator at;
  {
    std::lock_guard lock(mu_);
    at = streams_.emplace(topic, stream);
  }
  // The handle the caller keeps: its end takes the stream out of the table.
  return std::shared_ptr<Stream>(stream.get(), [this, at, stream](Stream*) mutable {
    std::lock_guard lock(mu_);
    streams_.erase(at);
    stream.reset();
  });
}

grpc::Status NatsGateway::Unsubscribe(grpc::ServerContext* ctx, const protocol::Message* req,
                                      google::protobuf::Empty*) {
  if (grpc::Status st = Allowed(options_.access, *ctx, Action::kUnsubscribe, req->topic()); !st.ok()) return st;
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
  if (grpc::Status st = Allowed(options_.access, *ctx, Action::kSubscribe, req->topic()); !st.ok()) return st;
  std::string durable;
  const auto& md = ctx->client_metadata();
  if (auto it = md.find(protocol::kDurableMetadataKey); it != md.end()) {
    durable.assign(it->second.data(), it->second.size());
    if (!protocol::ValidDurableName(durable)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          std::string(protocol::kDurableMetadataKey) + ": use 1 to 64 letters, digits, '-' or '_'");
    }
  }
  if (grpc::Status st = CheckTopic(req->topic()); !st.ok()) return st;
  if (platform::Error err = EnsureStream()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());

  Consumer consumer(*this, Subject(req->topic()), durable.empty() ? RandomName() : durable, !durable.empty());
  if (grpc::Status st = consumer.Start(); !st.ok()) {
    platform::Logf("subscribe: topic %s: %s", Quoted(req->topic()).c_str(), st.error_message().c_str());
    return st;
  }
  const std::shared_ptr<Stream> stream = Register(req->topic());
  // Registered and reading from JetStream: the subscriber may rely on
  // everything published from now on reaching it.
  writer->SendInitialMetadata();
  platform::Logf("subscribe: topic %s, consumer %s%s", Quoted(req->topic()).c_str(), consumer.name().c_str(),
                 durable.empty() ? "" : " (durable)");

  grpc::Status result;
  bool trouble = false;  // logged once per spell of failures
  int empty_pulls = 0;   // in a row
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
      if (s == NATS_TIMEOUT) {
        // Idle, or starved (see Consumer::Starved): then made afresh.
        if (++empty_pulls % kStarvedAfterEmptyPulls == 0 && consumer.Starved()) {
          platform::Logf("subscribe: topic %s, consumer %s: JetStream holds messages it does not deliver; "
                         "making the consumer afresh",
                         Quoted(req->topic()).c_str(), consumer.name().c_str());
          consumer.Unbind();
        }
        continue;
      }
      empty_pulls = 0;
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
  return result;
}

void NatsGateway::Stop() {
  stopping_ = true;
  connector_.request_stop();
}

}  // namespace kelo::broker
