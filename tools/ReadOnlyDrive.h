// A drive that only reads: every operation that would change the server
// (writing, creating, truncating, setting times, renaming, removing) is
// refused with PermissionDenied before anything is sent, and opening for
// "open or create" only opens what exists.
#pragma once

#include "connection/DriveConnection.h"

// Replaces the changing operations of the connection's table in place; the
// table's own Destroy undoes it. Call before the drive connects.
void MakeDriveReadOnly(_DriveConnection* connection);
