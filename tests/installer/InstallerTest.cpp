// The installer library as the installer uses it: loaded with dlopen, its
// exports called by name with a real string stack.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "installer/Installer.h"
#include "platform/device.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/installer/TestDaemon.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

namespace {

typedef void (*PluginFunction)(HWND, int, char*, _StackEntry**, void*);

const char* const kExports[] = {"InstallDriver", "UninstallDriver", "IsQuillmereRunning", "IsDriverLoaded",
                                "IsAMD64"};

// The library is loaded once for the whole suite, while each test gets a fresh fixture object and
// so starts with an empty stack and zeroed variables.
class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the library's function references here, so a missing dependency fails the
    // load and not some later call. RTLD_LOCAL keeps its symbols out of global lookup, which
    // leaves dlsym on this handle as the way to reach them.
    library_ = dlopen(INSTALLER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() { dlclose(library_); }
  // Frees the nodes a test left on the stack, then stops the service, whose daemon is a process of
  // its own and would run on after the test.
  void TearDown() override {
    while (stack_) Pop();
    StopService("Quillmere");
  }

  // stringSize is the room for a node's text, terminator included. The address of stack_ is passed
  // so that the library can put a new node at its head. A failed ASSERT_NE returns from this
  // helper only, not from the calling test.
  void Call(const char* name, int stringSize = 1024) {
    auto function = reinterpret_cast<PluginFunction>(dlsym(library_, name));
    ASSERT_NE(function, nullptr) << name;
    function(nullptr, stringSize, variables_, &stack_, nullptr);
  }
  // The probe's answer: pops the node it pushed.
  std::string Ask(const char* name) {
    // The head before the call tells the outcome: unchanged means nothing was pushed, and a new
    // head must link straight to the old one, which proves that exactly one node was added.
    _StackEntry* below = stack_;
    Call(name);
    if (stack_ == below) return "(nothing pushed)";
    EXPECT_EQ(stack_->next, below);
    return Pop();
  }
  // Needs a non-empty stack. The text is copied before the node is released, and free() here means
  // that the library has to allocate its nodes with the C allocator.
  std::string Pop() {
    _StackEntry* top = stack_;
    std::string text = top->text;
    stack_ = top->next;
    free(top);
    return text;
  }

  static void* library_;
  _StackEntry* stack_ = nullptr;
  char variables_[25 * 1024] = {};
};

void* InstallerTest::library_ = nullptr;

TEST_F(InstallerTest, ExportsOnlyThePluginFunctions) {
  // Each line of nm's output for a defined symbol is "address type name", which is what the three
  // extractions below rely on.
  CommandResult symbols = RunCommand({"nm", "-D", "--defined-only", INSTALLER_LIBRARY_PATH});
  ASSERT_EQ(symbols.exitCode, 0) << symbols.err;
  std::set<std::string> functions;
  std::istringstream lines(symbols.out);
  std::string address, type, name;
  while (lines >> address >> type >> name) {
    // "T" marks a global function in the text section. _init and _fini are left out because the
    // toolchain adds them to a shared library by itself.
    if (type == "T" && name != "_init" && name != "_fini") functions.insert(name);
  }
  // Comparing whole sets catches both an export that is missing and one that is too many.
  EXPECT_EQ(functions, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}

TEST_F(InstallerTest, ProbesPushOneZeroFilledNode) {
  // The answer is cut to stringSize - 1 characters: 1024 gives "false", 3 gives "fa" and 1 leaves
  // only the terminator.
  for (int stringSize : {1024, 3, 1}) {
    _StackEntry* below = stack_;
    Call("IsAMD64", stringSize);
    ASSERT_NE(stack_, below);
    EXPECT_EQ(stack_->next, below);
    const char* text = stack_->text;
    EXPECT_EQ(std::string(text), std::string("false").substr(0, stringSize - 1)) << stringSize;
    // Starts at the terminator and runs to the end of the text area, so with size 1024 it checks
    // indexes 5 to 1023 and with size 3 just index 2.
    for (int i = static_cast<int>(strlen(text)); i < stringSize; ++i) EXPECT_EQ(text[i], 0) << i;
  }
  // Last in, first out: the node made with size 1 comes off before those made with 3 and 1024.
  EXPECT_EQ(Pop(), "");
  EXPECT_EQ(Pop(), "fa");
  EXPECT_EQ(Pop(), "false");

  // Called directly because Call() passes the address of stack_, never a null pointer.
  auto function = reinterpret_cast<PluginFunction>(dlsym(library_, "IsDriverLoaded"));
  ASSERT_NE(function, nullptr);
  function(nullptr, 1024, variables_, nullptr, nullptr);  // no stack: nothing to push to

  // The installing functions push nothing.
  EXPECT_EQ(Ask("InstallDriver"), "(nothing pushed)");
  EXPECT_EQ(Ask("UninstallDriver"), "(nothing pushed)");
}

TEST_F(InstallerTest, UninstallDriverStopsAndDeletesTheService) {
  std::string image = WriteTestDaemon(MakeTempDirectory("daemon") + "/daemon", DaemonKindT::Ready);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = CreateServiceA(manager, "Quillmere", "Quillmere", SERVICE_ALL_ACCESS,
                                     SERVICE_FILE_SYSTEM_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                                     image.c_str(), "Network", nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  CloseServiceHandle(service);
  ASSERT_TRUE(IsServiceRunning("Quillmere"));

  Call("UninstallDriver");
  EXPECT_FALSE(IsServiceRunning("Quillmere"));
  // Opening by name through the manager handle shows that the service itself is gone, not merely
  // stopped.
  EXPECT_EQ(OpenServiceA(manager, "Quillmere", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  Call("UninstallDriver");  // nothing left to remove
  CloseServiceHandle(manager);
}

// The first window has the right class but another title, so the answer depends on the title as
// well as the class.
TEST_F(InstallerTest, IsQuillmereRunningWhileTheManagerWindowIsPublished) {
  EXPECT_EQ(Ask("IsQuillmereRunning"), "false");
  HWND other = PublishWindow("QUILLMERE_WND_CLASS", "Quillmere Setup");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Ask("IsQuillmereRunning"), "false");
  WithdrawWindow(other);
  HWND manager = PublishWindow("QUILLMERE_WND_CLASS", "Quillmere");
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(Ask("IsQuillmereRunning"), "true");
  WithdrawWindow(manager);
  EXPECT_EQ(Ask("IsQuillmereRunning"), "false");
}

TEST_F(InstallerTest, IsDriverLoadedWhileTheDeviceListens) {
  EXPECT_EQ(Ask("IsDriverLoaded"), "false");
  int listener = OpenDeviceListener("\\\\.\\Quillmere");
  ASSERT_GE(listener, 0);
  bool opened = false;
  // The probe runs on the test's own thread inside Ask, so the device side needs another thread to
  // accept it and read its calls.
  std::thread device([&] {
    _DevicePeer* peer = AcceptDevicePeer(listener);
    if (!peer) return;
    opened = true;
    _DeviceCall call;
    while (ReceiveDeviceCall(peer, &call)) {
    }  // ends when the probe closes its handle
    CloseDevicePeer(peer);
  });
  EXPECT_EQ(Ask("IsDriverLoaded"), "true");
  // The join comes before opened is read: it orders the thread's write to the plain bool before
  // the check below.
  device.join();
  EXPECT_TRUE(opened);
  CloseDeviceListener("\\\\.\\Quillmere", listener);
  EXPECT_EQ(Ask("IsDriverLoaded"), "false");
}

TEST_F(InstallerTest, InstallDriverCreatesTheServiceAndRewritesItsValues) {
  Call("InstallDriver");
  const std::string name = "Quillmere";
  struct StringValue {
    const char* value;
    DWORD type;
    // Registry strings are compared with their terminator, hence the explicit lengths: "Quillmere"
    // is 9 characters and is stored as 10 bytes.
    std::string data;
  } strings[] = {
      {"DisplayName", REG_SZ, std::string("Quillmere", 10)},
      {"Group", REG_SZ, std::string("Network", 8)},
      {"ImagePath", REG_EXPAND_SZ, std::string("system32\\DRIVERS\\Quillmere.sys", 31)},
  };
  // The expected numbers are SERVICE_ERROR_NORMAL (1), SERVICE_SYSTEM_START (1) and
  // SERVICE_FILE_SYSTEM_DRIVER (2).
  struct DwordValue {
    const char* value;
    DWORD data;
  } dwords[] = {{"ErrorControl", 1}, {"Start", 1}, {"Type", 2}};
  auto expectValues = [&](const char* when) {
    for (const StringValue& s : strings) {
      std::string data;
      EXPECT_TRUE(QueryServiceString(name, s.value, s.type, &data)) << when << " " << s.value;
      EXPECT_EQ(data, s.data) << when << " " << s.value;
    }
    for (const DwordValue& d : dwords) {
      DWORD data = 0;
      EXPECT_TRUE(QueryServiceDword(name, d.value, &data)) << when << " " << d.value;
      EXPECT_EQ(data, d.data) << when << " " << d.value;
    }
  };
  expectValues("created");

  // The service exists: a second install writes every value again, whatever
  // was changed in between.
  SetServiceImagePath(name, "/nowhere/daemon");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Quillmere", KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  RegSetValueExA(key, "DisplayName", REG_SZ, "Changed", 8);
  // Changes the type as well as the data. QueryServiceDword refuses a value that is not REG_DWORD,
  // so the second check passes only if the install restores the type too.
  RegSetValueExA(key, "Start", REG_SZ, "x", 2);
  // A deleted value covers the case where the install has to make the value anew instead of
  // overwriting it.
  RegDeleteValue(key, "Group");
  RegCloseKey(key);
  Call("InstallDriver");
  expectValues("rewritten");
}

#ifdef QUILLMERE_FSD_PATH
// With the driver stand-in built, installing starts it (its device appears)
// and uninstalling stops it and removes the service.
TEST_F(InstallerTest, InstallStartsTheDriverAndUninstallRemovesIt) {
  Call("InstallDriver");
  EXPECT_EQ(Ask("IsDriverLoaded"), "true");
  Call("UninstallDriver");
  EXPECT_EQ(Ask("IsDriverLoaded"), "false");
  // Connect access is enough here, since the handle is only used to look the service up.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(OpenServiceA(manager, "Quillmere", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(manager);
}
#endif

}  // namespace
