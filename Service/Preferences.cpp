/*
 * Keeps the manager's launch-at-logon state, its preferences and its command line. Launch at logon
 * rests on a Run value in the machine's or the user's hive, an override number in the user's hive
 * that masks both, and a desktop entry file written along with the user's Run value. Turning it on
 * stores the command line from GetManagerCommandLine with the autorun switch added. The
 * preferences are numbers that count as on when either hive has them set, but are written to the
 * user's hive only.
 */
#include "Service/Preferences.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "platform/environment.h"

namespace {

const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kRunValue[] = "Quillmere";
const char kPreferencesKey[] = "Software\\Quillmere";
// While this is non-zero in the user's hive, Run entries count as off, including a machine-wide
// one.
const char kOverrideAutorun[] = "Override Autorun";
const char kAutorunSwitch[] = "/AUTORUN";
// The longest Run command accepted, without its terminator; buffers for it are one larger.
enum { kMaxRunText = 260 };

// Guards both the text and the flag below.
std::mutex g_commandLineLock;
std::string g_commandLine;
// Kept apart from the text, so that a command line set to empty is not taken for one not yet read.
bool g_commandLineSet = false;

// A part of a command line, quoted when it holds a space.
std::string QuotePart(const std::string& part) {
  return part.find(' ') == std::string::npos ? part : "\"" + part + "\"";
}

// The running program's path and the arguments it was started with.
std::string ReadOwnCommandLine() {
  std::string program = GetProgramPath();
  std::string line = program.empty() ? "quillmere" : QuotePart(program);
  FILE* file = fopen("/proc/self/cmdline", "rb");
  if (!file) return line;
  std::string arguments;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) arguments.append(buffer, got);
  fclose(file);
  // NUL-separated; the first is the program name as typed, replaced above.
  size_t start = arguments.find('\0');
  // start sits on the NUL before an argument. For "quillmere", NUL, "/AUTORUN", NUL (19 bytes) it
  // is 9, then 18; 18 + 1 is not below 19, so the closing NUL adds no empty argument.
  while (start != std::string::npos && start + 1 < arguments.size()) {
    size_t end = arguments.find('\0', start + 1);
    line += " " + QuotePart(arguments.substr(start + 1, end - start - 1));
    start = end;
  }
  return line;
}

// Splits a command line into its parts: runs of non-spaces, or text between
// double quotes.
std::vector<std::string> SplitCommandLine(const char* text) {
  // A quote counts only at the start of a part, and there are no escapes. An unterminated quote
  // runs to the end of the text.
  std::vector<std::string> parts;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string part;
    if (*p == '"') {
      for (++p; *p && *p != '"'; ++p) part += *p;
      // Steps over the closing quote, but not past the end when there was none.
      if (*p) ++p;
    } else {
      for (; *p && *p != ' ' && *p != '\t'; ++p) part += *p;
    }
    parts.push_back(part);
  }
  return parts;
}

// True when the command's program is the manager: its file name is the
// manager's, on this system or as the Windows build names it.
bool StartsManager(const char* command) {
  std::vector<std::string> parts = SplitCommandLine(command);
  if (parts.empty()) return false;
  const std::string& program = parts[0];
  // Looks for both kinds of slash, so a Windows path such as C:\Apps\Quillmere.exe also yields its
  // file name.
  size_t slash = program.find_last_of("/\\");
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  return strcasecmp(name.c_str(), "quillmere") == 0 || strcasecmp(name.c_str(), "Quillmere.exe") == 0;
}

// True when the number value is readable, a 32-bit number and not zero.
bool IsNumberSet(HKEY hive, const char* valueName) {
  HKEY key;
  if (RegOpenKeyEx(hive, kPreferencesKey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  // size goes in as the room available and comes back as the length stored, which is why it is
  // compared again below.
  DWORD type = REG_NONE, value = 0, size = sizeof value;
  LONG status = RegQueryValueExA(key, valueName, &type, &value, &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

// Either hive is enough, so a 0 in the user's hive does not cancel a number set for the machine.
bool IsSetInEitherHive(const char* valueName) {
  return IsNumberSet(HKEY_LOCAL_MACHINE, valueName) || IsNumberSet(HKEY_CURRENT_USER, valueName);
}

void WriteNumber(HKEY key, const char* valueName, DWORD value) {
  RegSetValueExA(key, valueName, REG_DWORD, &value, sizeof value);
}

// ---- the autostart entry ----

// One Exec argument: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped.
std::string QuoteExecArgument(const std::string& argument) {
  // Each of the four characters escaped below is also in this list, so a backslash is never added
  // to an argument that stays unquoted. '%' is not: it is doubled because it starts a field code
  // in Exec, with or without quotes.
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  std::string text;
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') text += '\\';
    if (c == '%') text += '%';
    text += c;
  }
  // An empty argument needs its quotes, or it would vanish from the command.
  if (argument.empty() || argument.find_first_of(kReserved) != std::string::npos) text = "\"" + text + "\"";
  return text;
}

// The Exec key's value for a command line; as a string value of the entry,
// every backslash is doubled once more.
std::string MakeExecValue(const char* command) {
  // Two layers of escaping, because a reader of the entry first undoes the string value's and then
  // the argument's. The argument a$b becomes "a\$b" with its quotes, then "a\\$b" in the file.
  std::string exec;
  for (const std::string& part : SplitCommandLine(command)) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteExecArgument(part);
  }
  std::string value;
  for (char c : exec) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Writes a temporary file beside the entry and renames it over the old one, so a session that
// starts meanwhile finds either the old entry or the complete new one.
void WriteAutostartEntry(const char* command) {
  std::string path = GetAutostartEntryPath();
  EnsureDirectory(path.substr(0, path.rfind('/')), 0700);
  std::string text = "[Desktop Entry]\nType=Application\nName=Quillmere\nComment=Mounts SFTP servers as drives\nExec=" +
                     MakeExecValue(command) + "\nIcon=quillmere\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  std::string temporary = path + ".new";
  FILE* file = fopen(temporary.c_str(), "wb");
  if (!file) return;
  bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that it runs even after a short write. It can also fail itself, as
  // buffered data may reach the disk only then.
  written = fclose(file) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

// Null is stored as an empty command line. Either way it counts as set, and the process's own
// arguments are not read afterwards.
void SetManagerCommandLine(const char* commandLine) {
  std::lock_guard<std::mutex> lock(g_commandLineLock);
  g_commandLine = commandLine ? commandLine : "";
  g_commandLineSet = true;
}

// Reads the process's own command line on first use and keeps it. The pointer leads into the
// shared string, so it holds only until the next SetManagerCommandLine.
const char* GetManagerCommandLine() {
  std::lock_guard<std::mutex> lock(g_commandLineLock);
  if (!g_commandLineSet) {
    g_commandLine = ReadOwnCommandLine();
    g_commandLineSet = true;
  }
  return g_commandLine.c_str();
}

bool HasSwitch(const char* commandSwitch) { return FindTextNoCase(GetManagerCommandLine(), commandSwitch) != nullptr; }

// A value under the manager's name is not enough: it must be a string of at most 260 characters
// that holds the autorun switch and starts the manager.
bool RunEntryPresent(HKEY hive) {
  HKEY key;
  if (RegOpenKeyEx(hive, kRunKey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  char command[kMaxRunText + 1];
  DWORD type = REG_NONE, size = sizeof command;
  LONG status = RegQueryValueExA(key, kRunValue, &type, command, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return false;
  // Built from the returned size because a registry string need not end in a NUL; the next line
  // cuts it at the first one if there is any.
  std::string text(command, size);
  text = text.substr(0, text.find('\0'));
  return text.size() <= kMaxRunText && FindTextNoCase(text.c_str(), kAutorunSwitch) && StartsManager(text.c_str());
}

bool LaunchAtLogonInEffect() {
  return !IsNumberSet(HKEY_CURRENT_USER, kOverrideAutorun) &&
         (RunEntryPresent(HKEY_LOCAL_MACHINE) || RunEntryPresent(HKEY_CURRENT_USER));
}

// Lifts the override first, since that alone restores an entry that was only masked. A new Run
// value and desktop entry are written only when neither hive has a usable one.
void TurnLaunchAtLogonOn() {
  HKEY key;
  if (IsNumberSet(HKEY_CURRENT_USER, kOverrideAutorun) &&
      RegCreateKeyEx(HKEY_CURRENT_USER, kPreferencesKey, KEY_ALL_ACCESS, &key, nullptr) == ERROR_SUCCESS) {
    WriteNumber(key, kOverrideAutorun, 0);
    RegCloseKey(key);
  }
  if (RunEntryPresent(HKEY_LOCAL_MACHINE) || RunEntryPresent(HKEY_CURRENT_USER)) return;
  const char* commandLine = GetManagerCommandLine();
  char command[kMaxRunText + 1];
  // A manager that was itself started at logon already has the switch in its command line, and it
  // must not be added twice.
  if (FindTextNoCase(commandLine, kAutorunSwitch)) {
    CopyString(command, commandLine, sizeof command);
  } else {
    size_t length = strlen(commandLine);
    const char* separator = length > 0 && commandLine[length - 1] == ' ' ? "" : " ";
    FormatString(command, sizeof command, "%s%s%s", commandLine, separator, kAutorunSwitch);
  }
  if (RegCreateKeyEx(HKEY_CURRENT_USER, kRunKey, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS) return;
  // The size of a registry string includes its terminator, hence the + 1.
  LONG status = RegSetValueExA(key, kRunValue, REG_SZ, command, static_cast<DWORD>(strlen(command) + 1));
  RegCloseKey(key);
  // The desktop entry follows the Run value, so a failed registry write leaves no entry behind
  // that RunEntryPresent would not know of.
  if (status == ERROR_SUCCESS) WriteAutostartEntry(command);
}

// A machine-wide entry applies to other users too, so it is left in place and masked for this user
// by the override. Only without one are the user's own Run value and desktop entry removed.
void TurnLaunchAtLogonOff() {
  HKEY key;
  if (RunEntryPresent(HKEY_LOCAL_MACHINE)) {
    if (RegCreateKeyEx(HKEY_CURRENT_USER, kPreferencesKey, KEY_ALL_ACCESS, &key, nullptr) == ERROR_SUCCESS) {
      WriteNumber(key, kOverrideAutorun, 1);
      RegCloseKey(key);
    }
    // The user's own Run value can stay, as the override masks it as well.
    return;
  }
  if (!RunEntryPresent(HKEY_CURRENT_USER)) return;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kRunKey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  LONG status = RegDeleteValue(key, kRunValue);
  RegCloseKey(key);
  if (status == ERROR_SUCCESS) unlink(GetAutostartEntryPath().c_str());
}

bool DirectoryOptionHidden() { return IsSetInEitherHive("Hide Directory Option"); }

bool ExplorerLaunchDisabled() { return IsSetInEitherHive("Explorer Launch Disabled"); }

void SetUserPreference(const char* valueName, DWORD value) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kPreferencesKey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  // Stores any non-zero value as 1.
  WriteNumber(key, valueName, value ? 1 : 0);
  RegCloseKey(key);
}

void ToggleLaunchAtLogon() {
  if (LaunchAtLogonInEffect())
    TurnLaunchAtLogonOff();
  else
    TurnLaunchAtLogonOn();
}

void ToggleExplorerLaunch() { SetUserPreference("Explorer Launch Disabled", ExplorerLaunchDisabled() ? 0 : 1); }

void ToggleDirectoryOption() { SetUserPreference("Hide Directory Option", DirectoryOptionHidden() ? 0 : 1); }

std::string GetAutostartEntryPath() {
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute path is accepted; a relative one is ignored and the default below HOME is
  // used.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = getenv("HOME");
    // With HOME "/home/me" the entry becomes /home/me/.config/autostart/quillmere.desktop.
    base = std::string(home && *home ? home : "/") + "/.config";
  }
  return base + "/autostart/quillmere.desktop";
}
