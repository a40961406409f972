// DOS-device names, shaped like the Win32 calls DefineDosDeviceA and
// QueryDosDeviceA.
//
// A defined name is a symbolic link in $QUILLMERE_RUNTIME/dosdevices/ (the
// runtime directory defaults to $XDG_RUNTIME_DIR/quillmere, else
// /tmp/quillmere-<uid>; it is made 0700 and refused when another user owns
// it) whose link text is the target path, so every process of the user sees
// the same definitions. Names compare without regard to ASCII case, as drive
// names ("X:") do; they are kept upper-cased.
//
// One definition per name: defining a name that is already defined fails
// with ERROR_ALREADY_EXISTS and leaves the existing definition alone (Windows
// would stack the new one on top). A letter is taken only when it is free,
// and removing an exact target can never remove someone else's definition.
//
// Targets: with DDD_RAW_TARGET_PATH the target is kept as given; otherwise it
// is a DOS path and is kept as "\??\" followed by the path, as Windows shows
// such definitions.
//
// Removal (DDD_REMOVE_DEFINITION): with no target, the name's definition is
// removed; with DDD_EXACT_MATCH_ON_REMOVE only a definition whose target
// equals the given one; otherwise one whose target begins with the given
// one. No matching definition: ERROR_FILE_NOT_FOUND.
//
// Failures return FALSE (or 0) and leave the error for GetLastError.
#pragma once

#include "platform/wintypes.h"
#include "platform/wintypes.h"

enum : DWORD {
  DDD_RAW_TARGET_PATH = 0x1,
  DDD_REMOVE_DEFINITION = 0x2,
  DDD_EXACT_MATCH_ON_REMOVE = 0x4,
  DDD_NO_BROADCAST_SYSTEM = 0x8,
};

// Defines or removes a name. DDD_NO_BROADCAST_SYSTEM is accepted; there is
// no one to tell here.
BOOL DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath);

// With a name: writes its target followed by two zero bytes and returns the
// characters written (target length + 2). Without a name (null): writes
// every defined name, each followed by a zero byte, in sorted order, then one
// more zero byte, and returns the characters written. Returns 0 with
// ERROR_FILE_NOT_FOUND for an unknown name and ERROR_INSUFFICIENT_BUFFER
// when the text does not fit in size characters.
DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD size);
