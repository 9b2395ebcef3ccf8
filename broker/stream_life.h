// The life of one server stream on gRPC's callback API, as every stream
// reactor of both brokers lives it: the reactor holds itself from its start
// until gRPC is done with it (OnDone), runs one operation at a time (the
// initial metadata, a write; gRPC allows one of each kind at a time and no
// write or finish racing the initial metadata), ends once with one status
// (the first End wins; whatever comes later is dropped) and finishes once,
// when no operation is under way, and forgets itself where it was
// registered at OnDone, after which nothing may touch it.
//
// StreamLife keeps that state; the reactor keeps what it writes and decides
// what comes next. Its *Locked methods are guarded by the reactor's own lock
// (the one that guards its queue, so that "ending" and "queue" are judged
// together); Hold and Done are called on gRPC's reactions that come first
// and last, with no lock. gRPC's Start* and Finish calls are made by the
// reactor outside its lock, since a reaction may run on the calling thread.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kelo::broker {

class StreamLife {
 public:
  // `opening`: an operation is under way from the start (the initial
  // metadata, sent before anything else may go).
  explicit StreamLife(bool opening = false) : busy_(opening) {}
  StreamLife(const StreamLife&) = delete;
  StreamLife& operator=(const StreamLife&) = delete;

  // Keeps `self` (the reactor itself) alive until Done. Call once, at the
  // start, before another thread sees the reactor.
  template <class T>
  void Hold(std::shared_ptr<T> self) {
    self_ = std::move(self);
  }
  // The reactor as Hold was given it (T must be the type Hold was called
  // with); empty after Done.
  template <class T>
  std::shared_ptr<T> self() const {
    return std::static_pointer_cast<T>(self_);
  }

  // At OnDone: runs `forget` (which lets the registries go of the reactor),
  // then drops the hold. The reactor may be gone when this returns: call it
  // last. The hold is taken out first, since a reactor that never held
  // itself (a registry's reference was its last) is gone once `forget`
  // returns, and this object with it.
  void Done(const std::function<void()>& forget = nullptr) {
    std::shared_ptr<void> last = std::move(self_);
    if (forget) forget();
  }

  // Ends the stream with `status` unless it is ending already: the first end
  // wins. With `over_ok`, a failure also replaces an OK end that has not
  // finished yet (a publisher's own close while answers are still due).
  // True when this call set the status.
  bool EndLocked(grpc::Status status, bool over_ok = false) {
    if (finished_) return false;
    if (ending_ && !(over_ok && end_status_.ok() && !status.ok())) return false;
    ending_ = true;
    end_status_ = std::move(status);
    return true;
  }

  // An operation (initial metadata, write) starts; the reactor has seen
  // Idle. Exactly one can be under way.
  void StartLocked() { busy_ = true; }
  // The operation under way is done; one that failed (the peer went, or the
  // call was cancelled) ends the stream with `gone` unless it is ending
  // already. True when this ended it.
  bool OperationDoneLocked(bool ok, const grpc::Status& gone) {
    busy_ = false;
    if (ok) return false;
    return EndLocked(gone);
  }

  // Whether the next operation or the finish may start: none is under way
  // and the stream has not finished.
  bool IdleLocked() const { return !busy_ && !finished_; }
  bool busy() const { return busy_; }
  bool ending() const { return ending_; }
  bool finished() const { return finished_; }
  // The status the stream will end with (OK until ending).
  const grpc::Status& end_status() const { return end_status_; }

  // The finish, once: the end status when the stream is ending and idle
  // (marking it finished), else nothing.
  std::optional<grpc::Status> FinishLocked() {
    if (!ending_ || !IdleLocked()) return std::nullopt;
    finished_ = true;
    return std::move(end_status_);
  }

 private:
  std::shared_ptr<void> self_;  // until Done
  bool busy_;
  bool ending_ = false;
  bool finished_ = false;
  grpc::Status end_status_;
};

}  // namespace kelo::broker
