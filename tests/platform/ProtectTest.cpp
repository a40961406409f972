#include <fcntl.h>
#include <gtest/gtest.h>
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

// Runs inside a child process started by the test below: protects a text
// that names the child and leaves the blob in a file.
TEST(ProtectChild, Run) {
  const char* role = getenv("QUILLMERE_TEST_CHILD");
  if (!role) GTEST_SKIP() << "runs only as a child of another protection test";
  std::string home = getenv("QUILLMERE_TEST_HOME");
  std::string worker = getenv("QUILLMERE_TEST_EXTRA");
  setenv("QUILLMERE_HOME", home.c_str(), 1);
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    started = FileExists(home + "/go");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(started);
  std::string blob;
  ASSERT_TRUE(Protect("from child " + worker, &blob));
  WriteFileText(home + "/blob" + worker, blob);
}

TEST_F(ProtectTest, ConcurrentFirstUseEndsWithOneKey) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string home = UseNewHome("race");
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
      setenv("QUILLMERE_TEST_CHILD", "protect", 1);
      setenv("QUILLMERE_TEST_HOME", home.c_str(), 1);
      setenv("QUILLMERE_TEST_EXTRA", std::to_string(w).c_str(), 1);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      std::string log = home + "/child" + std::to_string(w) + ".log";
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      std::string program = "/proc/self/exe", filter = "--gtest_filter=ProtectChild.Run";
      char* argv[] = {program.data(), filter.data(), nullptr};
      ASSERT_EQ(0, posix_spawn(&children[w], program.c_str(), &actions, nullptr, argv, environ));
      posix_spawn_file_actions_destroy(&actions);
    }
    unsetenv("QUILLMERE_TEST_CHILD");
    unsetenv("QUILLMERE_TEST_HOME");
    unsetenv("QUILLMERE_TEST_EXTRA");
    WriteFileText(home + "/go", "go");
    for (int w = 0; w < 2; ++w) {
      int status = 0;
      ASSERT_EQ(children[w], waitpid(children[w], &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << ReadFileText(home + "/child" + std::to_string(w) + ".log");
    }

    // Both blobs open under the one key that is in place.
    for (int w = 0; w < 2; ++w) {
      std::string plain;
      ASSERT_TRUE(Unprotect(ReadFileText(home + "/blob" + std::to_string(w)), &plain)) << "child " << w;
      EXPECT_EQ("from child " + std::to_string(w), plain);
    }
    // No temporary key file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(home))
      EXPECT_EQ(std::string::npos, entry.path().filename().string().find("protect.key.")) << entry.path();
  }
}

}  // namespace
