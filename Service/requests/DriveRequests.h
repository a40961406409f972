// The handlers of the driver's opcodes: each request record runs against
// its drive's connection and its status goes into the reply record; names
// cross between the driver's UTF-16 and the connection's code page here.
#pragma once

#include <cstdint>

#include "Service/requests/Drive.h"
#include "Service/requests/DriverChannel.h"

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
