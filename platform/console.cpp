#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
std::atomic<PHANDLER_ROUTINE> g_handler{nullptr};
bool g_started = false;

// The terminal whose echo is off, and its settings from before.
std::mutex g_echoLock;
std::atomic<int> g_quietTerminal{-1};
termios g_loudSettings;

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
    // Unhandled: end the process the way the signal would have, with the
    // terminal as the user had it.
    RestoreConsoleEcho();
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

bool TurnConsoleEchoOff(int fd, int when) {
  std::lock_guard<std::mutex> hold(g_echoLock);
  termios loud;
  if (tcgetattr(fd, &loud) != 0) return false;
  g_loudSettings = loud;
  g_quietTerminal.store(fd);
  termios quiet = loud;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd, when, &quiet) == 0) return true;
  g_quietTerminal.store(-1);
  return false;
}

void RestoreConsoleEcho() {
  // Under the lock, so that the prompt that turned echo off cannot close
  // its terminal while the signal thread puts the echo back on it.
  std::lock_guard<std::mutex> hold(g_echoLock);
  int fd = g_quietTerminal.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_loudSettings);
}
