/*
 * Keeps open calls in a map under one lock and ends or notifies them from copies taken under it.
 * Ending a call does not remove it: it stays listed and counted until Forget.
 */
#include "broker/calls.h"

namespace kelo::broker {

size_t OpenCalls::Add(const std::string& topic, std::shared_ptr<Call> call) {
  std::lock_guard lock(mu_);
  if (ended_) return 0;
  auto& calls = calls_[topic];
  Call* raw = call.get();
  // A call already under this topic is not counted twice: with two there, a repeat still returns
  // 2.
  if (calls.emplace(raw, std::move(call)).second) ++count_;
  return calls.size();
}

void OpenCalls::Forget(const std::string& topic, Call* call) {
  std::shared_ptr<Call> last;  // released after the lock: it may be the last reference
  std::lock_guard lock(mu_);
  auto it = calls_.find(topic);
  if (it == calls_.end()) return;
  if (auto at = it->second.find(call); at != it->second.end()) {
    last = std::move(at->second);
    it->second.erase(at);
    --count_;
  }
  // Without this, calls_ would keep an empty entry for each topic once used.
  if (it->second.empty()) calls_.erase(it);
}

std::vector<std::shared_ptr<Call>> OpenCalls::Collect(const std::string* topic) {
  std::vector<std::shared_ptr<Call>> out;
  std::lock_guard lock(mu_);
  // Set under the same lock as the copy, so a racing Add is either in the copy or gets 0.
  if (topic == nullptr) ended_ = true;
  for (auto& [t, calls] : calls_) {
    if (topic != nullptr && t != *topic) continue;
    for (auto& [raw, call] : calls) out.push_back(call);
  }
  return out;
}

size_t OpenCalls::EndTopic(const std::string& topic, const grpc::Status& status) {
  // Ended outside the lock: ending a call may run its reaction on this thread.
  const std::vector<std::shared_ptr<Call>> calls = Collect(&topic);
  for (const auto& call : calls) call->End(status);
  return calls.size();
}

void OpenCalls::EndAll(const grpc::Status& status) {
  for (const auto& call : Collect(nullptr)) call->End(status);
}

void OpenCalls::Reconnected() {
  std::vector<std::shared_ptr<Call>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [t, calls] : calls_) {
      for (auto& [raw, call] : calls) all.push_back(call);
    }
  }
  // Run without mu_, which is not recursive: a call that came back to Forget from here would
  // deadlock.
  for (const auto& call : all) call->Reconnected();
}

size_t OpenCalls::size() {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace kelo::broker
