/*
 * Decides which client may do what on which topic, and words the refusals. Load and Parse turn the
 * file's text into a list of entries; per call, IdentityOf reads the certificate's subject and DNS
 * names, and Check asks Allows whether an entry naming that client has a pattern for the topic. A
 * refusal becomes a throttled log line, with SeenPart's account of the client, and a
 * PERMISSION_DENIED status. Check changes just the memory of logged refusals, under mu_; it reads
 * the policy without a lock.
 */
#include "broker/access.h"

#include <fnmatch.h>
#include <grpc/grpc_security_constants.h>
#include <yaml-cpp/yaml.h>

#include "broker/rules.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/log.h"
#include "protocol/protocol.h"

namespace kelo::broker {

namespace {

constexpr size_t kMaxAccessFileBytes = 1 << 20;
// Clients whose last refusal line is remembered; more (a flood of distinct
// certificates) start the count afresh.
constexpr size_t kLoggedClients = 4096;
constexpr std::chrono::minutes kLogEvery{1};

// Indexed by Action, as are kActionTexts and Entry::topics, so the order must stay that of the
// enum. A new action needs a place in all three and a larger kActions.
constexpr const char* kActionKeys[] = {"publish", "subscribe", "unsubscribe", "durable"};
constexpr const char* kActionTexts[] = {"publish to topic", "subscribe to topic", "unsubscribe from topic",
                                        "use the durable name"};
constexpr size_t kActions = 4;

// Used for subjects and DNS patterns too, so the file's texts obey the same byte rule as the
// topics CheckTopicBytes lets in.
bool HoldsControlByte(std::string_view text) { return !protocol::ValidTopic(text); }

// A glob over the whole of `text`: fnmatch reads C strings, so a text with
// a NUL (which would end it early) matches nothing.
bool Matches(const std::string& pattern, std::string_view text, int flags = 0) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string t(text);
  // Without FNM_PATHNAME or FNM_PERIOD a `*` also runs over slashes and leading dots. An fnmatch
  // error counts as no match.
  return ::fnmatch(pattern.c_str(), t.c_str(), flags) == 0;
}

// Splits at dots and keeps empty labels: "a..b" gives "a", "" and "b", and an empty text gives one
// empty label. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Labels(std::string_view name) {
  std::vector<std::string_view> labels;
  for (size_t at = 0;;) {
    const size_t dot = name.find('.', at);
    labels.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return labels;
    at = dot + 1;
  }
}

}  // namespace

bool DnsPatternMatches(std::string_view pattern, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  const std::vector<std::string_view> want = Labels(pattern);
  const std::vector<std::string_view> have = Labels(name);
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    // The empty label is ruled out first because `*` would match it: ".agents.example.org" has
    // four labels, as "*.agents.example.org" does, and would otherwise pass.
    if (have[i].empty() || !Matches(std::string(want[i]), have[i], FNM_CASEFOLD)) return false;
  }
  return true;
}

ClientIdentity IdentityOf(const grpc::ServerContextBase& ctx) {
  ClientIdentity id;
  const std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return id;
  // Takes the first subject value and stops. Bytes are copied by length, so a NUL inside stays in
  // the identity for the later comparisons to see.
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
  // Other top-level keys fail the parse, so a misspelt one is reported instead of passed over. An
  // empty `clients` list is accepted and gives a policy that allows nothing.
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
        // An empty text must fail here, since the check after the loop takes an empty subject or
        // dns as not given.
        if (!v.IsScalar() || v.Scalar().empty()) return platform::Error(where + key + " must be a text");
        if (HoldsControlByte(v.Scalar())) return platform::Error(where + key + " holds a control byte");
        (key == "subject" ? e.subject : e.dns) = v.Scalar();
        continue;
      }
      size_t action = 0;
      while (action < kActions && key != kActionKeys[action]) ++action;
      if (action == kActions) return platform::Error(where + "unknown key " + platform::Quote(key));
      const std::string patterns = action == static_cast<size_t>(Action::kDurable) ? " must be a list of name patterns"
                                                                                   : " must be a list of topic patterns";
      if (!v.IsSequence()) return platform::Error(where + key + patterns);
      // Set before the patterns are read, so even `durable: []` counts: durable names are then
      // granted by the file alone, and an empty list grants none.
      if (action == static_cast<size_t>(Action::kDurable)) policy.grants_durables_ = true;
      for (const YAML::Node& topic : v) {
        if (!topic.IsScalar()) return platform::Error(where + key + patterns);
        if (HoldsControlByte(topic.Scalar())) return platform::Error(where + key + ": a pattern holds a control byte");
        e.topics[action].push_back(topic.Scalar());
      }
    }
    // The two sides are equal when both texts are empty or both are filled, the two cases to
    // refuse.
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
    // Entries add up: a client named by two entries gets the patterns of both, and no entry takes
    // away what another gives, so their order does not change the answer.
    for (const std::string& pattern : e.topics[static_cast<int>(action)]) {
      if (Matches(pattern, topic)) return true;
    }
  }
  return false;
}

bool AccessPolicy::EntryNames(const Entry& e, const ClientIdentity& client) {
  // The test for an empty entry subject keeps a dns entry from naming a client whose own subject
  // is empty, as "" == "" would otherwise hold.
  bool names = !e.subject.empty() && e.subject == client.subject;
  for (size_t i = 0; !names && !e.dns.empty() && i < client.dns.size(); ++i) {
    names = DnsPatternMatches(e.dns, client.dns[i]);
  }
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
  const std::string why = "client " + who + " may not " + kActionTexts[static_cast<int>(action)] + " " +
                          platform::Quote(topic);
  uint64_t before = 0;
  bool log = false;
  {
    // The lock is released before the line is written, so a slow log does not hold up other
    // refused calls.
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Bounds the map. Clearing forgets times and counts, so a client logged a moment ago gets a
    // new line at its next refusal, even within its minute.
    if (logged_.size() >= kLoggedClients && logged_.count(client.subject) == 0) logged_.clear();
    auto [it, fresh] = logged_.try_emplace(client.subject);
    // A new entry's time is the clock's epoch, not that of a last line, hence `fresh`. With
    // refusals at 0, 10, 20 and 70 seconds, lines are written at 0 and 70, and the second reports
    // the 2 in between.
    if (fresh || now - it->second.at >= kLogEvery) {
      log = true;
      before = it->second.since;
      it->second = {now, 0};
    } else {
      ++it->second.since;
    }
  }
  if (log) {
    // The temporary strings behind these c_str() calls live until the end of the whole statement;
    // splitting it up could leave Logf with dangling pointers.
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
  return {protocol::BoundPublisher(client.subject, claimed), client.subject};
}

grpc::Status CheckTopicBytes(const std::string& topic) {
  if (protocol::ValidTopic(topic)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "topic holds a control byte");
}

}  // namespace kelo::broker
