#include "broker/access.h"

#include <fnmatch.h>
#include <grpc/grpc_security_constants.h>
#include <yaml-cpp/yaml.h>

#include "broker/broker.h"
#include "platform/file.h"
#include "platform/log.h"

namespace kelo::broker {

namespace {

constexpr size_t kMaxAccessFileBytes = 1 << 20;
// Clients whose last refusal line is remembered; more (a flood of distinct
// certificates) start the count afresh.
constexpr size_t kLoggedClients = 4096;
constexpr std::chrono::minutes kLogEvery{1};

constexpr const char* kActionKeys[] = {"publish", "subscribe", "unsubscribe"};
constexpr const char* kActionTexts[] = {"publish to", "subscribe to", "unsubscribe from"};

bool Matches(const std::string& pattern, std::string_view text) {
  const std::string t(text);
  return ::fnmatch(pattern.c_str(), t.c_str(), 0) == 0;
}

}  // namespace

ClientIdentity IdentityOf(const grpc::ServerContextBase& ctx) {
  ClientIdentity id;
  const std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return id;
  for (const grpc::string_ref& v : auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME)) {
    id.subject.assign(v.data(), v.size());
    break;
  }
  for (const grpc::string_ref& v : auth->FindPropertyValues(GRPC_PEER_DNS_PROPERTY_NAME)) {
    id.dns.emplace_back(v.data(), v.size());
  }
  return id;
}

platform::Result<AccessPolicy> AccessPolicy::Parse(const std::string& yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return platform::Error("not YAML: " + e.msg);
  }
  if (!root.IsMap() || !root["clients"] || !root["clients"].IsSequence()) {
    return platform::Error("a mapping with the list \"clients\" is due");
  }
  for (const auto& kv : root) {
    const std::string key = kv.first.Scalar();
    if (key != "clients") return platform::Error("unknown key " + platform::Quote(key));
  }
  AccessPolicy policy;
  size_t n = 0;
  for (const YAML::Node& node : root["clients"]) {
    ++n;
    const std::string where = "entry " + std::to_string(n) + ": ";
    if (!node.IsMap()) return platform::Error(where + "a mapping is due");
    Entry e;
    for (const auto& kv : node) {
      const std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      if (key == "subject" || key == "dns") {
        if (!v.IsScalar() || v.Scalar().empty()) return platform::Error(where + key + " must be a text");
        (key == "subject" ? e.subject : e.dns) = v.Scalar();
        continue;
      }
      size_t action = 0;
      while (action < 3 && key != kActionKeys[action]) ++action;
      if (action == 3) return platform::Error(where + "unknown key " + platform::Quote(key));
      if (!v.IsSequence()) return platform::Error(where + key + " must be a list of topic patterns");
      for (const YAML::Node& topic : v) {
        if (!topic.IsScalar()) return platform::Error(where + key + " must be a list of topic patterns");
        e.topics[action].push_back(topic.Scalar());
      }
    }
    if (e.subject.empty() == e.dns.empty()) return platform::Error(where + "give exactly one of subject and dns");
    policy.entries_.push_back(std::move(e));
  }
  return policy;
}

platform::Result<AccessPolicy> AccessPolicy::Load(const std::string& path) {
  platform::FileContents f = platform::ReadRegularFile(path, kMaxAccessFileBytes);
  if (!f.ok()) return platform::Error(f.failure->Text(path));
  platform::Result<AccessPolicy> parsed = Parse(f.data);
  if (!parsed.ok()) return platform::Error("access file " + path + ": " + parsed.error().text());
  return parsed;
}

bool AccessPolicy::Allows(const ClientIdentity& client, Action action, std::string_view topic) const {
  if (client.subject.empty() && client.dns.empty()) return false;
  for (const Entry& e : entries_) {
    if (!EntryNames(e, client)) continue;
    for (const std::string& pattern : e.topics[static_cast<int>(action)]) {
      if (Matches(pattern, topic)) return true;
    }
  }
  return false;
}

bool AccessPolicy::EntryNames(const Entry& e, const ClientIdentity& client) {
  bool names = !e.subject.empty() && e.subject == client.subject;
  for (size_t i = 0; !names && !e.dns.empty() && i < client.dns.size(); ++i) names = Matches(e.dns, client.dns[i]);
  return names;
}

bool AccessPolicy::Names(const ClientIdentity& client) const {
  if (client.subject.empty() && client.dns.empty()) return false;
  for (const Entry& e : entries_) {
    if (EntryNames(e, client)) return true;
  }
  return false;
}

std::string SeenPart(const ClientIdentity& client, bool named) {
  std::string out = "; seen: ";
  if (client.subject.empty() && client.dns.empty()) return out + "no client certificate";
  out += "subject " + platform::Quote(client.subject) + ", ";
  if (client.dns.empty()) {
    out += "no DNS names";
  } else {
    out += client.dns.size() == 1 ? "DNS name " : "DNS names ";
    for (size_t i = 0; i < client.dns.size(); ++i) {
      if (i > 0) out += ", ";
      out += platform::Quote(client.dns[i]);
    }
  }
  out += named ? "; the entries naming them allow no such topic" : "; no entry of the access file names them";
  return out;
}

grpc::Status Access::Check(const ClientIdentity& client, Action action, const std::string& topic) {
  if (!policy_) return grpc::Status::OK;
  if (policy_->Allows(client, action, topic)) return grpc::Status::OK;
  const std::string who = client.subject.empty() ? std::string("without a certificate")
                                                 : platform::Quote(client.subject);
  const std::string why = "client " + who + " may not " + kActionTexts[static_cast<int>(action)] + " topic " +
                          Quoted(topic);
  uint64_t before = 0;
  bool log = false;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (logged_.size() >= kLoggedClients && logged_.count(client.subject) == 0) logged_.clear();
    auto [it, fresh] = logged_.try_emplace(client.subject);
    if (fresh || now - it->second.at >= kLogEvery) {
      log = true;
      before = it->second.since;
      it->second = {now, 0};
    } else {
      ++it->second.since;
    }
  }
  if (log) {
    platform::Logf(platform::Priority::kWarning, "access: refused: %s%s%s", why.c_str(),
                   before == 0 ? ""
                               : platform::Sprintf(" (and %llu more refusals of this client in the minute before)",
                                                   static_cast<unsigned long long>(before))
                                     .c_str(),
                   SeenPart(client, policy_->Names(client)).c_str());
  }
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
}

StreamPublisher PublisherOf(const ClientIdentity& client, const std::string& claimed) {
  if (client.subject.empty()) return {claimed, claimed};
  return {client.subject + " " + claimed, client.subject};
}

}  // namespace kelo::broker
