#include "np/ProviderTransact.h"

#include <cstring>

#include "np/ConnectionCache.h"
#include "platform/named.h"

using namespace providermessage;

namespace {

bool Exchange(uint8_t* message) {
  HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kMutexName);
  if (!mutex) return false;
  DWORD taken = WaitForNamedObject(mutex, kTransactionWaitMs);
  // An owner that died holding the mutex leaves it to us, the shared bytes
  // are rewritten whole anyway.
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return false;
  }
  bool answered = false;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, kMappingName);
  uint8_t* view = mapping ? static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kReadyEventName);
  HANDLE processed = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kProcessedEventName);
  if (view && ready && processed) {
    // An answer the manager gave after an earlier caller stopped waiting
    // must not be taken for this one.
    ResetNamedEvent(processed);
    memcpy(view, message, kMessageSize);
    SetNamedEvent(ready);
    if (WaitForNamedObject(processed, kTransactionWaitMs) == WAIT_OBJECT_0) {
      memcpy(message, view, kMessageSize);
      answered = true;
    }
  }
  if (processed) CloseHandle(processed);
  if (ready) CloseHandle(ready);
  if (view) UnmapViewOfFile(view);
  if (mapping) CloseHandle(mapping);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return answered;
}

}  // namespace

bool ProviderTransact(uint8_t message[kMessageSize]) {
  if (Exchange(message)) return true;
  CacheForgetAll();
  return false;
}
