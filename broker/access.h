// Who may publish to, subscribe to and unsubscribe from which topics: the
// access file of kelo-broker (-access FILE), over the identities of client
// certificates (-client-ca).
//
// The file is YAML:
//
//   clients:
//     - dns: "*.agents.example.org"     # a pattern over the certificate's DNS names
//       publish: [journal]
//     - subject: "CN=sink-1,O=Example"  # the certificate's subject, as the broker logs it
//       subscribe: [journal, "audit-*"]
//       unsubscribe: []
//
// Each entry names its clients by exactly one of `subject` (the subject in
// RFC 2253 form, compared exactly, byte for byte) or `dns` (a pattern matched
// against each DNS name of the certificate's subjectAltName: DnsPatternMatches);
// `publish`, `subscribe` and `unsubscribe` list topic patterns (each absent
// list allows nothing), `durable` the durable subscription names the client
// may use (see DurableAllowed). Patterns are shell globs: `*` any run of
// bytes, `?` one byte, `[...]` a set, matched against the whole name (a name
// holding a NUL matches nothing); no name or pattern of the file may hold a
// control byte. A client may do what any entry naming it allows; a client no
// entry names, or one without a certificate, may do nothing.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelo::broker {

// What a client asks to do; kDurable: use a durable subscription name (the
// "topic" of a check is then that name).
enum class Action { kPublish, kSubscribe, kUnsubscribe, kDurable };

// What a client's certificate says of it; both empty without one.
struct ClientIdentity {
  std::string subject;           // RFC 2253
  std::vector<std::string> dns;  // subjectAltName DNS names
};

ClientIdentity IdentityOf(const grpc::ServerContextBase& ctx);

// Whether the DNS name `name` matches the `dns` pattern `pattern`: label by
// label, the same number of labels, each a glob over exactly one label of
// the name (so a `*` never crosses a dot: "*.agents.example.org" matches
// "a.agents.example.org", not "a.b.agents.example.org"), without regard to
// ASCII case. A name with an empty label or a NUL matches nothing.
bool DnsPatternMatches(std::string_view pattern, std::string_view name);

// The rules of an access file. Immutable once parsed; safe for concurrent
// use.
class AccessPolicy {
 public:
  // Errors: "not YAML: ...", and "entry N: ..." for an entry without exactly
  // one of subject and dns, a key it does not know or a list that is not a
  // list of texts.
  static platform::Result<AccessPolicy> Parse(const std::string& yaml);
  // Parse over a regular file of at most 1 MiB; errors say which file.
  static platform::Result<AccessPolicy> Load(const std::string& path);

  bool Allows(const ClientIdentity& client, Action action, std::string_view topic) const;
  // Whether any entry names `client` (by its subject or one of its DNS
  // names), whatever topics it gives.
  bool Names(const ClientIdentity& client) const;

  size_t entries() const { return entries_.size(); }
  // Whether any entry lists `durable` names: durable names are then granted
  // by the file alone.
  bool grants_durables() const { return grants_durables_; }

 private:
  struct Entry {
    std::string subject;  // or
    std::string dns;      // a pattern
    std::vector<std::string> topics[4];  // by Action
  };
  static bool EntryNames(const Entry& e, const ClientIdentity& client);
  std::vector<Entry> entries_;
  bool grants_durables_ = false;
};

// What a refusal line says the broker saw of a client and why no entry let
// it through: "; seen: subject \"S\", DNS names \"a\", \"b\"; no entry of the
// access file names them" (or "no DNS names", "no client certificate", and
// "the entries naming them allow no such topic").
std::string SeenPart(const ClientIdentity& client, bool named);

// The gate the brokers' handlers pass: without a policy everything is
// allowed (as without an access file). A refused call is answered
// PERMISSION_DENIED and logged at most once per client and minute (the
// line then counts the refusals of the minute before, and says what the
// broker saw of the client: SeenPart). Safe for concurrent
// use.
class Access {
 public:
  Access() = default;
  explicit Access(AccessPolicy policy) : policy_(std::move(policy)) {}

  // OK, or PERMISSION_DENIED "client \"SUBJECT\" may not publish to topic
  // \"T\"" (subscribe to topic, unsubscribe from topic, use the durable
  // name).
  grpc::Status Check(const grpc::ServerContextBase& ctx, Action action, const std::string& topic) {
    return Check(IdentityOf(ctx), action, topic);
  }
  grpc::Status Check(const ClientIdentity& client, Action action, const std::string& topic);

  bool enabled() const { return policy_.has_value(); }
  bool grants_durables() const { return policy_ && policy_->grants_durables(); }

 private:
  std::optional<AccessPolicy> policy_;
  std::mutex mu_;
  struct Logged {
    std::chrono::steady_clock::time_point at;
    uint64_t since = 0;  // refusals not logged since
  };
  std::map<std::string, Logged> logged_;  // guarded by mu_; by client subject
};

// The publisher name a publish stream's messages carry and are told apart
// by: the name the client claims, bound to its certificate's subject when
// it presented one (protocol::BoundPublisher: `"SUBJECT" claimed`), so that
// no client can pass for another and no two certificates' names meet. A
// unary Publish's messages carry PublisherOf(client, "").name: the bound
// name with nothing claimed, or nothing without a certificate. `owner` is
// what the broker's memory of ids is kept under: the subject when there is
// one (however many names the client goes through), else the claimed name.
struct StreamPublisher {
  std::string name;
  std::string owner;
};
StreamPublisher PublisherOf(const ClientIdentity& client, const std::string& claimed);
inline StreamPublisher PublisherOf(const grpc::ServerContextBase& ctx, const std::string& claimed) {
  return PublisherOf(IdentityOf(ctx), claimed);
}

// OK when `access` is null or lets `client` do `action` on `topic`; else its
// PERMISSION_DENIED.
inline grpc::Status Allowed(Access* access, const ClientIdentity& client, Action action, const std::string& topic) {
  return access == nullptr ? grpc::Status::OK : access->Check(client, action, topic);
}
inline grpc::Status Allowed(Access* access, const grpc::ServerContextBase& ctx, Action action,
                            const std::string& topic) {
  return access == nullptr ? grpc::Status::OK : access->Check(ctx, action, topic);
}

// OK when a durable subscription of `client` may go by `name`: always
// without a policy, or when the policy lists no `durable` names (a name is
// then its maker's: the gateway records who made it); with listed names,
// only when an entry naming the client lists a pattern `name` matches, else
// Access::Check's PERMISSION_DENIED.
inline grpc::Status DurableAllowed(Access* access, const ClientIdentity& client, const std::string& name) {
  if (access == nullptr || !access->grants_durables()) return grpc::Status::OK;
  return access->Check(client, Action::kDurable, name);
}

// Whose durable consumers `client` makes: its certificate's subject with
// an access file (`access` enabled), else nobody's ("").
inline std::string DurableOwnerOf(const Access* access, const ClientIdentity& client) {
  return access != nullptr && access->enabled() ? client.subject : std::string();
}

// INVALID_ARGUMENT "topic holds a control byte" for a topic that is not
// protocol::ValidTopic, else OK: checked wherever a topic comes in, before
// any rule reads it.
grpc::Status CheckTopicBytes(const std::string& topic);

}  // namespace kelo::broker
