// quillmere-net: the network connections of the Quillmere provider from a
// shell, standing for `net use`. It loads the provider library and calls its
// entry points by name, with the router's UTF-16 strings, structures and
// buffer sizes, as the Windows router does.
//
//   quillmere-net use [X:] \\Quillmere\NAME [/user:USER]
//                                  connects the saved drive NAME
//   quillmere-net use              lists the connected drives
//   quillmere-net delete X:|\\Quillmere\NAME [/y]
//                                  disconnects a drive
//   quillmere-net show X:[\path]   the drive's remote name and the path's
//                                  universal names (both levels)
//   quillmere-net caps             the provider's capabilities
//   quillmere-net --help | --version
//
// A failed call prints its Win32 name, number and system text; the exit
// status is 0 on success, 1 when a call failed, 2 for a bad command line.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/errortext.h"
#include "platform/npapi.h"

namespace {

// The provider's entry points as function pointers. All eight are set only once LoadProvider has
// returned true; the command functions call them without a null check.
struct _Provider {
  PF_NPGetCaps getCaps;
  PF_NPAddConnection3 addConnection3;
  PF_NPCancelConnection cancelConnection;
  PF_NPGetConnection getConnection;
  PF_NPGetUniversalName getUniversalName;
  PF_NPOpenEnum openEnum;
  PF_NPEnumResource enumResource;
  PF_NPCloseEnum closeEnum;
};

struct _CodeName {
  DWORD code;
  const char* name;
};

// DescribeCode searches this table in order; a code with no row here is still printed, under the
// plain name "ERROR".
const _CodeName kCodeNames[] = {
    {0, "NO_ERROR"},
    {6, "ERROR_INVALID_HANDLE"},
    {50, "ERROR_NOT_SUPPORTED"},
    {67, "ERROR_BAD_NET_NAME"},
    {85, "ERROR_ALREADY_ASSIGNED"},
    {124, "ERROR_INVALID_LEVEL"},
    {234, "ERROR_MORE_DATA"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {1200, "ERROR_BAD_DEVICE"},
    {1207, "ERROR_NOT_CONTAINER"},
    {1222, "ERROR_NO_NETWORK"},
    {1223, "ERROR_CANCELLED"},
    {2250, "ERROR_NOT_CONNECTED"},
};

const char kUsage[] =
    "usage: quillmere-net use [X:] \\\\Quillmere\\NAME [/user:USER]\n"
    "       quillmere-net use\n"
    "       quillmere-net delete X:|\\\\Quillmere\\NAME [/y]\n"
    "       quillmere-net show X:[\\path]\n"
    "       quillmere-net caps\n"
    "       quillmere-net -h | --help | -V | --version\n";

// With a problem text it prints that line and a hint to --help; with null it prints the whole
// usage. It returns the exit status for a bad command line, so a caller can write "return
// Usage(...)".
int Usage(const char* problem) {
  if (problem)
    fprintf(stderr, "quillmere-net: %s\nTry 'quillmere-net --help' for more information.\n", problem);
  else
    fputs(kUsage, stderr);
  return 2;
}

// UTF-8 to UTF-16. UTF-16 never needs more units than UTF-8 has bytes, so the size plus one for
// the terminator is enough room. Length -1 makes the returned count include that terminator, which
// the resize drops: "X:" gives room for 3, a count of 3 and a result of 2 units. Empty input skips
// the call, and a failed conversion gives an empty string.
std::u16string Wide(const std::string& text) {
  std::u16string wide(text.size() + 1, u'\0');
  int units = text.empty() ? 1
                           : MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(),
                                                 static_cast<int>(wide.size()));
  wide.resize(units > 0 ? static_cast<size_t>(units - 1) : 0);
  return wide;
}

// UTF-16 to UTF-8 for printing. Null is accepted and gives "", so optional fields of the
// provider's structures can be passed straight in. The output has room for 4096 bytes with the
// terminator; a return of 0 from the conversion also gives "".
std::string Narrow(const char16_t* text) {
  if (!text || !text[0]) return "";
  std::string out(4096, '\0');
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), static_cast<int>(out.size()));
  out.resize(bytes > 0 ? static_cast<size_t>(bytes - 1) : 0);
  return out;
}

// "ERROR_NOT_CONNECTED (2250): This network connection does not exist."
std::string DescribeCode(DWORD code) {
  const char* name = "ERROR";
  for (const _CodeName& entry : kCodeNames)
    if (entry.code == code) name = entry.name;
  char text[512];
  // System messages usually end in a line break, which the loop below strips so that the caller
  // controls the line ending. When no text is found the length is 0 and the buffer is not read:
  // code 5 would then give just "ERROR (5)".
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
  std::string out = std::string(name) + " (" + std::to_string(code) + ")";
  if (length > 0) out += std::string(": ") + text;
  return out;
}

// Returns the exit status for a failed call, so commands can return its result directly.
int Failed(const char* call, DWORD code) {
  fprintf(stderr, "quillmere-net: %s: %s\n", call, DescribeCode(code).c_str());
  return 1;
}

// Fills every slot of the provider or returns false after printing the reason. After false some
// slots may be unset, so the structure must not be used.
bool LoadProvider(_Provider* provider) {
  std::string folder = GetProgramDirectory();
  // The library is found relative to the program's own directory, not the current one; only when
  // that directory is unknown does the path start from ".".
  std::string path = (folder.empty() ? "." : folder) + "/../lib/libquillmerenp.so";
  // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, instead of
  // during a later call. RTLD_LOCAL keeps the library's symbols out of global lookup, so they are
  // reached through dlsym on this handle.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "quillmere-net: cannot load the network provider: %s\n", dlerror());
    return false;
  }
  // Pairs each exported name with the address of its member, so that the loop can store the result
  // of dlsym straight into it. A new entry point needs both a member and a row here.
  struct {
    const char* name;
    void** slot;
  } entries[] = {
      {"NPGetCaps", reinterpret_cast<void**>(&provider->getCaps)},
      {"NPAddConnection3", reinterpret_cast<void**>(&provider->addConnection3)},
      {"NPCancelConnection", reinterpret_cast<void**>(&provider->cancelConnection)},
      {"NPGetConnection", reinterpret_cast<void**>(&provider->getConnection)},
      {"NPGetUniversalName", reinterpret_cast<void**>(&provider->getUniversalName)},
      {"NPOpenEnum", reinterpret_cast<void**>(&provider->openEnum)},
      {"NPEnumResource", reinterpret_cast<void**>(&provider->enumResource)},
      {"NPCloseEnum", reinterpret_cast<void**>(&provider->closeEnum)},
  };
  for (auto& entry : entries) {
    *entry.slot = dlsym(library, entry.name);
    if (!*entry.slot) {
      fprintf(stderr, "quillmere-net: the network provider has no %s\n", entry.name);
      return false;
    }
  }
  // The library stays loaded until the process ends, because the stored pointers lead into its
  // code.
  return true;
}

// Accepts exactly a letter and a colon: "x:" passes, "x:\dir" does not.
bool IsLocalName(const std::string& text) { return text.size() == 2 && text[1] == ':' && isalpha(text[0]); }

// The text must not be empty, as its first character is written; callers check with IsLocalName
// first.
std::string UpperLocal(const std::string& text) {
  std::string out = text;
  out[0] = static_cast<char>(toupper(static_cast<unsigned char>(out[0])));
  return out;
}

int Connect(const _Provider& provider, const std::vector<std::string>& args) {
  std::string local, remote, user;
  for (const std::string& arg : args) {
    // A drive letter counts only before the remote name, and only once. In "use x:
    // \\Quillmere\box" local becomes "X:"; with the two swapped, "x:" falls through to the usage
    // error. A repeated /user: replaces the earlier one.
    if (IsLocalName(arg) && local.empty() && remote.empty())
      local = UpperLocal(arg);
    else if (arg.compare(0, 6, "/user:") == 0 || arg.compare(0, 6, "/USER:") == 0)
      user = arg.substr(6);
    else if (arg.compare(0, 2, "\\\\") == 0 && remote.empty())
      remote = arg;
    else
      return Usage(("unexpected argument '" + arg + "'").c_str());
  }
  if (remote.empty()) return Usage("no remote name (\\\\Quillmere\\NAME) given");
  // The resource below holds bare pointers into these strings, so they must outlive the provider
  // call.
  std::u16string wideLocal = Wide(local), wideRemote = Wide(remote), wideUser = Wide(user);
  NETRESOURCEW resource = {};
  resource.dwType = RESOURCETYPE_DISK;
  // Null, not an empty string, tells the provider that no drive letter was given.
  resource.lpLocalName = local.empty() ? nullptr : wideLocal.data();
  resource.lpRemoteName = wideRemote.data();
  // No owner window and no password are passed. An absent or empty /user: becomes a null user
  // name.
  DWORD result =
      provider.addConnection3(nullptr, &resource, nullptr, user.empty() ? nullptr : wideUser.c_str(), 0);
  if (result != 0) return Failed("NPAddConnection3", result);
  printf("The command completed successfully.\n");
  return 0;
}

int List(const _Provider& provider) {
  void* handle = nullptr;
  // If opening fails there is no handle to close, so the function can return at once.
  DWORD result = provider.openEnum(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &handle);
  if (result != 0) return Failed("NPOpenEnum", result);
  std::vector<uint8_t> buffer(16384);
  printf("%-8s %-50s %s\n", "Local", "Remote", "Provider");
  printf("%s\n", std::string(86, '-').c_str());
  int status = 0;
  for (;;) {
    // Both values are in-out and must be set again each round: the count asks for as many records
    // as fit, and the size is the buffer's length in bytes.
    DWORD count = 0xFFFFFFFF, size = static_cast<DWORD>(buffer.size());
    result = provider.enumResource(handle, &count, buffer.data(), &size);
    const NETRESOURCEW* records = reinterpret_cast<const NETRESOURCEW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i)
      printf("%-8s %-50s %s\n", Narrow(records[i].lpLocalName).c_str(), Narrow(records[i].lpRemoteName).c_str(),
             Narrow(records[i].lpProvider).c_str());
    // This code is the normal end of the listing and leaves the status at 0; other nonzero codes
    // are failures.
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != 0) {
      status = Failed("NPEnumResource", result);
      break;
    }
  }
  // The handle is closed after a failed enumeration too. A close error is reported only if nothing
  // failed before it, so the first error is the one shown.
  result = provider.closeEnum(handle);
  if (result != 0 && status == 0) status = Failed("NPCloseEnum", result);
  return status;
}

int Disconnect(const _Provider& provider, const std::vector<std::string>& args) {
  std::string name;
  bool force = false;
  for (const std::string& arg : args) {
    if (arg == "/y" || arg == "/Y" || arg == "/yes")
      force = true;
    else if (name.empty())
      name = IsLocalName(arg) ? UpperLocal(arg) : arg;
    else
      return Usage(("unexpected argument '" + arg + "'").c_str());
  }
  if (name.empty()) return Usage("delete needs X: or \\\\Quillmere\\NAME");
  // The temporary wide string lives until the call returns, so its pointer stays valid throughout.
  DWORD result = provider.cancelConnection(Wide(name).c_str(), force ? TRUE : FALSE);
  if (result != 0) return Failed("NPCancelConnection", result);
  printf("%s was deleted successfully.\n", name.c_str());
  return 0;
}

int Show(const _Provider& provider, const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("show needs one X:[\\path]");
  std::string path = args[0];
  // The length test comes first and keeps both index reads in bounds. A bare "X:" is a valid path
  // here.
  if (path.size() < 2 || path[1] != ':' || !isalpha(path[0])) return Usage(("invalid local path '" + path + "'").c_str());
  path[0] = static_cast<char>(toupper(static_cast<unsigned char>(path[0])));
  std::u16string local = Wide(path.substr(0, 2));
  // Starts small and grows on demand. The size is in characters: \\Quillmere\box needs 16 with its
  // terminator, so 8 is too few, and the second call uses the size the first one reported.
  std::vector<char16_t> remote(8);
  DWORD size = static_cast<DWORD>(remote.size());
  DWORD result = provider.getConnection(local.c_str(), remote.data(), &size);
  if (result == ERROR_MORE_DATA) {
    remote.resize(size);
    result = provider.getConnection(local.c_str(), remote.data(), &size);
  }
  if (result != 0) return Failed("NPGetConnection", result);
  printf("Local name        %s\n", path.substr(0, 2).c_str());
  printf("Remote name       %s\n", Narrow(remote.data()).c_str());

  std::u16string widePath = Wide(path);
  for (DWORD level : {DWORD(UNIVERSAL_NAME_INFO_LEVEL), DWORD(REMOTE_NAME_INFO_LEVEL)}) {
    // Here the size is in bytes, unlike for NPGetConnection. The buffer receives the structure and
    // the strings it points to, so it must stay alive and unresized until they are printed.
    std::vector<uint8_t> buffer(16);
    size = static_cast<DWORD>(buffer.size());
    result = provider.getUniversalName(widePath.c_str(), level, buffer.data(), &size);
    if (result == ERROR_MORE_DATA) {
      buffer.resize(size);
      result = provider.getUniversalName(widePath.c_str(), level, buffer.data(), &size);
    }
    if (result != 0) return Failed("NPGetUniversalName", result);
    if (level == UNIVERSAL_NAME_INFO_LEVEL) {
      const UNIVERSAL_NAME_INFOW* info = reinterpret_cast<const UNIVERSAL_NAME_INFOW*>(buffer.data());
      printf("Universal name    %s\n", Narrow(info->lpUniversalName).c_str());
    } else {
      const REMOTE_NAME_INFOW* info = reinterpret_cast<const REMOTE_NAME_INFOW*>(buffer.data());
      printf("Connection name   %s\n", Narrow(info->lpConnectionName).c_str());
      printf("Remaining path    %s\n", Narrow(info->lpRemainingPath).c_str());
    }
  }
  return 0;
}

// NPGetCaps returns the value itself and no error code, so this command has no failure to report.
int Caps(const _Provider& provider) {
  const struct {
    DWORD index;
    const char* name;
  } kIndexes[] = {
      {WNNC_SPEC_VERSION, "WNNC_SPEC_VERSION"}, {WNNC_NET_TYPE, "WNNC_NET_TYPE"},
      {WNNC_DRIVER_VERSION, "WNNC_DRIVER_VERSION"}, {WNNC_USER, "WNNC_USER"},
      {WNNC_CONNECTION, "WNNC_CONNECTION"}, {WNNC_DIALOG, "WNNC_DIALOG"},
      {WNNC_ADMIN, "WNNC_ADMIN"}, {WNNC_ENUMERATION, "WNNC_ENUMERATION"},
      {WNNC_START, "WNNC_START"}, {WNNC_CONNECTION_FLAGS, "WNNC_CONNECTION_FLAGS"},
  };
  for (const auto& entry : kIndexes)
    printf("%-22s (%2u)  0x%08X\n", entry.name, entry.index, provider.getCaps(entry.index));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(nullptr);
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version" || command == "-V") {
    printf("quillmere-net (Quillmere) %s\n", QUILLMERE_VERSION);
    return 0;
  }
  // The check of argc above guarantees that argv + 2 is not past argv + argc.
  std::vector<std::string> args(argv + 2, argv + argc);
  // The command word is checked before the provider is loaded, so a mistyped command gives a usage
  // error even where the library cannot be loaded. The arguments of use, delete and show are
  // checked later, in their own functions.
  if (command != "use" && command != "delete" && command != "show" && command != "caps")
    return Usage(("unknown command '" + command + "'").c_str());
  if (command == "caps" && !args.empty()) return Usage("caps takes no arguments");
  _Provider provider;
  if (!LoadProvider(&provider)) return 1;
  if (command == "use") return args.empty() ? List(provider) : Connect(provider, args);
  if (command == "delete") return Disconnect(provider, args);
  if (command == "show") return Show(provider, args);
  // Only "caps" can reach this point, since unknown commands were turned away above.
  return Caps(provider);
}
