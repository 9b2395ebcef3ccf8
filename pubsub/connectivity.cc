// The connection watcher: one thread that drives connection attempts and
// reports the channel's states.
#include <thread>

#include "platform/log.h"
#include "pubsub/client.h"

namespace kelo::pubsub {
namespace {

// Tags of the connection watcher's queue: the end of a state watch, the
// wake-up Disconnect sends, and the one a stream's opening sends.
char kWatchChangeTag;
char kWatchWakeTag;
char kWatchPauseTag;

}  // namespace

void Client::StartWatcher() {
  // With fail-fast calls and nothing waiting on the channel, gRPC only
  // polls a connection attempt from its backup poller, every five seconds,
  // so a broker that comes back would be noticed late. One thread waiting on
  // the channel's state drives every attempt at once, asks for a connection
  // whenever the channel goes idle, and reports each change of state.
  //
  // While connected it sleeps in the wait for up to a minute (a lost
  // connection ends the wait); while not, it looks again every second. While
  // a stream of the client is open it waits on neither (see `streams` at
  // WatchState): the stream's reads watch the connection, and the watcher
  // reports what changed meanwhile once the last stream has ended. The
  // thread shares only the channel and the watch state, never the client.
  // Disconnect wakes it at once (an alarm on its queue), after which it
  // makes no further call that could start a connection and lets go of its
  // reference to the channel. A process that exits right after Disconnect
  // therefore never has the watcher setting up TLS while the TLS library is
  // being torn down; a TLS probe in flight has its socket shut down by
  // Disconnect itself, and the watcher joins it. Its last watch ends when
  // the channel goes, which the client's stubs hold until the client is
  // destroyed: the destructor lets go of them and joins the thread.
  watcher_ = std::thread([ch = conn_, w = watch_]() mutable {
    grpc::CompletionQueue cq;
    {
      std::lock_guard lock(w->m);
      if (w->stop.load()) return;
      w->cq = &cq;
    }
    // The probe of why the channel fails, one at a time, on a thread this
    // one owns: joined before the next starts, and once Disconnect (which
    // cuts it short) woke this one.
    std::jthread probe;
    // Why the channel fails, once per failure seen.
    const auto diagnose_failure = [&w, &probe] {
      bool idle = false;
      if (!w->diagnose || w->stop.load() || !w->probing.compare_exchange_strong(idle, true)) return;
      // The one before has ended (it let go of `probing`).
      if (probe.joinable()) probe.join();
      // A probe of a broker that hangs takes seconds; the watcher goes on
      // driving connection attempts meanwhile.
      probe = std::jthread([w] {
        std::string why = w->diagnose(w->stop_probe.get_token());
        {
          std::lock_guard lock(w->m);
          if (!w->stop.load() && !why.empty() && why != w->diagnosed) {
            platform::Log(platform::Priority::kError, "TLS with the broker fails: " + why);
          }
          w->diagnosed = std::move(why);
        }
        w->probing = false;
      });
    };
    grpc_connectivity_state state = ch->GetState(/*try_to_connect=*/true);
    // A first attempt (started by a call made before this thread ran) may
    // have failed already, and the channel stays in TRANSIENT_FAILURE while
    // the attempts after it fail too: no change would ever show that one.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) diagnose_failure();
    // A watch of the channel is pending on the queue.
    bool watching = false;
    for (;;) {
      {
        // While a stream is open its reads watch the connection (see
        // `streams`); a watch still pending stays so, unpolled, and ends at
        // once afterwards when the state changed meanwhile.
        std::unique_lock lock(w->m);
        w->resume.wait(lock, [&w] { return w->streams == 0 || w->stop.load(); });
        if (w->stop.load()) break;
      }
      if (!watching) {
        const auto wait = state == GRPC_CHANNEL_READY ? std::chrono::seconds(60) : std::chrono::seconds(1);
        ch->NotifyOnStateChange(state, std::chrono::system_clock::now() + wait, &cq, &kWatchChangeTag);
        watching = true;
      }
      void* tag = nullptr;
      bool ok = false;
      // The watch ends (a change or the deadline), a stream opened, or the
      // wake-up.
      if (!cq.Next(&tag, &ok) || tag == &kWatchWakeTag || w->stop.load()) break;
      if (tag == &kWatchPauseTag) {
        std::lock_guard lock(w->m);
        w->pause_set = false;
        continue;
      }
      watching = false;
      const grpc_connectivity_state now = ch->GetState(/*try_to_connect=*/true);
      if (now == state) continue;
      state = now;
      {
        std::lock_guard lock(w->m);
        if (w->callback && !w->stop.load()) w->callback(now);
      }
      if (now == GRPC_CHANNEL_READY) {
        std::lock_guard lock(w->m);
        w->diagnosed.clear();
      }
      if (now == GRPC_CHANNEL_TRANSIENT_FAILURE) diagnose_failure();
    }
    // Disconnect has shut a probe's socket down: it ends at once.
    if (probe.joinable()) probe.join();
    {
      std::lock_guard lock(w->m);
      w->cq = nullptr;
    }
    // Once the client is gone too this was the last reference: the channel
    // shuts down, which ends a watch still pending at once.
    ch.reset();
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  });
}

void Client::OnStateChange(std::function<void(grpc_connectivity_state)> callback) {
  std::lock_guard lock(watch_->m);
  watch_->callback = std::move(callback);
}

void Client::StreamOpened() {
  std::lock_guard lock(watch_->m);
  if (watch_->streams++ == 0 && watch_->cq != nullptr && !watch_->pause_set && !watch_->stop.load()) {
    watch_->pause_set = true;
    watch_->pause.Set(watch_->cq, std::chrono::system_clock::now(), &kWatchPauseTag);
  }
}

void Client::StreamEnded() {
  std::lock_guard lock(watch_->m);
  if (--watch_->streams == 0) watch_->resume.notify_all();
}

void Client::StopWatcher() {
  // The watcher holds its own reference to the channel; it is woken here
  // and lets go of it at once, and joined by the destructor. No state change
  // is reported once this returns.
  std::lock_guard lock(watch_->m);
  watch_->stop = true;
  watch_->callback = nullptr;
  watch_->stop_probe.request_stop();
  watch_->resume.notify_all();
  if (watch_->cq != nullptr && !watch_->woken) {
    watch_->woken = true;
    watch_->wake.Set(watch_->cq, std::chrono::system_clock::now(), &kWatchWakeTag);
  }
}

}  // namespace kelo::pubsub
