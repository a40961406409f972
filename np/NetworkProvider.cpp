// The network provider: each entry point becomes one message to the
// manager (np/ProviderTransact.h); the manager does the work. Remote names
// of connected letters are kept for five seconds (np/ConnectionCache.h).
//
// Names travel in the message as UTF-8: the provider converts the router's
// UTF-16 to UTF-8 and back, so that names outside ASCII arrive whole.
#include "np/NetworkProvider.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "np/ConnectionCache.h"
#include "np/ProviderTransact.h"
#include "platform/codepage.h"
#include "platform/dosdevice.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sync.h"

using namespace providermessage;

namespace {

enum : DWORD {
  kErrorNotSupported = 50,
  kErrorBadNetName = 67,
  kErrorAlreadyAssigned = 85,
  kErrorInvalidLevel = 124,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorBadDevice = 1200,
  kErrorNotContainer = 1207,
  kErrorNoNetwork = 1222,
  kErrorCancelled = 1223,
  kErrorNotConnected = 2250,
};

const char16_t kRemotePrefix[] = u"\\\\Quillmere\\";
// Two backslashes, nine letters and a backslash, without the terminator, so that memcmp compares
// the prefix alone.
const int kRemotePrefixUnits = 12;
const char16_t kProviderName[] = u"Quillmere Network Provider";
// Without the terminator. Name buffers hold one unit more, 260, which equals the cache's
// kNameUnits, so a name built here fits an entry whole.
const int kMaxNameUnits = 259;
const int kManagerStartAttempts = 20;
const DWORD kManagerStartPauseMs = 500;

// A null pointer counts as an empty string; callers rely on this for optional names and for a
// missing resource.
size_t UnitsOf(const WCHAR* text) {
  size_t length = 0;
  if (text)
    while (text[length]) ++length;
  return length;
}

// UTF-16 to the message's UTF-8, cut to fit size bytes with its terminator
// (never inside a character).
void Narrow(const WCHAR* text, size_t units, char* out, size_t size) {
  out[0] = '\0';
  if (!text || units == 0) return;
  // One UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair becomes four for its two
  // units), so the conversion cannot run out of room.
  std::string converted(units * 3 + 1, '\0');
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), converted.data(),
                                  static_cast<int>(converted.size()));
  if (bytes <= 0) return;
  // When the text is cut, converted[keep] is the first byte dropped. If it is a continuation byte,
  // the cut lies inside a character and moves back to that character's start. For a two-byte
  // character and size 2, keep starts at 1, finds the second byte there and falls to 0.
  size_t keep = static_cast<size_t>(bytes) < size - 1 ? static_cast<size_t>(bytes) : size - 1;
  while (keep > 0 && keep < static_cast<size_t>(bytes) && (converted[keep] & 0xC0) == 0x80) --keep;
  memcpy(out, converted.data(), keep);
  out[keep] = '\0';
}

// The message's UTF-8 to UTF-16, at most room - 1 units and a terminator;
// the units written.
int Widen(const char* text, WCHAR* out, int room) {
  // Empty text skips the conversion and goes through the fallback below, which then just writes
  // the terminator and returns 0.
  int units = text[0] ? MultiByteToWideChar(CP_UTF8, 0, text, -1, out, room) : 0;
  if (units <= 0) {
    // Too long for the room, or not UTF-8: convert what fits, byte by byte.
    int length = 0;
    for (; text[length] && length < room - 1; ++length) out[length] = static_cast<unsigned char>(text[length]);
    out[length] = 0;
    return length;
  }
  // The length -1 made the conversion include the terminator in its count.
  return units - 1;
}

// The remote name of a connected letter from an answer's user name, host and
// directory: "\\QuillmereX\user@host\dir", no final backslash.
int BuildRemoteName(const uint8_t* message, char letter, WCHAR* out) {
  char user[kUserSize], host[kNameSize], directory[kDirectorySize];
  GetText(message, kUserOffset, kUserSize, user);
  GetText(message, kNameOffset, kNameSize, host);
  GetText(message, kDirectoryOffset, kDirectorySize, directory);
  // Formatted into 261 bytes: a longer name is cut there.
  char name[261];
  // Built with forward slashes throughout and turned round at the end, so slashes inside the
  // directory become backslashes too. Letter X, user "ann", host "srv" and an empty directory give
  // "//QuillmereX/ann@srv/"; without the final slash that is 20 units.
  std::string full = std::string("//Quillmere") + letter + "/" + user + "@" + host + "/" + directory;
  size_t length = full.size() < sizeof name - 1 ? full.size() : sizeof name - 1;
  memcpy(name, full.data(), length);
  name[length] = '\0';
  if (length > 0 && name[length - 1] == '/') name[--length] = '\0';
  for (size_t i = 0; i < length; ++i)
    if (name[i] == '/') name[i] = '\\';
  return Widen(name, out, kMaxNameUnits + 1);
}

// Clears the whole message first, so that fields a request does not set, the password among them,
// go out as zeros.
void StartMessage(uint8_t* message, uint32_t kind) {
  memset(message, 0, kMessageSize);
  PutU32(message, kKindOffset, kind);
}

// The manager program: "bin/quillmere" under the installation directory,
// or, for a build that was never installed, beside this library's folder.
std::string ManagerProgram() {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmere", KEY_READ, &key) == ERROR_SUCCESS) {
    char directory[512];
    // One byte is held back because a registry string may be stored without its terminator;
    // directory[size] below then stays inside the array.
    DWORD type = REG_NONE, size = sizeof directory - 1;
    LONG status = RegQueryValueExA(key, "Install_Dir", &type, directory, &size);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      directory[size] = '\0';
      if (directory[0] != '\0') return std::string(directory) + "/bin/quillmere";
    }
  }
  Dl_info self;
  // The address of an exported function of this library leads dladdr to the library's own path. A
  // library at "/a/lib/np.so" gives "/a/lib/../bin/quillmere".
  if (dladdr(reinterpret_cast<void*>(&NPGetCaps), &self) && self.dli_fname) {
    std::string library = self.dli_fname;
    size_t slash = library.rfind('/');
    std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
    return folder + "/../bin/quillmere";
  }
  return "quillmere";
}

}  // namespace

DWORD NPGetCaps(DWORD index) {
  switch (index) {
    case WNNC_SPEC_VERSION:
      return 0x00050001;
    case WNNC_NET_TYPE:
      return 0x00070000;
    case WNNC_CONNECTION:
      return 0x4F;
    case WNNC_ENUMERATION:
      return 2;
    // The only index that costs a message: the ping shows whether a manager answers at this
    // moment. The other answers are constants.
    case WNNC_START: {
      uint8_t message[kMessageSize];
      StartMessage(message, MsgPing);
      return ProviderTransact(message) ? 1 : 0xFFFFFFFF;
    }
    default:
      return 0;
  }
}

// Checks the names, fills in the request and returns the manager's result code. If no manager
// answers, it starts one and repeats the same request until an answer comes or the attempts run
// out. The password parameter is ignored.
DWORD NPAddConnection3(void*, NETRESOURCEW* resource, const WCHAR*, const WCHAR* userName, DWORD) {
  uint8_t message[kMessageSize];
  StartMessage(message, MsgAddConnection);
  const WCHAR* remote = resource ? resource->lpRemoteName : nullptr;
  size_t remoteUnits = UnitsOf(remote);
  // At least one unit must follow the prefix. A null resource or remote name has length 0 and also
  // ends here, before memcmp reads it and before resource is dereferenced below.
  if (remoteUnits < kRemotePrefixUnits + 1 ||
      memcmp(remote, kRemotePrefix, kRemotePrefixUnits * sizeof(WCHAR)) != 0)
    return kErrorBadNetName;
  const WCHAR* local = resource->lpLocalName;
  char localName[8];
  // Takes at most two units, "X:" without any path. Without a local name the text is empty, the
  // check for an existing definition is skipped and the letter field is 0.
  Narrow(local, UnitsOf(local) < 2 ? UnitsOf(local) : 2, localName, sizeof localName);
  if (localName[0] != '\0') {
    char target[64];
    if (QueryDosDeviceA(localName, target, sizeof target) != 0) return kErrorAlreadyAssigned;
  }
  message[kLetterOffset] = static_cast<uint8_t>(localName[0]);
  char text[kNameSize];
  Narrow(userName, UnitsOf(userName), text, kUserSize);
  PutText(message, kUserOffset, kUserSize, text);
  Narrow(remote + kRemotePrefixUnits, remoteUnits - kRemotePrefixUnits, text, kNameSize);
  PutText(message, kNameOffset, kNameSize, text);

  // The answer comes back in the same bytes as the request, so each retry starts from this
  // untouched copy.
  uint8_t request[kMessageSize];
  memcpy(request, message, kMessageSize);
  if (ProviderTransact(message)) return GetU32(message, kResultOffset);

  // No manager answered: start one, silently, and give it ten seconds.
  std::string program = ManagerProgram();
  ShellExecuteA(nullptr, "open", program.c_str(), "/SILENT", nullptr, SW_SHOWNORMAL);
  // The pauses add up to 20 x 500 ms = 10 seconds; time spent inside ProviderTransact comes on
  // top.
  for (int attempt = 0; attempt < kManagerStartAttempts; ++attempt) {
    Sleep(kManagerStartPauseMs);
    memcpy(message, request, kMessageSize);
    if (ProviderTransact(message)) return GetU32(message, kResultOffset);
  }
  return kErrorCancelled;
}

// Accepts a local name such as "X:", sent as it stands, or a remote name, sent without its first
// 12 units. A remote name of 12 units or fewer is sent as empty text, which also keeps the
// unsigned subtraction from wrapping.
DWORD NPCancelConnection(const WCHAR* name, BOOL force) {
  uint8_t message[kMessageSize];
  StartMessage(message, MsgCancelConnection);
  message[kForceOffset] = force ? 1 : 0;
  size_t units = UnitsOf(name);
  char text[kNameSize];
  if (units >= 2 && name[1] == u':')
    Narrow(name, units, text, kNameSize);
  else
    Narrow(units > kRemotePrefixUnits ? name + kRemotePrefixUnits : nullptr,
           units > kRemotePrefixUnits ? units - kRemotePrefixUnits : 0, text, kNameSize);
  PutText(message, kNameOffset, kNameSize, text);
  if (!ProviderTransact(message)) return kErrorNotConnected;
  // The letter comes from the answer, since the caller may have given a remote name. CacheForget
  // ignores a value outside 'A'..'Z', and forgetting a letter that is still connected costs only
  // one more message.
  CacheForget(static_cast<char>(message[kLetterOffset]));
  return GetU32(message, kResultOffset);
}

// Answers from the cache while the letter's entry is fresh, otherwise asks the manager and stores
// what it learns. Only the first unit of localName is looked at, and it must be a capital. The
// size counts units with the terminator, both on input and when it reports the room needed.
DWORD NPGetConnection(const WCHAR* localName, WCHAR* remoteName, DWORD* size) {
  if (!localName || localName[0] < u'A' || localName[0] > u'Z') return kErrorBadDevice;
  char letter = static_cast<char>(localName[0]);
  switch (CacheLookup(letter, remoteName, size)) {
    case connectioncache::kCopied:
      return 0;
    case connectioncache::kNotConnected:
      return kErrorNotConnected;
    case connectioncache::kBufferTooSmall:
      return kErrorMoreData;
    default:
      break;
  }
  uint8_t message[kMessageSize];
  StartMessage(message, MsgGetConnection);
  message[kLetterOffset] = static_cast<uint8_t>(letter);
  if (!ProviderTransact(message)) return kErrorNoNetwork;
  if (DWORD result = GetU32(message, kResultOffset)) {
    // Any error from the manager is remembered as not connected. This call returns the manager's
    // own code; later calls return kErrorNotConnected until the entry goes stale.
    CacheStore(letter, false, nullptr);
    return result;
  }
  WCHAR name[kMaxNameUnits + 1];
  DWORD needed = static_cast<DWORD>(BuildRemoteName(message, letter, name)) + 1;
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  memcpy(remoteName, name, needed * sizeof(WCHAR));
  CacheStore(letter, true, name);
  return 0;
}

// Splits the path after its colon, gets the drive's remote name through NPGetConnection and joins
// the rest to it. Structure and strings share the caller's buffer, the structure first. Here size
// counts bytes, not units as in NPGetConnection.
DWORD NPGetUniversalName(const WCHAR* localPath, DWORD level, void* buffer, DWORD* size) {
  if (level != UNIVERSAL_NAME_INFO_LEVEL && level != REMOTE_NAME_INFO_LEVEL) return kErrorInvalidLevel;
  WCHAR drive[kMaxNameUnits + 1] = {};
  WCHAR rest[kMaxNameUnits + 1] = {};
  size_t units = UnitsOf(localPath);
  // Both arrays start zeroed and hold one unit more than this limit, so whichever part is copied
  // stays terminated.
  if (units > kMaxNameUnits) units = kMaxNameUnits;
  size_t colon = 0;
  while (colon < units && localPath[colon] != u':') ++colon;
  if (colon < units) {
    memcpy(drive, localPath, (colon + 1) * sizeof(WCHAR));
    memcpy(rest, localPath + colon + 1, (units - colon - 1) * sizeof(WCHAR));
  } else {
    memcpy(drive, localPath, units * sizeof(WCHAR));
  }
  WCHAR remote[kMaxNameUnits + 1];
  DWORD remoteSize = kMaxNameUnits + 1;
  // A path without a drive letter, or an empty or null one, fails here with kErrorBadDevice.
  if (DWORD result = NPGetConnection(drive, remote, &remoteSize)) return result;

  WCHAR universal[kMaxNameUnits + 1];
  size_t remoteUnits = UnitsOf(remote), restUnits = UnitsOf(rest);
  size_t universalUnits = remoteUnits;
  memcpy(universal, remote, remoteUnits * sizeof(WCHAR));
  // Cuts the joined name to 259 units. The subtraction cannot wrap, because remote has at most 259
  // units itself. Only the joined name is cut; rest is returned at its full length.
  size_t restCopied = restUnits < kMaxNameUnits - universalUnits ? restUnits : kMaxNameUnits - universalUnits;
  memcpy(universal + universalUnits, rest, restCopied * sizeof(WCHAR));
  universalUnits += restCopied;
  universal[universalUnits] = 0;

  DWORD u = static_cast<DWORD>((universalUnits + 1) * sizeof(WCHAR));
  DWORD c = static_cast<DWORD>((remoteUnits + 1) * sizeof(WCHAR));
  DWORD r = static_cast<DWORD>((restUnits + 1) * sizeof(WCHAR));
  // The 8 and 24 bytes are the room for one and three pointers. For "X:\docs" on a 20-unit remote
  // name, u = 26 x 2 = 52, c = 42 and r = 12, so the levels need 60 and 130 bytes.
  DWORD needed = level == UNIVERSAL_NAME_INFO_LEVEL ? 8 + u : 24 + u + c + r;
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (level == UNIVERSAL_NAME_INFO_LEVEL) {
    WCHAR* name = reinterpret_cast<WCHAR*>(bytes + 8);
    memcpy(name, universal, u);
    static_cast<UNIVERSAL_NAME_INFOW*>(buffer)->lpUniversalName = name;
    return 0;
  }
  WCHAR* universalCopy = reinterpret_cast<WCHAR*>(bytes + 24);
  WCHAR* connectionCopy = reinterpret_cast<WCHAR*>(bytes + 24 + u);
  WCHAR* restCopy = reinterpret_cast<WCHAR*>(bytes + 24 + u + c);
  memcpy(universalCopy, universal, u);
  memcpy(connectionCopy, remote, c);
  memcpy(restCopy, rest, r);
  REMOTE_NAME_INFOW* info = static_cast<REMOTE_NAME_INFOW*>(buffer);
  // These pointers lead into the caller's own buffer, so they hold only as long as it does and
  // there is nothing else to free.
  info->lpUniversalName = universalCopy;
  info->lpConnectionName = connectionCopy;
  info->lpRemainingPath = restCopy;
  return 0;
}

DWORD NPGetConnectionPerformance(const WCHAR* remoteName, NETCONNECTINFOSTRUCT* information) {
  static const char16_t kProduct[] = u"Quillmere";
  if (!remoteName || UnitsOf(remoteName) < 9 || memcmp(remoteName, kProduct, 9 * sizeof(WCHAR)) != 0)
    return kErrorNotConnected;
  uint8_t message[kMessageSize];
  StartMessage(message, MsgPing);
  // The ping only decides between an error and an answer; the figures below are constants, not
  // measurements.
  if (!ProviderTransact(message)) return kErrorNoNetwork;
  information->dwFlags = WNCON_SLOWLINK;
  information->dwSpeed = 104;
  information->dwDelay = 300;
  information->dwOptDataSize = 0x4000;
  return 0;
}

// Lists connected disks only, and only from the top: a resource with a remote name is refused as
// not being a container. The handle is a number from the manager carried in a pointer; never
// dereference or free it.
DWORD NPOpenEnum(DWORD scope, DWORD type, DWORD, NETRESOURCEW* resource, void** handle) {
  if (scope != RESOURCE_CONNECTED || (type != RESOURCETYPE_ANY && type != RESOURCETYPE_DISK))
    return kErrorNotSupported;
  if (resource && resource->lpRemoteName) return kErrorNotContainer;
  uint8_t message[kMessageSize];
  StartMessage(message, MsgOpenEnum);
  if (!ProviderTransact(message)) return kErrorNoNetwork;
  if (DWORD result = GetU32(message, kResultOffset)) return result;
  *handle = reinterpret_cast<void*>(static_cast<uintptr_t>(GetU32(message, kHandleOffset)));
  return 0;
}

// Fetches one connection per message and packs it into the buffer until the limit is reached, the
// space runs out or the manager reports an error. The count is set to the records written on every
// way out.
DWORD NPEnumResource(void* handle, DWORD* count, void* buffer, DWORD* size) {
  const DWORD kRecord = sizeof(NETRESOURCEW);
  const DWORD kLocalBytes = 6, kProviderSlot = 56, kCommentSlot = 4;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  // The zeros matter later: the comment slot is never written and so reads as an empty string.
  memset(bytes, 0, *size);
  DWORD limit = *count;
  // Lowers the caller's count to what the buffer could hold at best, so a very large count is
  // harmless. The exact check follows for each record, once its remote name is known.
  if (*size >= 124 && (*size - 124) / kRecord < limit) limit = (*size - 124) / kRecord;
  // Records from the start, strings from the (even) end downwards.
  DWORD recordTop = 0, stringBottom = *size & ~1u;
  DWORD written = 0, result = 0;
  while (written < limit) {
    uint8_t message[kMessageSize];
    StartMessage(message, MsgEnumNext);
    PutU32(message, kHandleOffset, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
    if (!ProviderTransact(message)) {
      *count = written;
      return kErrorNoNetwork;
    }
    result = GetU32(message, kResultOffset);
    if (result != 0) break;
    char letter = static_cast<char>(message[kLetterOffset]);
    WCHAR remote[kMaxNameUnits + 1];
    DWORD remoteBytes = static_cast<DWORD>(BuildRemoteName(message, letter, remote) + 1) * sizeof(WCHAR);
    DWORD needed = kRecord + kLocalBytes + remoteBytes + kProviderSlot + kCommentSlot;
    // The first test keeps the unsigned subtraction from wrapping when the two ends have crossed.
    // A 20-unit remote name takes 42 bytes, so the entry needs kRecord + 6 + 42 + 56 + 4 bytes.
    if (stringBottom < recordTop || stringBottom - recordTop < needed) {
      *count = written;
      return kErrorMoreData;
    }
    NETRESOURCEW* record = reinterpret_cast<NETRESOURCEW*>(bytes + recordTop);
    recordTop += kRecord;
    record->dwScope = RESOURCE_CONNECTED;
    record->dwType = RESOURCETYPE_DISK;
    record->dwDisplayType = RESOURCEDISPLAYTYPE_SHARE;
    record->dwUsage = 0;
    // Every step down is an even number of bytes from an even start, which keeps the strings at
    // even offsets for WCHAR.
    stringBottom -= kLocalBytes;
    WCHAR* local = reinterpret_cast<WCHAR*>(bytes + stringBottom);
    local[0] = static_cast<WCHAR>(letter);
    local[1] = u':';
    local[2] = 0;
    record->lpLocalName = local;
    stringBottom -= remoteBytes;
    memcpy(bytes + stringBottom, remote, remoteBytes);
    record->lpRemoteName = reinterpret_cast<WCHAR*>(bytes + stringBottom);
    stringBottom -= kProviderSlot;
    // The name has 26 units and a terminator, 54 bytes, and so fits the 56-byte slot.
    memcpy(bytes + stringBottom, kProviderName, sizeof kProviderName);
    record->lpProvider = reinterpret_cast<WCHAR*>(bytes + stringBottom);
    stringBottom -= kCommentSlot;
    record->lpComment = reinterpret_cast<WCHAR*>(bytes + stringBottom);
    // Listing also fills the cache, so an NPGetConnection for this letter soon afterwards needs no
    // message.
    CacheStore(letter, true, remote);
    ++written;
  }
  *count = written;
  // The end of the list counts as success while there are records to hand over; a call that finds
  // none returns kErrorNoMoreItems.
  if (written > 0 && result == kErrorNoMoreItems) return 0;
  return result;
}

// Gives the handle back to the manager, which holds the enumeration; the provider keeps no state
// of its own for it.
DWORD NPCloseEnum(void* handle) {
  uint8_t message[kMessageSize];
  StartMessage(message, MsgCloseEnum);
  PutU32(message, kHandleOffset, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
  if (!ProviderTransact(message)) return kErrorNoNetwork;
  return GetU32(message, kResultOffset);
}
