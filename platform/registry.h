// Registry stand-in: one SQLite database per hive. The user hive is
// $QUILLMERE_HOME/user.db, the machine hive $QUILLMERE_MACHINE_HOME/machine.db.
// Key names compare without regard to ASCII case; subkeys enumerate in the
// sorted order of their names. Several threads and processes may use one hive
// at once: every change is one transaction.
//
// The "A" functions store and return string data as the bytes given (UTF-8 or
// the ANSI code page, as the caller uses them); the "W" functions take and give
// UTF-16 string data and keep it as UTF-8 in the hive.
#pragma once

#include "platform/wintypes.h"

struct _RegistryKey;
typedef _RegistryKey* HKEY;
typedef DWORD REGSAM;

extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;

enum : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
};

enum : REGSAM {
  KEY_QUERY_VALUE = 0x0001,
  KEY_SET_VALUE = 0x0002,
  KEY_CREATE_SUB_KEY = 0x0004,
  KEY_ENUMERATE_SUB_KEYS = 0x0008,
  KEY_READ = 0x20019,
  KEY_WRITE = 0x20006,
  KEY_ALL_ACCESS = 0xF003F,
};

enum : DWORD { REG_CREATED_NEW_KEY = 1, REG_OPENED_EXISTING_KEY = 2 };

// Creates the key and any missing parents, or opens it. Asking for any write
// access in a hive whose file the caller may not write fails with
// ERROR_ACCESS_DENIED. disposition may be null.
LONG RegCreateKeyEx(HKEY parent, const char* subKey, REGSAM access, HKEY* result, DWORD* disposition);
// Opens an existing key (subKey may be null or "" for the parent itself).
LONG RegOpenKeyEx(HKEY parent, const char* subKey, REGSAM access, HKEY* result);
LONG RegCloseKey(HKEY key);

// type and data may be null. With data, *size is the room on entry and the
// stored size on return; ERROR_MORE_DATA when the room is too small.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* type, void* data, DWORD* size);
LONG RegQueryValueExW(HKEY key, const char* name, DWORD* type, void* data, DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD type, const void* data, DWORD size);
LONG RegSetValueExW(HKEY key, const char* name, DWORD type, const void* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);

// Deletes the subkey with all its subkeys and values; with subKey null or ""
// deletes everything below the key itself (the key stays).
LONG RegDeleteTree(HKEY key, const char* subKey);
// Deletes a subkey that has no subkeys of its own.
LONG RegDeleteKey(HKEY key, const char* subKey);

// Gives a subkey (a path below key) a new name under the same parent; the
// whole tree below it moves with it. ERROR_ALREADY_EXISTS when a sibling has
// that name already.
LONG RegRenameKey(HKEY key, const char* subKey, const char* newName);

// Reports whether every change made through this handle since it was opened
// (or last flushed) was stored: ERROR_SUCCESS, or the error of the first
// value write through it that failed. Clears what it reported.
// A caller that made several changes without checking each one learns here
// whether they all took.
LONG RegFlushKey(HKEY key);

// The subkey at index in sorted order. *nameSize is the room in characters on
// entry and the name's length without terminator on return.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize);
// Counts of subkeys and values; either pointer may be null.
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* values);
