// The network provider against the real manager: the provider server runs
// in this process over a drive table with drives mounted from Debian's sshd
// by the real driver daemon, and the provider library's entry points are
// called as the router calls them. Then quillmere-net drives a manager
// program it starts itself, which is killed in the end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Service/requests/DriverChannel.h"
#include "Service/DriverService.h"
#include "Service/HostKeyDialog.h"
#include "Service/Manager.h"
#include "Service/Preferences.h"
#include "Service/ProviderServer.h"
#include "Service/requests/RequestPump.h"
#include "Service/Workflow.h"
#include "connection/Session.h"
#include "np/NetworkProvider.h"
#include "np/ProviderMessage.h"
#include "platform/dosdevice.h"
#include "platform/environment.h"
#include "platform/ui/headless.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/mount/MountedDrive.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

using mounttest::IsMountPoint;

using mounttest::IsLetterDefined;
using mounttest::WaitUntil;

std::string MountPath(char letter) { return mounttest::LetterMountPath(letter); }

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string A(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// The provider's message for a kind, as the server thread gets it.
struct _Message {
  uint8_t bytes[providermessage::kMessageSize] = {};
  explicit _Message(uint32_t kind) { providermessage::PutU32(bytes, providermessage::kKindOffset, kind); }
  uint32_t Result() const { return providermessage::GetU32(bytes, providermessage::kResultOffset); }
};

struct _ToolResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs quillmere-net with its output into files: a manager it starts keeps
// the descriptors it inherited, so pipes would stay open.
_ToolResult RunNet(const std::vector<std::string>& args) {
  std::string scratch = testsupport::MakeTempDirectory("net");
  std::string outPath = scratch + "/out", errPath = scratch + "/err";
  std::vector<std::string> command = {QUILLMERE_NET_TOOL};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  _ToolResult result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = testsupport::ReadFileText(outPath);
  result.err = testsupport::ReadFileText(errPath);
  return result;
}

pid_t FindManagerProgram();

class NetworkProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.GetError() << server_.GetLogText();
    SetManagerCommandLine("/usr/bin/quillmere /SILENT");
    RemoveStaleDosDevices();
    EnsureDriverService();
    table_ = CreateDriveTable();
    channel_ = OpenDriverChannel(table_);
    ASSERT_NE(channel_, nullptr);
    SetChannel(table_, channel_);
    manager_ = new ManagerT(table_, nullptr);
    provider_ = CreateProviderServer(table_, manager_);
    StartRequestPump(channel_);
    StartProviderServer(provider_);
    manager_->StartUiThread();
    ASSERT_TRUE(WaitUntil([this] { return manager_->mainWindow != nullptr; }));
    SetDialogResponder(kHostKeyDialog, [](HWND dialog, const _UiEvent&) {
      PressDialogButton(dialog, HostKeyAcceptAlways);
    });
  }

  void TearDown() override {
    SetDialogResponder(kHostKeyDialog, nullptr);
    if (manager_) ShutDown();
    // A manager program that a failed test left running.
    pid_t program = FindManagerProgram();
    if (program > 0) kill(program, SIGKILL);
    mounttest::StopDriverService();
  }

  void ShutDown() {
    if (manager_->mainWindow) PostMessageA(manager_->mainWindow, WM_CLOSE, 0, 0);
    manager_->WaitForUiThread();
    StopProviderServer(provider_);
    StopRequestPump(channel_);
    DestroyDriveTable(table_);
    delete manager_;
    manager_ = nullptr;
    DestroyProviderServer(provider_);
    CloseDriverChannel(channel_);
  }

  SessionT* AddSession(const char* name, char letter, const std::string& directory) {
    SessionT* session = new SessionT();
    session->SetName(name);
    session->SetServer("127.0.0.1");
    session->SetPort(server_.GetPort());
    session->SetUsername(server_.GetUser().c_str());
    session->SetAuthOption(AuthPassword);
    session->SetPassword(testsupport::kSshdTestPassword);
    session->SetPasswordState(PasswordStored);
    session->SetDirectory(directory.c_str());
    session->SetDriveLetter(letter);
    session->SetSaveState(true);
    manager_->sessions.AppendSession(session);
    return session;
  }

  // NPAddConnection3 for "\\Quillmere\<name>" on an optional local name.
  static DWORD Add(const std::string& name, const std::string& local = "") {
    std::u16string remote = U("\\\\Quillmere\\" + name), localName = U(local);
    NETRESOURCEW resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = remote.data();
    resource.lpLocalName = local.empty() ? nullptr : localName.data();
    return NPAddConnection3(nullptr, &resource, nullptr, nullptr, 0);
  }

  std::string ExpectedRemote(char letter, const std::string& directory) {
    std::string name = std::string("\\\\Quillmere") + letter + "\\" + server_.GetUser() + "@127.0.0.1";
    std::string tail = directory;
    if (!tail.empty() && tail.back() == '/') tail.pop_back();
    for (char& c : tail)
      if (c == '/') c = '\\';
    return name + "\\" + tail;
  }

  testsupport::SshdFixtureT server_;
  DriveTable* table_ = nullptr;
  DriverChannel* channel_ = nullptr;
  ManagerT* manager_ = nullptr;
  ProviderServer* provider_ = nullptr;
};

TEST_F(NetworkProviderTest, ConnectNamesEnumerateAndCancelAgainstMountedDrives) {
  std::string directory = server_.GetRemoteDirectory();  // begins with '/'
  AddSession("First", 'P', directory);
  AddSession("Work", 'Q', directory);
  AddSession("Third", 'R', directory);

  // Refusals before anything connects.
  for (const char* letter : {"A:", "B:", "C:"}) EXPECT_EQ(Add("Work", letter), 85u) << letter;
  EXPECT_EQ(Add(""), 67u);  // exactly the 12-character prefix
  EXPECT_EQ(Add("No such drive"), 67u);
  EXPECT_EQ(NPCancelConnection(u"Z:", FALSE), 2250u);

  // Only the second of three saved drives is mounted (on its own letter).
  ASSERT_EQ(Add("Work"), 0u);
  ASSERT_TRUE(IsMountPoint(MountPath('Q')));
  EXPECT_EQ(NPGetCaps(WNNC_START), 1u);

  // The remote name, two backslashes before a directory that starts with '/'.
  std::string expected = ExpectedRemote('Q', directory);
  ASSERT_NE(expected.find("127.0.0.1\\\\"), std::string::npos) << expected;
  WCHAR name[300];
  DWORD size = static_cast<DWORD>(expected.size());  // one character too small
  EXPECT_EQ(NPGetConnection(u"Q:", name, &size), 234u);
  EXPECT_EQ(size, expected.size() + 1);
  ASSERT_EQ(NPGetConnection(u"Q:", name, &size), 0u);
  EXPECT_EQ(A(name), expected);
  size = 300;
  EXPECT_EQ(NPGetConnection(u"P:", name, &size), 2250u);
  EXPECT_EQ(NPGetConnection(u"q:", name, &size), 1200u);

  // Universal names of a path on the drive, at both levels, with buffers of
  // exactly the size needed and one byte less.
  const std::string tail = "\\docs\\a.txt";
  std::u16string path = U("Q:" + tail);
  DWORD needed = 0;
  uint8_t buffer[2048];
  EXPECT_EQ(NPGetUniversalName(path.c_str(), 3, buffer, &needed), 124u);
  EXPECT_EQ(NPGetUniversalName(path.c_str(), REMOTE_NAME_INFO_LEVEL, buffer, &needed), 234u);
  DWORD universalBytes = static_cast<DWORD>((expected.size() + tail.size() + 1) * 2);
  EXPECT_EQ(needed, 24 + universalBytes + (expected.size() + 1) * 2 + (tail.size() + 1) * 2);
  DWORD tooSmall = needed - 1;
  EXPECT_EQ(NPGetUniversalName(path.c_str(), REMOTE_NAME_INFO_LEVEL, buffer, &tooSmall), 234u);
  EXPECT_EQ(tooSmall, needed);
  ASSERT_EQ(NPGetUniversalName(path.c_str(), REMOTE_NAME_INFO_LEVEL, buffer, &needed), 0u);
  const REMOTE_NAME_INFOW* remote = reinterpret_cast<const REMOTE_NAME_INFOW*>(buffer);
  EXPECT_EQ(A(remote->lpUniversalName), expected + "\\docs\\a.txt");
  EXPECT_EQ(A(remote->lpConnectionName), expected);
  EXPECT_EQ(A(remote->lpRemainingPath), "\\docs\\a.txt");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(remote->lpUniversalName), buffer + 24);
  DWORD levelOne = 8 + universalBytes;
  ASSERT_EQ(NPGetUniversalName(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer, &levelOne), 0u);
  EXPECT_EQ(A(reinterpret_cast<const UNIVERSAL_NAME_INFOW*>(buffer)->lpUniversalName), expected + "\\docs\\a.txt");

  // Enumeration gives the mounted one only, then no more items; a buffer of
  // 123 bytes cannot hold the first entry.
  void* handle = nullptr;
  EXPECT_EQ(NPOpenEnum(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, 0, nullptr, &handle), 50u);
  ASSERT_EQ(NPOpenEnum(RESOURCE_CONNECTED, RESOURCETYPE_ANY, 0, nullptr, &handle), 0u);
  alignas(8) uint8_t records[4096];
  DWORD count = 0xFFFFFFFF, bytes = sizeof records;
  ASSERT_EQ(NPEnumResource(handle, &count, records, &bytes), 0u);
  ASSERT_EQ(count, 1u);
  const NETRESOURCEW* record = reinterpret_cast<const NETRESOURCEW*>(records);
  EXPECT_EQ(A(record->lpLocalName), "Q:");
  EXPECT_EQ(A(record->lpRemoteName), expected);
  EXPECT_EQ(A(record->lpProvider), "Quillmere Network Provider");
  EXPECT_EQ(A(record->lpComment), "");
  EXPECT_EQ(record->dwScope, 1u);
  EXPECT_EQ(record->dwDisplayType, 2u);
  count = 0xFFFFFFFF;
  EXPECT_EQ(NPEnumResource(handle, &count, records, &bytes), 259u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(NPCloseEnum(handle), 0u);
  EXPECT_EQ(NPCloseEnum(handle), 6u);
  ASSERT_EQ(NPOpenEnum(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &handle), 0u);
  count = 1;
  bytes = 123;
  EXPECT_EQ(NPEnumResource(handle, &count, records, &bytes), 234u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(NPCloseEnum(handle), 0u);

  // Cancelling by session name unmounts the drive; the letter's answer is
  // no longer the cached one.
  EXPECT_EQ(NPCancelConnection(u"\\\\Quillmere\\Work", TRUE), 0u);
  EXPECT_FALSE(IsMountPoint(MountPath('Q')));
  size = 300;
  EXPECT_EQ(NPGetConnection(u"Q:", name, &size), 2250u);
}

TEST_F(NetworkProviderTest, SixteenEnumerationsAtMostAndUnknownKindsComeBackUnchanged) {
  std::vector<void*> handles;
  for (int i = 0; i < 16; ++i) {
    void* handle = nullptr;
    ASSERT_EQ(NPOpenEnum(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &handle), 0u) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), static_cast<uintptr_t>(i + 1));
    handles.push_back(handle);
  }
  void* extra = nullptr;
  EXPECT_EQ(NPOpenEnum(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &extra), 1207u);
  EXPECT_EQ(NPCloseEnum(handles[4]), 0u);
  ASSERT_EQ(NPOpenEnum(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &extra), 0u);
  EXPECT_EQ(extra, handles[4]);
  for (void* handle : handles) EXPECT_EQ(NPCloseEnum(handle), 0u);
  EXPECT_EQ(NPCloseEnum(reinterpret_cast<void*>(17)), 6u);

  for (uint32_t kind : {0u, 4u, 9u, 0xFFFFFFFFu}) {
    _Message message(kind);
    for (uint32_t i = 4; i < providermessage::kMessageSize; ++i) message.bytes[i] = static_cast<uint8_t>(i * 7);
    _Message before = message;
    ProcessProviderMessage(provider_, message.bytes);
    EXPECT_EQ(memcmp(message.bytes, before.bytes, sizeof message.bytes), 0) << kind;
  }
}

TEST_F(NetworkProviderTest, LookupsWithinFiveSecondsAreAnsweredFromTheCache) {
  AddSession("Work", 'Q', server_.GetRemoteDirectory());
  ASSERT_EQ(Add("Work"), 0u);
  WCHAR name[300];
  DWORD size = 300;
  ASSERT_EQ(NPGetConnection(u"Q:", name, &size), 0u);
  std::string first = A(name);

  // The drive goes behind the provider's back: within five seconds the
  // provider still answers from its cache, without a message; after them it
  // asks the manager again.
  Drive* drive = FindDriveByLetter(table_, 'Q');
  ASSERT_NE(drive, nullptr);
  DestroyDrive(drive);
  DeleteDrive(drive);
  size = 300;
  EXPECT_EQ(NPGetConnection(u"Q:", name, &size), 0u);
  EXPECT_EQ(A(name), first);
  sleep(6);
  size = 300;
  EXPECT_EQ(NPGetConnection(u"Q:", name, &size), 2250u);
}

TEST_F(NetworkProviderTest, ManyThreadsOfTwoProcessesGetTheirOwnAnswers) {
  AddSession("Work", 'Q', server_.GetRemoteDirectory());
  ASSERT_EQ(Add("Work"), 0u);
  std::string expected = ExpectedRemote('Q', server_.GetRemoteDirectory());

  // A second process lists the connections over and over at the same time
  // (open, enumerate, close: each answer depends on the message it carries).
  std::atomic<int> wrong{0};
  std::thread other([&] {
    for (int round = 0; round < 15; ++round) {
      _ToolResult listed = RunNet({"use"});
      if (listed.exitCode != 0 || listed.out.find(expected) == std::string::npos) ++wrong;
    }
  });
  // Here, threads ask for letters with and without drives, each answer
  // bypassing the cache (no letter is asked twice within five seconds by the
  // same provider, except through distinct entry points that do not cache).
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        NETCONNECTINFOSTRUCT info = {sizeof info, 0, 0, 0, 0};
        if (NPGetConnectionPerformance(u"Quillmere\\Work", &info) != 0 || info.dwSpeed != 104) ++wrong;
        _Message message(providermessage::MsgGetConnection);
        char letter = t % 2 ? 'Q' : static_cast<char>('E' + t);
        WCHAR name[300];
        DWORD size = 300;
        // A lookup the cache cannot answer for letters without a drive is
        // still the manager's; with a drive it is the manager's or the cache's.
        DWORD result = NPGetConnection(std::u16string(1, letter).append(u":").c_str(), name, &size);
        if (letter == 'Q' ? (result != 0 || A(name) != expected) : result != 2250) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  other.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// quillmere-net and a manager program of its own.

// The manager program running with this test's runtime directory.
pid_t FindManagerProgram() {
  std::string runtime = std::string("QUILLMERE_RUNTIME=") + getenv("QUILLMERE_RUNTIME");
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    char exe[4096] = {};
    std::string base = std::string("/proc/") + entry->d_name;
    if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) <= 0) continue;
    if (std::string(exe) != QUILLMERE_PROGRAM) continue;
    std::ifstream environ(base + "/environ", std::ios::binary);
    std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (variables.find(runtime + '\0') != std::string::npos) found = pid;
  }
  if (proc) closedir(proc);
  return found;
}

TEST_F(NetworkProviderTest, ToolStartsTheManagerConnectsListsShowsAndDeletes) {
  // The drive is saved with its host key accepted here once; then this
  // process's manager goes, and the tool finds none running.
  AddSession("Work", 'Q', server_.GetRemoteDirectory());
  ASSERT_EQ(Add("Work"), 0u);
  manager_->sessions.SaveSessions();
  ShutDown();
  mounttest::StopDriverService();
  ASSERT_FALSE(IsMountPoint(MountPath('Q')));
  std::string expected = ExpectedRemote('Q', server_.GetRemoteDirectory());

  _ToolResult result = RunNet({"use", "\\\\Quillmere\\Work"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  pid_t program = FindManagerProgram();
  ASSERT_GT(program, 0);
  std::string commandLine = testsupport::ReadFileText("/proc/" + std::to_string(program) + "/cmdline");
  EXPECT_NE(commandLine.find(std::string("/SILENT") + '\0'), std::string::npos);
  ASSERT_TRUE(WaitUntil([] { return IsMountPoint(MountPath('Q')); }));

  result = RunNet({"use"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("Q:"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Quillmere Network Provider"), std::string::npos) << result.out;

  result = RunNet({"show", "Q:\\docs"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("Universal name    " + expected + "\\docs\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Connection name   " + expected + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Remaining path    \\docs\n"), std::string::npos) << result.out;

  result = RunNet({"delete", "Z:"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("ERROR_NOT_CONNECTED (2250): This network connection does not exist."),
            std::string::npos)
      << result.err;
  result = RunNet({"delete", "q:"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(IsMountPoint(MountPath('Q')));

  // Connected again, then the manager dies: the next call answers 1222 and
  // the letter's DOS-device definition goes with it.
  result = RunNet({"use", "Q:", "\\\\Quillmere\\Work"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(WaitUntil([] { return IsLetterDefined('Q'); }));
  // This process looks the letter up (and so holds it as connected); then
  // the manager dies.
  WCHAR name[300];
  DWORD size = 300;
  ASSERT_EQ(NPGetConnection(u"Q:", name, &size), 0u);
  EXPECT_EQ(A(name), expected);
  ASSERT_EQ(kill(program, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([program] { return kill(program, 0) != 0; }));
  EXPECT_EQ(NPGetCaps(WNNC_START), 0xFFFFFFFFu);
  EXPECT_FALSE(IsLetterDefined('Q'));
  size = 300;
  EXPECT_EQ(NPGetConnection(u"Q:", name, &size), 1222u);
  result = RunNet({"use"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("ERROR_NO_NETWORK (1222)"), std::string::npos) << result.err;
}

TEST(NetworkProviderToolTest, BadCommandLinesAndCapabilities) {
  struct {
    std::vector<std::string> args;
    int exitCode;
    const char* text;
  } cases[] = {
      {{}, 2, "usage: quillmere-net"},
      {{"mount"}, 2, "unknown command 'mount'"},
      {{"use", "Q:"}, 2, "no remote name"},
      {{"use", "Q:", "\\\\Quillmere\\A", "extra"}, 2, "unexpected argument 'extra'"},
      {{"show", "nowhere"}, 2, "invalid local path 'nowhere'"},
      {{"delete"}, 2, "delete needs"},
      {{"caps", "x"}, 2, "caps takes no arguments"},
      {{"use", "\\\\Elsewhere\\A"}, 1, "ERROR_BAD_NET_NAME (67): The network name cannot be found."},
  };
  for (const auto& c : cases) {
    _ToolResult result = RunNet(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.text;
    EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
  }
  _ToolResult help = RunNet({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: quillmere-net"), std::string::npos);
  _ToolResult caps = RunNet({"caps"});
  EXPECT_EQ(caps.exitCode, 0);
  EXPECT_NE(caps.out.find("WNNC_SPEC_VERSION      ( 1)  0x00050001"), std::string::npos) << caps.out;
  EXPECT_NE(caps.out.find("WNNC_CONNECTION        ( 6)  0x0000004F"), std::string::npos) << caps.out;
  EXPECT_NE(caps.out.find("WNNC_START             (12)  0xFFFFFFFF"), std::string::npos) << caps.out;
}

}  // namespace
