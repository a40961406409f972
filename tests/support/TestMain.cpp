// Test entry point: every test process gets fresh QUILLMERE_* directories and
// no session bus, so that no test reads or writes the real user's
// configuration or keyring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace testsupport {
void SetScratchDirectory(const std::string& path);
}

namespace {

class ScratchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillmere-test-XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (!made) abort();
    root_ = made;
    testsupport::SetScratchDirectory(root_);
    const char* names[][2] = {{"QUILLMERE_HOME", "home"},
                              {"QUILLMERE_MACHINE_HOME", "machine"},
                              {"QUILLMERE_RUNTIME", "runtime"},
                              {"QUILLMERE_MOUNT_ROOT", "mnt"},
                              // ~/.ssh of the programs under test (ssh itself reads
                              // the account's home, whatever HOME says).
                              {"HOME", "user-home"}};
    for (auto& [variable, leaf] : names) {
      std::string path = root_ + "/" + leaf;
      std::filesystem::create_directories(path);
      setenv(variable, path.c_str(), 1);
    }
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
    // The user's own ssh-agent stays out of reach: its keys would take part
    // in every public-key login. A test that wants an agent starts its own.
    unsetenv("SSH_AUTH_SOCK");
    // No session bus, so the user's login keyring stays out of reach; a
    // test that starts a private bus hands its address to the child
    // processes it runs in QUILLMERE_TEST_BUS.
    const char* bus = getenv("QUILLMERE_TEST_BUS");
    std::string address = bus && *bus ? bus : "unix:path=" + root_ + "/no-session-bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The suite's own dialogs are answered by its responders and the
    // terminal, also on a machine with a display; a desktop test says
    // QUILLMERE_UI=gtk for the programs it starts.
    setenv("QUILLMERE_UI", "headless", 0);
    owner_ = getpid();
  }

  void TearDown() override {
    // Only the process that made the directory removes it (a forked child
    // that runs the environment's tear-down leaves it alone).
    if (getpid() == owner_ && !root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

 private:
  std::string root_;
  pid_t owner_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);
  return RUN_ALL_TESTS();
}
