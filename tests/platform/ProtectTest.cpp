#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/protect.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

using testsupport::FileExists;
using testsupport::MakeTempDirectory;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

bool Protect(const std::string& plain, std::string* blob) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.empty() ? nullptr : (BYTE*)plain.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, &out)) return false;
  blob->assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool Unprotect(const std::string& blob, std::string* plain) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), (BYTE*)blob.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, &out)) return false;
  EXPECT_NE(nullptr, out.pbData);
  plain->assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return true;
}

mode_t FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getenv("QUILLMERE_HOME");
    home_ = UseNewHome("home");
  }
  void TearDown() override { setenv("QUILLMERE_HOME", saved_.c_str(), 1); }

  static std::string UseNewHome(const std::string& prefix) {
    std::string home = MakeTempDirectory(prefix);
    setenv("QUILLMERE_HOME", home.c_str(), 1);
    return home;
  }

  std::string saved_, home_;
};

TEST_F(ProtectTest, RoundTripsUnderAPrivateKeyFile) {
  std::string random(5000, '\0');
  ASSERT_EQ(1, RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())));
  for (const std::string& plain : {std::string(), std::string("x"), std::string("secret\0", 7), random}) {
    SCOPED_TRACE(plain.size());
    std::string blob, again, back;
    ASSERT_TRUE(Protect(plain, &blob));
    ASSERT_EQ(plain.size() + 29, blob.size());  // version, nonce, ciphertext, tag
    EXPECT_EQ(1, blob[0]);
    ASSERT_TRUE(Unprotect(blob, &back));
    EXPECT_EQ(plain, back);
    ASSERT_TRUE(Protect(plain, &again));
    EXPECT_NE(blob, again);  // a fresh nonce every time
  }
  std::string key = home_ + "/protect.key";
  EXPECT_EQ(0600u, FileMode(key));
  EXPECT_EQ(32u, ReadFileText(key).size());

  // An empty input may come without a buffer.
  DATA_BLOB in{0, nullptr}, out{0, nullptr};
  ASSERT_TRUE(CryptProtectData(&in, &out));
  EXPECT_EQ(29u, out.cbData);
  LocalFree(out.pbData);
}

TEST_F(ProtectTest, RejectsChangedOrCutBlobs) {
  const std::string password("password\0", 9);
  std::string blob, plain;
  ASSERT_TRUE(Protect(password, &blob));
  ASSERT_EQ(38u, blob.size());

  // version 0; nonce 1..12; ciphertext 13..21; tag 22..37
  for (size_t offset : {0, 1, 12, 13, 17, 21, 22, 37}) {
    std::string changed = blob;
    changed[offset] ^= 0x01;
    EXPECT_FALSE(Unprotect(changed, &plain)) << "byte " << offset;
  }
  for (size_t length : {37, 29, 28, 13, 1, 0}) EXPECT_FALSE(Unprotect(blob.substr(0, length), &plain)) << length;
  EXPECT_FALSE(Unprotect(blob + '\0', &plain));
  std::string withoutOneCiphertextByte = blob.substr(0, 13) + blob.substr(14);
  EXPECT_FALSE(Unprotect(withoutOneCiphertextByte, &plain));

  ASSERT_TRUE(Unprotect(blob, &plain));
  EXPECT_EQ(password, plain);
}

TEST_F(ProtectTest, BlobIsBoundToItsKeyFile) {
  std::string blob, plain;
  ASSERT_TRUE(Protect("secret", &blob));

  UseNewHome("other");
  EXPECT_FALSE(Unprotect(blob, &plain));
  std::string own;
  ASSERT_TRUE(Protect("mine", &own));
  ASSERT_TRUE(Unprotect(own, &plain));

  // The key file is the whole key: a copy of it unprotects.
  std::string copy = UseNewHome("copy");
  WriteFileText(copy + "/protect.key", ReadFileText(home_ + "/protect.key"));
  ASSERT_EQ(0, chmod((copy + "/protect.key").c_str(), 0600));
  ASSERT_TRUE(Unprotect(blob, &plain));
  EXPECT_EQ("secret", plain);

  setenv("QUILLMERE_HOME", home_.c_str(), 1);
  EXPECT_TRUE(Unprotect(blob, &plain));
}

TEST_F(ProtectTest, RefusesAKeyFileThatIsNotPrivateOrNotAKey) {
  std::string blob, plain;
  ASSERT_TRUE(Protect("secret", &blob));
  const std::string good = ReadFileText(home_ + "/protect.key");

  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
  } cases[] = {
      {"readable by the group", good, 0640},   {"readable by others", good, 0604}, {"writable by others", good, 0602},
      {"too short", good.substr(0, 31), 0600}, {"too long", good + "x", 0600},     {"empty", "", 0600},
  };
  for (const Case& c : cases) {
    std::string home = UseNewHome("unsafe");
    std::string path = home + "/protect.key";
    WriteFileText(path, c.bytes);
    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    std::string made;
    EXPECT_FALSE(Protect("x", &made)) << c.what;
    EXPECT_FALSE(Unprotect(blob, &plain)) << c.what;
    EXPECT_EQ(c.bytes, ReadFileText(path)) << c.what;  // left alone, not replaced
  }

  // A link to a good key is not followed.
  std::string home = UseNewHome("link");
  ASSERT_EQ(0, symlink((home_ + "/protect.key").c_str(), (home + "/protect.key").c_str()));
  EXPECT_FALSE(Unprotect(blob, &plain));

  // Loosening the mode of the real key stops its use as well.
  setenv("QUILLMERE_HOME", home_.c_str(), 1);
  ASSERT_EQ(0, chmod((home_ + "/protect.key").c_str(), 0644));
  EXPECT_FALSE(Unprotect(blob, &plain));
  ASSERT_EQ(0, chmod((home_ + "/protect.key").c_str(), 0600));
  EXPECT_TRUE(Unprotect(blob, &plain));
}

// ---------------------------------------------------------------------------
// Child processes: each starts with the environment given, so that the
// keyring it finds (or not) is its own from the start.

using Variables = std::vector<std::pair<std::string, std::string>>;

// Starts a program with the test's environment changed by variables (an
// empty value removes the variable), its output and errors into log, its
// input from a pipe that carries input and is then closed.
pid_t Spawn(const std::vector<std::string>& argv, const Variables& variables, const std::string& log,
            const std::string& input = "") {
  std::vector<std::string> entries;
  for (char** at = environ; *at; ++at) {
    std::string entry = *at;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& variable : variables) changed = changed || variable.first == name;
    if (!changed) entries.push_back(entry);
  }
  for (const auto& [name, value] : variables)
    if (!value.empty()) entries.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int feed[2];
  if (pipe2(feed, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(feed[0]);
  if (pid > 0 && !input.empty()) {
    EXPECT_EQ(static_cast<ssize_t>(input.size()), write(feed[1], input.data(), input.size()));
  }
  close(feed[1]);
  return pid;
}

// Waits for the process; true when it exited with status 0.
bool Succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts this test program as a child running ProtectChild.Run in the role
// given, with QUILLMERE_HOME set to home.
pid_t SpawnChild(const std::string& role, const std::string& home, const std::string& extra, Variables variables,
                 const std::string& log) {
  variables.push_back({"QUILLMERE_TEST_CHILD", role});
  variables.push_back({"QUILLMERE_TEST_HOME", home});
  variables.push_back({"QUILLMERE_TEST_EXTRA", extra});
  return Spawn({"/proc/self/exe", "--gtest_filter=ProtectChild.Run"}, variables, log);
}

// Runs a child that carries out steps, separated by ";": "seal TEXT FILE"
// protects the text into the file, "open TEXT FILE" unprotects the file and
// expects the text. Texts and files hold no spaces.
bool RunSteps(const std::string& home, const std::string& steps, const Variables& variables, std::string* log) {
  static int count = 0;
  std::string path = home + "/../steps-" + std::to_string(++count) + ".log";
  bool ok = Succeeded(SpawnChild("steps", home, steps, variables, path));
  *log = ReadFileText(path);
  return ok;
}

const char kWarning[] = "no login keyring (Secret Service) is available";

size_t CountWarnings(const std::string& log) {
  size_t count = 0;
  for (size_t at = log.find(kWarning); at != std::string::npos; at = log.find(kWarning, at + 1)) ++count;
  return count;
}

// Runs inside a child process started by the tests below.
TEST(ProtectChild, Run) {
  const char* role = getenv("QUILLMERE_TEST_CHILD");
  if (!role) GTEST_SKIP() << "runs only as a child of another protection test";
  std::string home = getenv("QUILLMERE_TEST_HOME");
  std::string extra = getenv("QUILLMERE_TEST_EXTRA");
  setenv("QUILLMERE_HOME", home.c_str(), 1);
  if (std::string(role) == "steps") {
    size_t from = 0;
    while (from < extra.size()) {
      size_t end = extra.find(';', from);
      if (end == std::string::npos) end = extra.size();
      std::string step = extra.substr(from, end - from);
      from = end + 1;
      size_t first = step.find(' '), second = step.rfind(' ');
      ASSERT_TRUE(first != std::string::npos && second > first) << step;
      std::string verb = step.substr(0, first), text = step.substr(first + 1, second - first - 1),
                  file = home + "/../" + step.substr(second + 1);
      if (verb == "seal") {
        std::string blob;
        ASSERT_TRUE(Protect(text, &blob)) << step;
        WriteFileText(file, blob);
      } else {
        std::string plain;
        ASSERT_EQ("open", verb);
        ASSERT_TRUE(Unprotect(ReadFileText(file), &plain)) << step;
        EXPECT_EQ(text, plain) << step;
      }
    }
    return;
  }
  // The first use race: protects a text that names the child once the
  // parent says go, and leaves the blob in a file.
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    started = FileExists(home + "/go");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(started);
  std::string blob;
  ASSERT_TRUE(Protect("from-child-" + extra, &blob));
  WriteFileText(home + "/blob" + extra, blob);
}

// Two processes protect at once in a folder without a key; both blobs open
// under the one key that ends up in place, in the key file or the keyring.
void RaceFirstUse(const Variables& variables, bool inKeyFile) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string home = MakeTempDirectory("race");
    pid_t children[2];
    for (int w = 0; w < 2; ++w)
      children[w] = SpawnChild("protect", home, std::to_string(w), variables,
                               home + "/child" + std::to_string(w) + ".log");
    WriteFileText(home + "/go", "go");
    for (int w = 0; w < 2; ++w)
      EXPECT_TRUE(Succeeded(children[w])) << ReadFileText(home + "/child" + std::to_string(w) + ".log");

    std::string steps, log, leaf = std::filesystem::path(home).filename().string();
    for (int w = 0; w < 2; ++w) steps += "open from-child-" + std::to_string(w) + " " + leaf + "/blob" + std::to_string(w) + ";";
    EXPECT_TRUE(RunSteps(home, steps, variables, &log)) << log;
    EXPECT_EQ(inKeyFile, FileExists(home + "/protect.key"));
    // No temporary key file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(home))
      EXPECT_EQ(std::string::npos, entry.path().filename().string().find("protect.key.")) << entry.path();
  }
}

TEST_F(ProtectTest, ConcurrentFirstUseEndsWithOneKey) { RaceFirstUse({}, true); }

// ---------------------------------------------------------------------------
// The keyring: a private session bus (dbus-daemon under a configuration of
// its own, so that nothing is activated from the system's service folders)
// with, as asked, gnome-keyring-daemon on it holding a fresh login keyring,
// or a Secret Service that is activated and never answers.

enum class BusKind { Keyring, Empty, Hung };

// Ends the never-answering Secret Service the bus activated (a process of
// the bus's, not ours, so it is only signalled), when it is still the
// sleep it became.
void EndHungService(pid_t pid) {
  if (pid <= 1) return;
  std::string command = testsupport::FileExists("/proc/" + std::to_string(pid) + "/cmdline")
                            ? ReadFileText("/proc/" + std::to_string(pid) + "/cmdline")
                            : std::string();
  if (command.rfind("/bin/sleep", 0) == 0) kill(pid, SIGTERM);
}

class PrivateBusT {
 public:
  PrivateBusT() = default;
  ~PrivateBusT() {
    for (pid_t pid : {keyring_, bus_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    // The bus does not end what it activated: the hung Secret Service
    // would outlive the test by its ten seconds.
    if (!dir_.empty() && FileExists(dir_ + "/hung.pid")) EndHungService(atoi(ReadFileText(dir_ + "/hung.pid").c_str()));
  }
  PrivateBusT(const PrivateBusT&) = delete;
  PrivateBusT& operator=(const PrivateBusT&) = delete;

  // True once the bus answers and, for a keyring, the Secret Service is on it.
  bool Start(BusKind kind) {
    dir_ = MakeTempDirectory("bus");
    std::filesystem::create_directories(dir_ + "/services");
    address_ = "unix:path=" + dir_ + "/socket";
    WriteFileText(dir_ + "/bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>" + address_ + "</listen>\n"
                  "<servicedir>" + dir_ + "/services</servicedir>\n"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                  "</busconfig>\n");
    if (kind == BusKind::Hung)
      WriteFileText(dir_ + "/services/org.freedesktop.secrets.service",
                    "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c \"echo $$ > " + dir_ +
                        "/hung.pid; exec /bin/sleep 10\"\n");
    bus_ = Spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"}, {}, dir_ + "/bus.log");
    if (!WaitFor([&] { return FileExists(dir_ + "/socket"); })) return false;
    if (kind != BusKind::Keyring) return true;

    // A home of its own: the login keyring is made fresh, unlocked by the
    // password on standard input.
    for (const char* leaf : {"/run", "/data", "/config", "/cache"}) mkdir((dir_ + leaf).c_str(), 0700);
    Variables variables = {{"HOME", dir_},
                           {"XDG_RUNTIME_DIR", dir_ + "/run"},
                           {"XDG_DATA_HOME", dir_ + "/data"},
                           {"XDG_CONFIG_HOME", dir_ + "/config"},
                           {"XDG_CACHE_HOME", dir_ + "/cache"},
                           {"DISPLAY", ""},
                           {"DBUS_SESSION_BUS_ADDRESS", address_}};
    keyring_ = Spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, variables,
                     dir_ + "/keyring.log", "keyring password");
    return WaitFor([&] {
      testsupport::CommandResult owner =
          testsupport::RunCommand({"dbus-send", "--bus=" + address_, "--print-reply", "--reply-timeout=2000","--dest=org.freedesktop.DBus",
                                   "/", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
      return owner.out.find("boolean true") != std::string::npos;
    });
  }

  // What a child needs to find this bus and nothing of the user's.
  Variables ChildVariables() const { return {{"QUILLMERE_TEST_BUS", address_}, {"DISPLAY", ""}}; }
  std::string Logs() const { return ReadFileText(dir_ + "/bus.log") + ReadFileText(dir_ + "/keyring.log"); }

 private:
  template <typename Condition>
  static bool WaitFor(Condition done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_, address_;
  pid_t bus_ = -1, keyring_ = -1;
};

// A bus address where no bus listens.
Variables NoBus() { return {{"QUILLMERE_TEST_BUS", "unix:path=" + MakeTempDirectory("nobus") + "/none"}}; }

std::string Leaf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

TEST_F(ProtectTest, KeyringHoldsTheKeyFromFirstUse) {
  PrivateBusT bus;
  ASSERT_TRUE(bus.Start(BusKind::Keyring)) << bus.Logs();
  std::string home = MakeTempDirectory("keyring"), leaf = Leaf(home), log;
  ASSERT_TRUE(RunSteps(home, "seal kept-in-the-keyring " + leaf + "-blob", bus.ChildVariables(), &log)) << log;
  EXPECT_EQ(0u, CountWarnings(log)) << log;
  EXPECT_FALSE(FileExists(home + "/protect.key"));
  EXPECT_TRUE(std::filesystem::is_empty(home));

  // Another process finds the key in the keyring.
  ASSERT_TRUE(RunSteps(home, "open kept-in-the-keyring " + leaf + "-blob", bus.ChildVariables(), &log)) << log;
  // A copy of the folder elsewhere, without the keyring, opens nothing.
  std::string copy = MakeTempDirectory("copy");
  std::filesystem::copy(home, copy, std::filesystem::copy_options::recursive);
  setenv("QUILLMERE_HOME", copy.c_str(), 1);
  std::string plain;
  EXPECT_FALSE(Unprotect(ReadFileText(home + "/../" + leaf + "-blob"), &plain));
  // Neither does the keyring for another folder.
  EXPECT_FALSE(RunSteps(copy, "open kept-in-the-keyring " + leaf + "-blob", bus.ChildVariables(), &log));
}

TEST_F(ProtectTest, KeyFileMovesIntoTheKeyring) {
  std::string before;
  ASSERT_TRUE(Protect("made-under-the-file", &before));
  ASSERT_TRUE(FileExists(home_ + "/protect.key"));
  std::string leaf = Leaf(home_), log;
  WriteFileText(home_ + "/../" + leaf + "-before", before);

  PrivateBusT bus;
  ASSERT_TRUE(bus.Start(BusKind::Keyring)) << bus.Logs();
  ASSERT_TRUE(RunSteps(home_,
                       "open made-under-the-file " + leaf + "-before;seal made-under-the-keyring " + leaf + "-after",
                       bus.ChildVariables(), &log))
      << log;
  EXPECT_EQ(0u, CountWarnings(log)) << log;
  EXPECT_FALSE(FileExists(home_ + "/protect.key"));
  // Without the file, both open through the keyring alone.
  ASSERT_TRUE(RunSteps(home_,
                       "open made-under-the-file " + leaf + "-before;open made-under-the-keyring " + leaf + "-after",
                       bus.ChildVariables(), &log))
      << log;
}

TEST_F(ProtectTest, ConcurrentFirstUseEndsWithOneKeyInTheKeyring) {
  PrivateBusT bus;
  ASSERT_TRUE(bus.Start(BusKind::Keyring)) << bus.Logs();
  RaceFirstUse(bus.ChildVariables(), false);
}

// Without a keyring that answers, the key file as before, and one warning
// however often the process protects.
TEST_F(ProtectTest, WithoutAKeyringTheKeyFileAndOneWarning) {
  for (BusKind kind : {BusKind::Empty, BusKind::Hung}) {
    for (bool withBus : {false, true}) {
      if (!withBus && kind == BusKind::Hung) continue;
      SCOPED_TRACE(!withBus ? "no bus" : kind == BusKind::Empty ? "no Secret Service" : "a service that hangs");
      PrivateBusT bus;
      if (withBus) {
        ASSERT_TRUE(bus.Start(kind)) << bus.Logs();
      }
      std::string home = MakeTempDirectory("filekey"), leaf = Leaf(home), log;
      auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(RunSteps(home,
                           "seal one " + leaf + "-1;seal two " + leaf + "-2;open one " + leaf + "-1;open two " + leaf +
                               "-2",
                           withBus ? bus.ChildVariables() : NoBus(), &log))
          << log;
      // A hung service costs one bounded wait (5 s), not one per call.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
      EXPECT_EQ(1u, CountWarnings(log)) << log;
      EXPECT_NE(std::string::npos, log.find(home + "/protect.key")) << log;
      EXPECT_EQ(0600u, FileMode(home + "/protect.key"));
      EXPECT_EQ(32u, ReadFileText(home + "/protect.key").size());
    }
  }
}

}  // namespace
