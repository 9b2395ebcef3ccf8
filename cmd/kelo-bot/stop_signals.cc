#include "cmd/kelo-bot/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelo::cmd {
namespace {

struct State {
  sigset_t set;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // start-up is over
  int taken = 0;         // the stop signal kept for WaitForStopSignal
  bool ending = false;   // EndStopSignals asks the thread to return
  std::thread taker;     // the signal thread; joined by EndStopSignals
};

// Never destroyed: the signal thread may still take a signal while the
// process exits.
State& TheState() {
  static State* state = new State();
  return *state;
}

// Ends the process by `sig` with its default action, from the signal thread.
[[noreturn]] void DieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the process
}

void TakeSignals() {
  State& s = TheState();
  for (;;) {
    int sig = 0;
    if (sigwait(&s.set, &sig) != 0) continue;
    std::unique_lock lock(s.mu);
    if (s.ending) return;
    if (!s.running) DieBy(sig);
    if (s.taken == 0) {
      s.taken = sig;
      s.cv.notify_all();
    }
  }
}

}  // namespace

void InstallStopSignals() {
  State& s = TheState();
  sigemptyset(&s.set);
  sigaddset(&s.set, SIGINT);
  sigaddset(&s.set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s.set, nullptr);
  s.taker = std::thread(TakeSignals);
}

void StartUpDone() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.running = true;
}

int WaitForStopSignal() {
  State& s = TheState();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.taken != 0; });
  return s.taken;
}

void EndStopSignals() {
  State& s = TheState();
  {
    std::lock_guard lock(s.mu);
    if (!s.taker.joinable() || s.ending) return;
    s.ending = true;
  }
  // The thread's own copy of a stop signal ends its sigwait; it returns
  // without keeping it.
  (void)pthread_kill(s.taker.native_handle(), SIGTERM);
  s.taker.join();
}

}  // namespace kelo::cmd
