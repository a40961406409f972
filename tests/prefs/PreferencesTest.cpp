// Preferences over both registry hives, the Run value and the autostart
// entry that follows it.
#include "Service/Preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kManager[] = "/opt/quillmere/bin/quillmere";

// Empties both hives.
void ClearHives() {
  // The Run key and the program's own key both lie below this one, so one tree delete per hive
  // resets everything the tests write. The paths here are spelled in different case, which works
  // because registry key names are matched without regard to it.
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) RegDeleteTree(hive, "SOFTWARE");
}

// Type and size are passed through as given, so a test can also store a value of the wrong type. A
// failed ASSERT leaves just this helper; the calling test runs on.
void WriteValue(HKEY hive, const char* keyName, const char* valueName, DWORD type, const void* data, DWORD size) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(hive, keyName, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, valueName, type, data, size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void WriteRun(HKEY hive, const char* command) {
  // The size counts the terminating null, as string values are stored with it: "quillmere
  // /AUTORUN" has 18 characters and is written as 19 bytes.
  WriteValue(hive, kRunKey, "Quillmere", REG_SZ, command, static_cast<DWORD>(strlen(command) + 1));
}

void WriteNumber(HKEY hive, const char* valueName, DWORD value) {
  WriteValue(hive, "Software\\Quillmere", valueName, REG_DWORD, &value, sizeof value);
}

// The user's Run value, or "(none)".
std::string ReadUserRun() {
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kRunKey, KEY_READ, &key) != ERROR_SUCCESS) return "(none)";
  char text[512];
  // Holds the capacity going in and the stored size coming out. A command too long for the buffer
  // makes the query fail and so reads as "(none)".
  DWORD size = sizeof text;
  LONG status = RegQueryValueExA(key, "Quillmere", nullptr, text, &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::string(text) : "(none)";
}

// The user's number value, or -1 when there is none.
long ReadUserNumber(const char* valueName) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere", KEY_READ, &key) != ERROR_SUCCESS) return -1;
  DWORD value = 0, size = sizeof value;
  LONG status = RegQueryValueExA(key, valueName, nullptr, &value, &size);
  RegCloseKey(key);
  // -1 keeps a missing value apart from a stored 0. The toggle tests need that, since switching
  // back leaves a 0 behind and does not delete the value.
  return status == ERROR_SUCCESS ? static_cast<long>(value) : -1;
}

class PreferencesTest : public ::testing::Test {
 protected:
  // The hives and the manager's command line outlive the fixture object, so they are reset before
  // each test. There is no cleanup afterwards: what the last test wrote stays.
  void SetUp() override {
    ClearHives();
    SetManagerCommandLine(kManager);
  }
};

TEST_F(PreferencesTest, LaunchAtLogonFollowsTheRunEntriesAndTheOverride) {
  // 28 characters of path, 10 for the switch with its spaces and 240 of padding make 278. Program
  // and switch are both right, so length alone can make the entry not count.
  std::string longCommand = std::string(kManager) + " /AUTORUN " + std::string(240, 'x');
  struct Case {
    const char* name;
    const char* machineRun;  // null: no value
    const char* userRun;
    bool overrideSet;
    // Presence is judged per hive and ignores the override. An entry is in effect when either hive
    // has one and the override is not set, so the overridden rows expect present but not in
    // effect.
    bool machinePresent, userPresent, inEffect;
  } cases[] = {
      {"nothing", nullptr, nullptr, false, false, false, false},
      {"machine entry", "/opt/quillmere/bin/quillmere /AUTORUN", nullptr, false, true, false, true},
      {"user entry, lower case", nullptr, "/opt/quillmere/bin/quillmere /autorun", false, false, true, true},
      {"windows form", nullptr, "\"C:\\Program Files\\Quillmere\\QUILLMERE.EXE\" /AUTORUN", false, false, true, true},
      {"machine entry overridden", "/opt/quillmere/bin/quillmere /AUTORUN", nullptr, true, true, false, false},
      {"user entry overridden", nullptr, "quillmere /AUTORUN", true, false, true, false},
      {"another program", nullptr, "/usr/bin/notquillmere /AUTORUN", false, false, false, false},
      {"no switch", "/opt/quillmere/bin/quillmere /SILENT", nullptr, false, false, false, false},
      {"longer than 260", nullptr, longCommand.c_str(), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp ran once for the whole table, so each row has to empty the hives itself or it would
    // see the entries of the row before.
    ClearHives();
    if (c.machineRun) WriteRun(HKEY_LOCAL_MACHINE, c.machineRun);
    if (c.userRun) WriteRun(HKEY_CURRENT_USER, c.userRun);
    if (c.overrideSet) WriteNumber(HKEY_CURRENT_USER, "Override Autorun", 1);
    EXPECT_EQ(RunEntryPresent(HKEY_LOCAL_MACHINE), c.machinePresent);
    EXPECT_EQ(RunEntryPresent(HKEY_CURRENT_USER), c.userPresent);
    EXPECT_EQ(LaunchAtLogonInEffect(), c.inEffect);
  }
  // A Run value or an override of the wrong type does not count.
  ClearHives();
  DWORD one = 1;
  WriteValue(HKEY_CURRENT_USER, kRunKey, "Quillmere", REG_DWORD, &one, sizeof one);
  EXPECT_FALSE(RunEntryPresent(HKEY_CURRENT_USER));
  // Replaces the number stored under the same name with a valid command, so that the next check
  // depends on the type of the override alone.
  WriteRun(HKEY_CURRENT_USER, "quillmere /AUTORUN");
  WriteValue(HKEY_CURRENT_USER, "Software\\Quillmere", "Override Autorun", REG_SZ, "1", 2);
  EXPECT_TRUE(LaunchAtLogonInEffect());
}

TEST_F(PreferencesTest, NumberPreferencesAreSetInEitherHive) {
  struct Case {
    // A value other than 0 in either hive is enough: 0 and 7 give true, and so do 1 and 0, because
    // the user's 0 does not cancel the machine's 1.
    long machine, user;  // -1: no value
    bool expected;
  } cases[] = {{-1, -1, false}, {1, -1, true}, {-1, 1, true}, {0, 0, false}, {0, 7, true}, {1, 0, true}};
  struct Preference {
    const char* valueName;
    // Both preferences follow the same rule, so their readers are called through a pointer and run
    // against the same six rows.
    bool (*read)();
  } preferences[] = {{"Hide Directory Option", DirectoryOptionHidden},
                     {"Explorer Launch Disabled", ExplorerLaunchDisabled}};
  for (const Preference& preference : preferences) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(preference.valueName) + " machine " + std::to_string(c.machine) + " user " +
                   std::to_string(c.user));
      ClearHives();
      // Tests for >= 0 so that a 0 is really written; only -1 leaves the value out.
      if (c.machine >= 0) WriteNumber(HKEY_LOCAL_MACHINE, preference.valueName, static_cast<DWORD>(c.machine));
      if (c.user >= 0) WriteNumber(HKEY_CURRENT_USER, preference.valueName, static_cast<DWORD>(c.user));
      EXPECT_EQ(preference.read(), c.expected);
    }
  }
}

TEST_F(PreferencesTest, MachineValuesCountOnlyWhereTheMachineHiveIsWritable) {
  WriteNumber(HKEY_LOCAL_MACHINE, "Hide Directory Option", 1);
  WriteRun(HKEY_LOCAL_MACHINE, "quillmere /AUTORUN");
  // Checked while the hive is still writable, so that the failures to count further down can come
  // only from the permission change.
  EXPECT_TRUE(DirectoryOptionHidden());
  EXPECT_TRUE(LaunchAtLogonInEffect());
  // A hive file without write permission stands for a user who is not an
  // administrator: HKLM cannot be opened for full access.
  std::string hive = std::string(getenv("QUILLMERE_MACHINE_HOME")) + "/machine.db";
  ASSERT_EQ(chmod(hive.c_str(), 0400), 0);
  EXPECT_FALSE(DirectoryOptionHidden());
  EXPECT_FALSE(RunEntryPresent(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(LaunchAtLogonInEffect());
  // Gives the permission back so that later tests can clear and write this hive again. The checks
  // above are EXPECTs, which do not end the test, so this line is reached even when they fail.
  ASSERT_EQ(chmod(hive.c_str(), 0600), 0);
}

TEST_F(PreferencesTest, UserRunValueAndAutostartEntryComeAndGoTogether) {
  std::string entry = GetAutostartEntryPath();
  EXPECT_EQ(entry, std::string(getenv("XDG_CONFIG_HOME")) + "/autostart/quillmere.desktop");
  // The path contains a space, so its quotes must survive into both the Run value and the Exec
  // line.
  SetManagerCommandLine("\"/opt/my tools/quillmere\" /SILENT");

  TurnLaunchAtLogonOn();
  EXPECT_EQ(ReadUserRun(), "\"/opt/my tools/quillmere\" /SILENT /AUTORUN");
  EXPECT_TRUE(LaunchAtLogonInEffect());
  ASSERT_TRUE(testsupport::FileExists(entry));
  std::string text = testsupport::ReadFileText(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The newlines on both sides make this match the complete line, so nothing may follow the
  // switch.
  EXPECT_NE(text.find("\nExec=\"/opt/my tools/quillmere\" /SILENT /AUTORUN\n"), std::string::npos) << text;
  // The same icon as the program's menu entry.
  EXPECT_NE(text.find("\nIcon=quillmere\n"), std::string::npos) << text;

  // Switching on again changes nothing.
  SetManagerCommandLine(kManager);
  TurnLaunchAtLogonOn();
  EXPECT_EQ(ReadUserRun(), "\"/opt/my tools/quillmere\" /SILENT /AUTORUN");

  ToggleLaunchAtLogon();
  EXPECT_EQ(ReadUserRun(), "(none)");
  EXPECT_FALSE(testsupport::FileExists(entry));
  EXPECT_FALSE(LaunchAtLogonInEffect());

  // A command line that carries the switch already is kept as it is.
  SetManagerCommandLine("quillmere /autorun ");
  ToggleLaunchAtLogon();
  EXPECT_EQ(ReadUserRun(), "quillmere /autorun ");
  // The Run value keeps the trailing space, but the Exec line is written without it.
  EXPECT_NE(testsupport::ReadFileText(entry).find("\nExec=quillmere /autorun\n"), std::string::npos);
  // Ending with a space: no second space before the switch.
  ToggleLaunchAtLogon();
  SetManagerCommandLine("quillmere ");
  TurnLaunchAtLogonOn();
  EXPECT_EQ(ReadUserRun(), "quillmere /AUTORUN");
}

TEST_F(PreferencesTest, MachineEntryIsOverriddenNotDeleted) {
  WriteRun(HKEY_LOCAL_MACHINE, "/opt/quillmere/bin/quillmere /AUTORUN");
  ASSERT_TRUE(LaunchAtLogonInEffect());
  // The user's side leaves the machine's Run value alone. Switching off writes an override of 1
  // under the user's key, and switching on again sets it to 0.
  ToggleLaunchAtLogon();
  EXPECT_EQ(ReadUserNumber("Override Autorun"), 1);
  EXPECT_TRUE(RunEntryPresent(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(LaunchAtLogonInEffect());
  ToggleLaunchAtLogon();
  EXPECT_EQ(ReadUserNumber("Override Autorun"), 0);
  EXPECT_TRUE(LaunchAtLogonInEffect());
  // The machine's entry serves: the user gets no Run value of their own.
  EXPECT_EQ(ReadUserRun(), "(none)");
  EXPECT_FALSE(testsupport::FileExists(GetAutostartEntryPath()));
}

TEST_F(PreferencesTest, TogglesWriteTheUserValueOnlyIntoAnExistingKey) {
  // Without the user's key nothing is written.
  ToggleExplorerLaunch();
  EXPECT_EQ(ReadUserNumber("Explorer Launch Disabled"), -1);
  EXPECT_FALSE(ExplorerLaunchDisabled());

  WriteNumber(HKEY_CURRENT_USER, "Other", 0);  // makes the key
  ToggleExplorerLaunch();
  // A missing value counts as off, so the first toggle writes 1 and the second 0.
  EXPECT_EQ(ReadUserNumber("Explorer Launch Disabled"), 1);
  EXPECT_TRUE(ExplorerLaunchDisabled());
  ToggleExplorerLaunch();
  EXPECT_EQ(ReadUserNumber("Explorer Launch Disabled"), 0);

  ToggleDirectoryOption();
  EXPECT_TRUE(DirectoryOptionHidden());
  ToggleDirectoryOption();
  EXPECT_EQ(ReadUserNumber("Hide Directory Option"), 0);

  // A machine-wide value cannot be undone from the user's side.
  WriteNumber(HKEY_LOCAL_MACHINE, "Explorer Launch Disabled", 1);
  // The toggle turns round the state in effect, not the user's own number. The machine's 1 makes
  // the state on, so 0 is written, although the user's value was 0 already; flipping that number
  // would have given 1.
  ToggleExplorerLaunch();
  EXPECT_EQ(ReadUserNumber("Explorer Launch Disabled"), 0);
  EXPECT_TRUE(ExplorerLaunchDisabled());
  // Numbers other than 0 are stored as 1, here 5.
  SetUserPreference("Explorer Launch Disabled", 5);
  EXPECT_EQ(ReadUserNumber("Explorer Launch Disabled"), 1);
}

TEST_F(PreferencesTest, SwitchesAreFoundAnywhereWithoutRegardToCase) {
  SetManagerCommandLine("/opt/quillmere/bin/quillmere /silent");
  EXPECT_TRUE(HasSwitch("/SILENT"));
  EXPECT_FALSE(HasSwitch("/AUTORUN"));
}

// A plain TEST, because the fixture would set a command line. It needs a process in which no
// PreferencesTest ran before, and one started with a --gtest_filter argument, which the last check
// looks for.
TEST(OwnCommandLineTest, IsTheRunningProgramWithItsArguments) {
  // Nothing set in this process: the real command line of the test program.
  std::string line = GetManagerCommandLine();
  char path[4096];
  // readlink adds no terminating null, so the path is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  // rfind from position 0 can match only at the start, so this checks that the line begins with
  // the program's path.
  EXPECT_EQ(line.rfind(std::string(path, static_cast<size_t>(length)), 0), 0u) << line;
  EXPECT_NE(line.find("--gtest_filter="), std::string::npos) << line;
}

}  // namespace
