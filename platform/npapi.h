// The network provider interface of the Multiple Provider Router: the
// structures and constants a provider's entry points take and answer with.
// Strings are UTF-16 (WCHAR is char16_t here, as on Windows).
#pragma once

#include "platform/wintypes.h"

typedef char16_t WCHAR;

enum : DWORD {
  // NPGetCaps indexes
  WNNC_SPEC_VERSION = 1,
  WNNC_NET_TYPE = 2,
  WNNC_DRIVER_VERSION = 3,
  WNNC_USER = 4,
  WNNC_CONNECTION = 6,
  WNNC_DIALOG = 8,
  WNNC_ADMIN = 9,
  WNNC_ENUMERATION = 11,
  WNNC_START = 12,
  WNNC_CONNECTION_FLAGS = 13,
  // Enumeration scopes, types and display types
  RESOURCE_CONNECTED = 1,
  RESOURCE_GLOBALNET = 2,
  RESOURCE_REMEMBERED = 3,
  RESOURCETYPE_ANY = 0,
  RESOURCETYPE_DISK = 1,
  RESOURCEDISPLAYTYPE_SHARE = 2,
  // NPGetUniversalName levels
  UNIVERSAL_NAME_INFO_LEVEL = 1,
  REMOTE_NAME_INFO_LEVEL = 2,
  // NETCONNECTINFOSTRUCT flags
  WNCON_SLOWLINK = 4,
};

// The router's resource record: 48 bytes on a 64-bit system.
struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  WCHAR* lpLocalName;
  WCHAR* lpRemoteName;
  WCHAR* lpComment;
  WCHAR* lpProvider;
};
static_assert(sizeof(NETRESOURCEW) == 48);

struct NETCONNECTINFOSTRUCT {
  DWORD cbStructure;
  DWORD dwFlags;
  DWORD dwSpeed;
  DWORD dwDelay;
  DWORD dwOptDataSize;
};

struct UNIVERSAL_NAME_INFOW {
  WCHAR* lpUniversalName;
};

struct REMOTE_NAME_INFOW {
  WCHAR* lpUniversalName;
  WCHAR* lpConnectionName;
  WCHAR* lpRemainingPath;
};

// The entry points' types, as the router looks them up by name.
typedef DWORD (*PF_NPGetCaps)(DWORD index);
typedef DWORD (*PF_NPAddConnection3)(void* owner, NETRESOURCEW* resource, const WCHAR* password,
                                     const WCHAR* userName, DWORD flags);
typedef DWORD (*PF_NPCancelConnection)(const WCHAR* name, BOOL force);
typedef DWORD (*PF_NPGetConnection)(const WCHAR* localName, WCHAR* remoteName, DWORD* size);
typedef DWORD (*PF_NPGetUniversalName)(const WCHAR* localPath, DWORD level, void* buffer, DWORD* size);
typedef DWORD (*PF_NPGetConnectionPerformance)(const WCHAR* remoteName, NETCONNECTINFOSTRUCT* information);
typedef DWORD (*PF_NPOpenEnum)(DWORD scope, DWORD type, DWORD usage, NETRESOURCEW* resource, void** handle);
typedef DWORD (*PF_NPEnumResource)(void* handle, DWORD* count, void* buffer, DWORD* size);
typedef DWORD (*PF_NPCloseEnum)(void* handle);
