// The request pump: one thread that waits for the driver channel's 24 slots
// and hands each completed fetch to a pool worker, and once a second, when
// nothing arrives, checks the drives' connections. The worker copies the
// request out, gives the slot back to the driver and serves the request
// against the drive of its letter.
#pragma once

#include <cstdint>

#include "Service/Drive.h"
#include "Service/DriverChannel.h"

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
// Runs the request's opcode against the drive (reconnecting it first when
// its connection was lost) and writes the status into the reply;
// *replyLength starts at the reply's capacity.
DriveStatus DispatchDriveRequest(Drive* drive, const uint8_t* request, DWORD requestLength, uint8_t* reply,
                                 DWORD* replyLength);

// A request name (UTF-16LE bytes, length in code units) as the connection
// library's path, in the drive's code page, with '/' separators and no
// final one. False (after showing the system's reason) when it cannot be
// converted into 260 bytes.
bool ConvertRequestName(Drive* drive, const uint8_t* name, uint32_t length, char output[kDrivePathSize]);
// A remote name in UTF-16, at most 260 code units; returns the units written,
// 0 for a name that does not convert (not valid UTF-8 on a UTF-8 drive).
int ConvertEntryName(Drive* drive, const char* name, char16_t output[kMaxRequestNameLength]);
