// The UI layer's window record, shared by its own sources.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>

#include "platform/ui/ui.h"

struct _Window {
  enum class PlaceT { Local, Remote } place;
  std::string className;
  std::string socketPath;  // where other processes reach the window
  std::mutex lock;         // guards title
  std::string title;
  // A local published window: its listener, the thread serving it, and the
  // pipe that wakes the thread to end.
  int listener = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  std::thread server;
};
