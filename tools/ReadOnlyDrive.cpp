/*
 * Makes a connection read-only by overwriting entries of its function table in place.
 * MakeDriveReadOnly first copies the whole table into a map keyed by the connection's address;
 * OpenReadOnly and DestroyReadOnly call through that copy, and the other replacements refuse at
 * once. Entries that are not replaced keep working directly.
 */
#include "tools/ReadOnlyDrive.h"

#include <mutex>
#include <unordered_map>

#include "common/Fatal.h"

namespace {

std::mutex g_lock;
// The table each read-only connection had before, by connection.
std::unordered_map<_DriveConnection*, _DriveConnection>& Originals() {
  static std::unordered_map<_DriveConnection*, _DriveConnection> originals;
  return originals;
}

// Returns a copy of the table, so g_lock is free again before the original operation runs.
_DriveConnection OriginalOf(_DriveConnection* self) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto found = Originals().find(self);
  FATAL_UNLESS(found != Originals().end());
  return found->second;
}

DriveStatus OpenReadOnly(_DriveConnection* self, const char* path, uint32_t mode, FileHandle** handle,
                         FileInfo* info) {
  uint32_t disposition = mode & OpenDispositionMask;
  if (mode & (OpenWriteAccess | OpenAppendAccess)) return PermissionDenied;
  // Only the disposition bits change; the other mode bits reach the original Open as they came.
  if (disposition == OpenIf) mode = (mode & ~static_cast<uint32_t>(OpenDispositionMask)) | OpenExisting;
  else if (disposition != OpenExisting) return PermissionDenied;
  return OriginalOf(self).Open(self, path, mode, handle, info);
}

DriveStatus WriteRefused(_DriveConnection*, FileHandle*, uint32_t, uint32_t, int* length, const void*) {
  // A caller that looks at the length then sees that nothing was written.
  if (length) *length = 0;
  return PermissionDenied;
}

DriveStatus SetAttributesRefused(_DriveConnection*, FileHandle*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 uint32_t, uint32_t) {
  return PermissionDenied;
}

DriveStatus RenameRefused(_DriveConnection*, const char*, const char*) { return PermissionDenied; }

DriveStatus RemoveRefused(_DriveConnection*, const char*, uint8_t) { return PermissionDenied; }

void DestroyReadOnly(_DriveConnection* self) {
  // The copy is taken before its entry goes, and the entry goes before the memory does: a new
  // connection could get the same address, and its emplace would fail on the old entry.
  _DriveConnection original = OriginalOf(self);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    Originals().erase(self);
  }
  original.Destroy(self);
}

}  // namespace

void MakeDriveReadOnly(_DriveConnection* connection) {
  FATAL_UNLESS(connection);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Stops a second call for the same connection, which would save OpenReadOnly as the original
    // and make it call itself without end.
    FATAL_UNLESS(Originals().emplace(connection, *connection).second);
  }
  connection->Open = OpenReadOnly;
  connection->Write = WriteRefused;
  connection->SetAttributes = SetAttributesRefused;
  connection->Rename = RenameRefused;
  connection->Remove = RemoveRefused;
  connection->Destroy = DestroyReadOnly;
}
