#include "platform/console.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
std::atomic<PHANDLER_ROUTINE> g_handler{nullptr};
bool g_started = false;

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes the control signals one by one for as long as the process lives.
void WaitForControlSignals() {
  sigset_t set = ControlSignals();
  for (;;) {
    int signalNumber = 0;
    if (sigwait(&set, &signalNumber) != 0) continue;
    PHANDLER_ROUTINE handler = g_handler.load();
    DWORD type = signalNumber == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
    if (handler && handler(type)) continue;
    // Unhandled: end the process the way the signal would have.
    signal(signalNumber, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signalNumber);
  }
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_handler.store(add ? handler : nullptr);
  if (!g_started) {
    sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WaitForControlSignals).detach();
    g_started = true;
  }
  return TRUE;
}
