// The provider's side of one exchange with the manager: take the named
// mutex, put the message into the shared mapping, signal the manager and
// wait for its answer, five seconds at most for each wait.
#pragma once

#include <cstdint>

#include "np/ProviderMessage.h"

// True with the answer in message; false when the manager did not answer
// (not running, or busy past the limit). A failure forgets every cached
// connection and removes their letters' DOS-device definitions.
bool ProviderTransact(uint8_t message[providermessage::kMessageSize]);
