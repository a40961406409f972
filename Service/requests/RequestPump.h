// The request pump: each completed fetch of the driver channel's 24 slots
// goes to a pool worker straight from the device's completion thread; one
// thread deals with the fetches that failed and, once a second when no
// request came, checks the drives' connections. The worker copies the
// request out, gives the slot back to the driver and serves the request
// against the drive of its letter.
#pragma once

#include <cstdint>

#include "Service/requests/Drive.h"
#include "Service/requests/DriverChannel.h"

void StartRequestPump(DriverChannel* channel);
// Stops the pump and waits for the workers it queued to send their replies.
void StopRequestPump(DriverChannel* channel);

// The reply buffer a worker gives a request of this opcode: 136 bytes, or
// 131208 for the opcodes that answer with data.
DWORD ReplyCapacityFor(uint32_t opcode);
// One request from copy to reply, into a reply buffer of ReplyCapacityFor
// its opcode.
void ServeRequest(DriverChannel* channel, const uint8_t* request, DWORD requestLength, uint8_t* reply,
                  DWORD capacity);
