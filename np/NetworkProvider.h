// The network provider's entry points, exported by name (an ELF library has
// no ordinals). Strings are UTF-16; results are Win32 / WNet codes.
#pragma once

#include "platform/npapi.h"

#define QUILLMERE_NP_EXPORT extern "C" __attribute__((visibility("default")))

QUILLMERE_NP_EXPORT DWORD NPGetCaps(DWORD index);
QUILLMERE_NP_EXPORT DWORD NPAddConnection3(void* owner, NETRESOURCEW* resource, const WCHAR* password,
                                           const WCHAR* userName, DWORD flags);
QUILLMERE_NP_EXPORT DWORD NPCancelConnection(const WCHAR* name, BOOL force);
QUILLMERE_NP_EXPORT DWORD NPGetConnection(const WCHAR* localName, WCHAR* remoteName, DWORD* size);
QUILLMERE_NP_EXPORT DWORD NPGetUniversalName(const WCHAR* localPath, DWORD level, void* buffer, DWORD* size);
QUILLMERE_NP_EXPORT DWORD NPGetConnectionPerformance(const WCHAR* remoteName, NETCONNECTINFOSTRUCT* information);
QUILLMERE_NP_EXPORT DWORD NPOpenEnum(DWORD scope, DWORD type, DWORD usage, NETRESOURCEW* resource, void** handle);
QUILLMERE_NP_EXPORT DWORD NPEnumResource(void* handle, DWORD* count, void* buffer, DWORD* size);
QUILLMERE_NP_EXPORT DWORD NPCloseEnum(void* handle);
