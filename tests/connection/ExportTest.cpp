// What a program linked against libtarnwick.so sees: the exported classes
// work through the shared library, and the foundation's own copy stays hidden.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "connection/Session.h"
#include "tests/support/TestSupport.h"

namespace {

std::set<std::string> ExportedNames() {
  auto result = testsupport::RunCommand({"nm", "-D", "-C", "--defined-only", TARNWICK_LIBRARY_PATH});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::set<std::string> names;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "address type name(arguments)"
    size_t space = line.find(' ', line.find(' ') + 1);
    if (space == std::string::npos) continue;
    std::string name = line.substr(space + 1);
    names.insert(name.substr(0, name.find('(')));
  }
  return names;
}

TEST(ExportTest, LibraryExportsItsClassesAndHidesTheFoundation) {
  std::set<std::string> names = ExportedNames();
  for (const char* wanted : {"SessionT::LoadSession", "SessionT::SaveSession", "PublicKeyT::PublicKeyT",
                             "PublicKeyT::GeneratePublicKeyFingerprint", "BlockNew", "BlockFree", "CreateTarnwick"})
    EXPECT_EQ(names.count(wanted), 1u) << wanted;
  for (const char* hidden : {"MemAlloc", "FatalError", "DebugLog", "CopyString", "CreateArray", "PoolTake"})
    EXPECT_EQ(names.count(hidden), 0u) << hidden;
}

TEST(ExportTest, SessionWithKeyRoundTripsThroughTheLibrary) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions\\Session 000", KEY_ALL_ACCESS, &key,
                           nullptr),
            ERROR_SUCCESS);
  char fingerprint[64] = {};
  {
    SessionT session;
    session.SetServer("example.test");
    session.SetAuthOption(AuthPublicKey);
    auto* publicKey = new PublicKeyT();
    ASSERT_TRUE(publicKey->GeneratePublicKey("ssh-rsa", 1024));
    ASSERT_TRUE(publicKey->GeneratePublicKeyFingerprint(fingerprint, sizeof fingerprint));
    session.SetPublicKey(publicKey);
    session.SaveSession(key);
  }
  SessionT loaded;
  loaded.LoadSession(key);
  RegCloseKey(key);
  EXPECT_STREQ(loaded.GetServer(), "example.test");
  ASSERT_NE(loaded.GetPublicKey(), nullptr);
  char loadedFingerprint[64] = {};
  ASSERT_TRUE(loaded.GetPublicKey()->GeneratePublicKeyFingerprint(loadedFingerprint, sizeof loadedFingerprint));
  EXPECT_STREQ(loadedFingerprint, fingerprint);
  EXPECT_TRUE(loaded.GetPublicKey()->IsValidPair());
}

}  // namespace
