// Saved session settings: the registry layout, password states, protected
// secrets and proxies, read back in the same and in another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection/Session.h"
#include "platform/securememory.h"
#include "platform/protect.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"

namespace {

// Opens one session key for each test and leaves it in key_. The helpers read and write raw
// registry values, so a test can check the stored layout, or plant a bad value, without going
// through SaveSession or LoadSession.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions\\Session 000", KEY_ALL_ACCESS, &key_,
                             nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override { RegCloseKey(key_); }

  // The stored type and bytes of a value; type REG_NONE when it is missing.
  std::pair<DWORD, std::string> Value(HKEY key, const char* name) {
    // The value is read in two calls: the first passes no buffer and only learns the size, the
    // second fills a string of exactly that size. For REG_SZ the size includes the terminating
    // null, so an empty string comes back as one byte, not none.
    DWORD type = REG_NONE, size = 0;
    if (RegQueryValueExA(key, name, &type, nullptr, &size) != ERROR_SUCCESS) return {REG_NONE, ""};
    std::string data(size, '\0');
    EXPECT_EQ(RegQueryValueExA(key, name, &type, data.data(), &size), ERROR_SUCCESS);
    return {type, data};
  }

  // A missing or mistyped value fails the type check, but the test goes on. The result stays
  // 0xFFFFFFFF unless exactly four bytes were stored, so a short value is never read past its end.
  DWORD Dword(const char* name) {
    auto [type, data] = Value(key_, name);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << name;
    DWORD value = 0xFFFFFFFF;
    if (data.size() == 4) memcpy(&value, data.data(), 4);
    return value;
  }

  // The ASSERT here only returns from this helper; the calling test carries on after a failure.
  void SetDwordValue(const char* name, DWORD value) {
    ASSERT_EQ(RegSetValueExA(key_, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  }

  // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
  // Callers pass the key on with release(), after which the unique_ptr no longer frees it.
  static std::unique_ptr<PublicKeyT> MakeRsaKey() {
    auto key = std::make_unique<PublicKeyT>();
    EXPECT_TRUE(key->GeneratePublicKey("ssh-rsa", 1024));
    return key;
  }

  // Lets tests compare two key objects by value, since a loaded key is a different object from the
  // saved one. The result is copied out of the local buffer before it goes away.
  static std::string Fingerprint(PublicKeyT* key) {
    char buffer[64] = {};
    EXPECT_TRUE(key->GeneratePublicKeyFingerprint(buffer, sizeof buffer));
    return buffer;
  }

  HKEY key_ = nullptr;
};

TEST_F(SessionTest, FreshSessionSavesDefaults) {
  SessionT session;
  session.SaveSession(key_);

  // The explicit length of 1 makes a string holding just the null byte, which is how an empty
  // REG_SZ is stored. In the same way the directory below is two bytes: the dot and its null.
  EXPECT_EQ(Value(key_, "Session Name"), std::make_pair(DWORD(REG_SZ), std::string("", 1)));
  EXPECT_EQ(Value(key_, "Directory"), std::make_pair(DWORD(REG_SZ), std::string(".", 2)));
  EXPECT_EQ(Value(key_, "Hostname").first, DWORD(REG_SZ));
  EXPECT_EQ(Value(key_, "Username").first, DWORD(REG_SZ));
  EXPECT_EQ(Value(key_, "Icon Path").first, DWORD(REG_SZ));
  // Drives are stored counting from A as 0, so 3 stands for D.
  EXPECT_EQ(Dword("Drive"), 3u);
  EXPECT_EQ(Dword("Port"), 22u);
  EXPECT_EQ(Dword("Show Banner"), 1u);
  EXPECT_EQ(Dword("Icon Index"), 0u);
  EXPECT_EQ(Dword("Reconnect on login"), 0u);
  EXPECT_EQ(Dword("Authentication"), 0u);
  EXPECT_EQ(Dword("Password State"), 1u);
  EXPECT_EQ(Dword("CreationMask"), 0u);
  EXPECT_EQ(Dword("Connect Timeout"), 25u);
  // These values are left out altogether instead of being written as zero or empty, so their
  // absence has to be checked by type.
  for (const char* absent : {"NoUTF8", "Use Agent", "Password", "Public Key", "Private Key"})
    EXPECT_EQ(Value(key_, absent).first, DWORD(REG_NONE)) << absent;
  HKEY proxy = nullptr;
  EXPECT_EQ(RegOpenKeyEx(key_, "Proxy SessionT", KEY_READ, &proxy), ERROR_FILE_NOT_FOUND);
}

TEST_F(SessionTest, SettersFollowTheirRules) {
  SessionT session;
  // Lower case is raised and anything outside A to Z becomes A. '1' lies below the range, '['
  // comes directly after 'Z', and '\xE9' is negative where char is signed.
  struct {
    char given;
    char stored;
  } letters[] = {{'q', 'Q'}, {'Z', 'Z'}, {'a', 'A'}, {'1', 'A'}, {'[', 'A'}, {'\xE9', 'A'}};
  for (auto& c : letters) {
    session.SetDriveLetter(c.given);
    EXPECT_EQ(session.GetDriveLetter(), c.stored) << int(c.given);
  }

  // 400 characters exceed both limits. Text that is too long is cut, not refused: to 256 for the
  // server and 260 for the directory.
  std::string longText(400, 'x');
  session.SetServer(longText.c_str());
  session.SetDirectory(longText.c_str());
  EXPECT_EQ(strlen(session.GetServer()), 256u);
  EXPECT_EQ(strlen(session.GetDirectory()), 260u);

  // The limit counts UTF-16 units: 300 go in and the first 260 come out, while the index is kept
  // as given.
  std::u16string longIcon(300, u'i');
  session.SetIconPath(longIcon.c_str(), 7);
  int index = 0;
  EXPECT_EQ(std::u16string(session.GetIconpath(&index)), longIcon.substr(0, 260));
  EXPECT_EQ(index, 7);

  session.SetFileCreationMask(0644, true);
  EXPECT_TRUE(session.IsCustomMask());
  // The mask and its custom flag are held separately, so 0600 is still returned although the flag
  // is off.
  session.SetFileCreationMask(0600, false);
  EXPECT_FALSE(session.IsCustomMask());
  EXPECT_EQ(session.GetCreationMask(), 0600u);
}

// Values such as port 2222 against the default 22, or time-out 7 against 25, differ from what a
// fresh session holds, so a field skipped by save or load shows up as its default.
TEST_F(SessionTest, EverySettingRoundTrips) {
  SessionT saved;
  saved.SetName("Work drive");
  saved.SetDriveLetter('K');
  saved.SetDirectory("/srv/data");
  saved.SetShowBanner(false);
  // The euro sign lies outside Latin-1, so the path survives only if it is stored and read as wide
  // text.
  saved.SetIconPath(u"C:\\Icons\\\u00e4\u20ac.ico", 3);
  saved.SetServer("files.example");
  saved.SetPort(2222);
  saved.SetReconnectOnLogin(true);
  saved.SetUsername("alice");
  saved.SetAuthOption(AuthKeyboardInteractive);
  saved.SetPassword("s3cret");
  saved.SetNoUTF8(true);
  saved.SetFileCreationMask(0640, true);
  saved.SetConnectTimeout(7);
  saved.SaveSession(key_);

  // K is stored as 10, counted from A as 0.
  EXPECT_EQ(Dword("Drive"), DWORD('K' - 'A'));
  EXPECT_EQ(Dword("NoUTF8"), 1u);
  EXPECT_EQ(Dword("CreationMask"), 0640u);
  // The password is stored protected: its text never appears in the hive.
  auto [type, blob] = Value(key_, "Password");
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(blob.find("s3cret"), std::string::npos);

  SessionT loaded;
  loaded.LoadSession(key_);
  EXPECT_STREQ(loaded.GetName(), "Work drive");
  EXPECT_EQ(loaded.GetDriveLetter(), 'K');
  EXPECT_STREQ(loaded.GetDirectory(), "/srv/data");
  EXPECT_FALSE(loaded.GetShowBanner());
  int index = 0;
  EXPECT_EQ(std::u16string(loaded.GetIconpath(&index)), u"C:\\Icons\\\u00e4\u20ac.ico");
  EXPECT_EQ(index, 3);
  EXPECT_STREQ(loaded.GetServer(), "files.example");
  EXPECT_EQ(loaded.GetPort(), 2222);
  EXPECT_TRUE(loaded.GetReconnectOnLogin());
  EXPECT_STREQ(loaded.GetUsername(), "alice");
  EXPECT_EQ(loaded.GetAuthOption(), AuthKeyboardInteractive);
  EXPECT_STREQ(loaded.GetSessionPassword(), "s3cret");
  EXPECT_EQ(loaded.GetPasswordState(), PasswordStored);
  EXPECT_TRUE(loaded.GetNoUTF8());
  EXPECT_TRUE(loaded.IsCustomMask());
  EXPECT_EQ(loaded.GetCreationMask(), 0640u);
  EXPECT_EQ(loaded.GetConnectTimeout(), 7);

  // Clearing the flag deletes NoUTF8 again, and a zero mask is "not custom".
  loaded.SetNoUTF8(false);
  loaded.SetFileCreationMask(0, false);
  loaded.SaveSession(key_);
  EXPECT_EQ(Value(key_, "NoUTF8").first, DWORD(REG_NONE));
  SessionT reloaded;
  // Both settings start out opposite to what is stored, so the checks below pass only if loading
  // resets them. A missing NoUTF8 therefore means false, unlike the values that keep the field
  // when they are missing.
  reloaded.SetNoUTF8(true);
  reloaded.SetFileCreationMask(0777, true);
  reloaded.LoadSession(key_);
  EXPECT_FALSE(reloaded.GetNoUTF8());
  EXPECT_FALSE(reloaded.IsCustomMask());
}

TEST_F(SessionTest, PasswordStates) {
  {  // 1 -> 0 on the first save, password restored on load.
    SessionT session;
    session.SetPassword("first");
    session.SaveSession(key_);
    // Saving also changes the session in memory: its state moves from 1 to 0 once the password is
    // written.
    EXPECT_EQ(session.GetPasswordState(), PasswordStored);
    EXPECT_EQ(Dword("Password State"), 0u);
    SessionT loaded;
    loaded.LoadSession(key_);
    EXPECT_STREQ(loaded.GetSessionPassword(), "first");
  }
  // With no subkey named, this empties key_ but leaves the handle usable. Otherwise the password
  // of the block above could still be there when the next one expects none.
  RegDeleteTree(key_, nullptr);
  {  // 2: the password is wiped from memory and never written.
    SessionT session;
    session.SetPassword("never");
    session.SetPasswordState(PasswordNotSaved);
    session.SaveSession(key_);
    EXPECT_STREQ(session.GetSessionPassword(), "");
    EXPECT_EQ(Value(key_, "Password").first, DWORD(REG_NONE));
    EXPECT_EQ(Dword("Password State"), 2u);
  }
  RegDeleteTree(key_, nullptr);
  {  // An empty password writes nothing and the state stays 1.
    SessionT session;
    session.SaveSession(key_);
    EXPECT_EQ(session.GetPasswordState(), PasswordToSave);
    EXPECT_EQ(Value(key_, "Password").first, DWORD(REG_NONE));
  }
  {  // A stored password is loaded only with state 0.
    SessionT session;
    session.SetPassword("kept");
    session.SetPasswordState(PasswordStored);
    session.SaveSession(key_);
    // Only the state is changed in the registry, so the load meets state 1 and must leave the
    // password empty.
    SetDwordValue("Password State", PasswordToSave);
    SessionT loaded;
    loaded.LoadSession(key_);
    EXPECT_STREQ(loaded.GetSessionPassword(), "");
    EXPECT_EQ(loaded.GetPasswordState(), PasswordToSave);
  }
}

// What the secure memory's release hook saw of the blocks released.
std::vector<std::pair<const void*, bool>> gReleasedBlocks;  // block, wiped

// The hook has no context argument, so its findings go into a global. It reads the block and must
// therefore run after the wipe but before the memory is given back. A single nonzero byte marks
// the block as not wiped.
void RecordRelease(const unsigned char* block, size_t size) {
  bool wiped = true;
  for (size_t i = 0; i < size; ++i) wiped = wiped && block[i] == 0;
  gReleasedBlocks.push_back({block, wiped});
}

TEST_F(SessionTest, PasswordIsKeptOutOfCoreDumpsAndWipedWithItsSession) {
  // Held by pointer so that the test decides when the session is destroyed.
  auto session = std::make_unique<SessionT>();
  session->SetPassword("kept out of dumps");
  const char* kept = session->GetSessionPassword();
  EXPECT_TRUE(IsSecureMemory(kept));
  std::string flags = testsupport::MappingFlags(kept);
  // "dd" is the Linux mapping flag for memory left out of core dumps. The added spaces make the
  // search match a whole flag, even when it is first or last in the list.
  EXPECT_NE(std::string::npos, (" " + flags + " ").find(" dd ")) << flags;

  // Recording starts only after the password is set, so blocks released before this point are not
  // counted.
  gReleasedBlocks.clear();
  SetSecureMemoryReleaseHook(RecordRelease);
  const char* copied = nullptr;
  {
    // A copy holds the password in a block of its own.
    SessionT copy = *session;
    copied = copy.GetSessionPassword();
    EXPECT_NE(kept, copied);
    EXPECT_STREQ("kept out of dumps", copied);
    EXPECT_TRUE(IsSecureMemory(copied));
  }
  // The copy is already gone at the end of its scope, so its block comes first in the list and the
  // original's second. From here on both pointers are only compared as addresses, never read.
  session.reset();
  // The hook is removed before the assertions, since a failing ASSERT leaves the test at once and
  // would keep it installed for later tests.
  SetSecureMemoryReleaseHook(nullptr);
  ASSERT_EQ(2u, gReleasedBlocks.size());
  EXPECT_EQ(copied, gReleasedBlocks[0].first);
  EXPECT_EQ(kept, gReleasedBlocks[1].first);
  EXPECT_TRUE(gReleasedBlocks[0].second && gReleasedBlocks[1].second);
}

TEST_F(SessionTest, LongestPasswordLoadsBack) {
  std::string longest(256, 'p');
  SessionT session;
  session.SetPassword(longest.c_str());
  session.SaveSession(key_);
  SessionT loaded;
  loaded.LoadSession(key_);
  // The comparison covers the whole string, so a password that loses even its last character on
  // the way fails here.
  EXPECT_EQ(loaded.GetSessionPassword(), longest);
}

TEST_F(SessionTest, DamagedOrForeignPasswordLoadsEmpty) {
  SessionT session;
  session.SetPassword("secret");
  session.SaveSession(key_);
  auto [type, blob] = Value(key_, "Password");
  ASSERT_EQ(type, DWORD(REG_BINARY));
  // Flips one bit in the middle and keeps the size, so only the content of the blob is wrong.
  blob[blob.size() / 2] ^= 0x40;
  ASSERT_EQ(RegSetValueExA(key_, "Password", REG_BINARY, blob.data(), DWORD(blob.size())), ERROR_SUCCESS);

  SessionT loaded;
  // An earlier password shows that a failed load clears the field instead of leaving the old value
  // in place.
  loaded.SetPassword("previous");
  loaded.LoadSession(key_);
  EXPECT_STREQ(loaded.GetSessionPassword(), "");

  // These bytes never came from the protection and are also longer than the longest password
  // tested, 256 characters.
  std::string tooLong(400, 'x');
  ASSERT_EQ(RegSetValueExA(key_, "Password", REG_BINARY, tooLong.data(), DWORD(tooLong.size())), ERROR_SUCCESS);
  loaded.SetPassword("previous");
  loaded.LoadSession(key_);
  EXPECT_STREQ(loaded.GetSessionPassword(), "");
}

TEST_F(SessionTest, MissingOrMistypedValuesKeepFields) {
  SessionT session;
  session.SetServer("keep.example");
  session.SetDriveLetter('M');
  session.SetPort(2200);
  // 26 is one past Z, which is stored as 25; the field must keep M. The largest valid number is
  // tried further down.
  SetDwordValue("Drive", 26);
  ASSERT_EQ(RegSetValueExA(key_, "Hostname", REG_BINARY, "x", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key_, "Port", REG_SZ, "22", 3), ERROR_SUCCESS);
  // Registry sizes are in bytes: 12 characters and the null, two bytes each, give 26.
  std::u16string icon = u"C:\\drive.ico";
  // An icon path without its index is not taken.
  ASSERT_EQ(RegSetValueExW(key_, "Icon Path", REG_SZ, icon.c_str(), DWORD((icon.size() + 1) * 2)), ERROR_SUCCESS);
  session.LoadSession(key_);
  EXPECT_STREQ(session.GetServer(), "keep.example");
  EXPECT_EQ(session.GetDriveLetter(), 'M');
  EXPECT_EQ(session.GetPort(), 2200);
  int index = -1;
  EXPECT_EQ(std::u16string(session.GetIconpath(&index)), u"");

  SetDwordValue("Drive", 25);
  session.LoadSession(key_);
  EXPECT_EQ(session.GetDriveLetter(), 'Z');

  // A connect time-out of no time, or of more than an hour, is not taken.
  session.SetConnectTimeout(9);
  // Zero and 3601 lie just outside the range of 1 to 3600. The setter applies the same limits, and
  // there 0xFFFFFFFF arrives as -1.
  for (DWORD unusable : {0u, 3601u, 0xFFFFFFFFu}) {
    SetDwordValue("Connect Timeout", unusable);
    session.LoadSession(key_);
    EXPECT_EQ(session.GetConnectTimeout(), 9) << unusable;
    session.SetConnectTimeout(static_cast<int>(unusable));
    EXPECT_EQ(session.GetConnectTimeout(), 9) << unusable;
  }
}

TEST_F(SessionTest, KeyIsStoredProtectedAndLoadsBack) {
  SessionT session;
  session.SetPublicKey(MakeRsaKey().release());
  std::string fingerprint = Fingerprint(session.GetPublicKey());
  session.SaveSession(key_);

  for (const char* name : {"Public Key", "Private Key"}) {
    auto [type, blob] = Value(key_, name);
    EXPECT_EQ(type, DWORD(REG_BINARY)) << name;
    // "PRIVATE KEY" would appear in a PEM header, and "AAAA" is how the Base64 text of an SSH
    // public key begins, because its length field starts with three zero bytes. Finding either
    // would mean the key was stored as plain text.
    EXPECT_EQ(blob.find("PRIVATE KEY"), std::string::npos) << name;
    EXPECT_EQ(blob.find("AAAA"), std::string::npos) << name;
  }

  SessionT loaded;
  loaded.LoadSession(key_);
  ASSERT_NE(loaded.GetPublicKey(), nullptr);
  EXPECT_STREQ(loaded.GetPublicKey()->GetPublicKeyMethod(), "ssh-rsa");
  EXPECT_EQ(Fingerprint(loaded.GetPublicKey()), fingerprint);
  // The fingerprint covers the public part only; this checks that the private part came back and
  // belongs to it.
  EXPECT_TRUE(loaded.GetPublicKey()->IsValidPair());

  // Both halves are needed: without the private part no key is loaded.
  ASSERT_EQ(RegDeleteValue(key_, "Private Key"), ERROR_SUCCESS);
  SessionT partial;
  partial.LoadSession(key_);
  EXPECT_EQ(partial.GetPublicKey(), nullptr);
}

TEST_F(SessionTest, ProxiesNestTwoLevelsDeep) {
  SessionT session;
  session.SetServer("inner.example");
  // The test never deletes proxy or outer after passing them to SetProxy, and it reads outer again
  // at the end, so both must stay valid as long as session lives.
  auto* proxy = new SessionT();
  proxy->SetServer("middle.example");
  proxy->SetPort(2201);
  proxy->SetPassword("middle-pass");
  auto* outer = new SessionT();
  outer->SetServer("outer.example");
  outer->SetAuthOption(AuthPublicKey);
  outer->SetPublicKey(MakeRsaKey().release());
  proxy->SetProxy(outer);
  session.SetProxy(proxy);
  session.SaveSession(key_);

  // Each proxy is saved in a subkey of the same name below its parent. The nesting ends at the
  // session without a proxy, so a third level must not exist.
  HKEY level1 = nullptr, level2 = nullptr, level3 = nullptr;
  ASSERT_EQ(RegOpenKeyEx(key_, "Proxy SessionT", KEY_READ, &level1), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(level1, "Proxy SessionT", KEY_READ, &level2), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(level2, "Proxy SessionT", KEY_READ, &level3), ERROR_FILE_NOT_FOUND);
  RegCloseKey(level1);
  RegCloseKey(level2);

  SessionT loaded;
  loaded.LoadSession(key_);
  ASSERT_NE(loaded.GetProxy(), nullptr);
  EXPECT_STREQ(loaded.GetProxy()->GetServer(), "middle.example");
  EXPECT_EQ(loaded.GetProxy()->GetPort(), 2201);
  EXPECT_STREQ(loaded.GetProxy()->GetSessionPassword(), "middle-pass");
  ASSERT_NE(loaded.GetProxy()->GetProxy(), nullptr);
  SessionT* loadedOuter = loaded.GetProxy()->GetProxy();
  EXPECT_STREQ(loadedOuter->GetServer(), "outer.example");
  EXPECT_EQ(loadedOuter->GetAuthOption(), AuthPublicKey);
  ASSERT_NE(loadedOuter->GetPublicKey(), nullptr);
  EXPECT_EQ(Fingerprint(loadedOuter->GetPublicKey()), Fingerprint(outer->GetPublicKey()));
  EXPECT_EQ(loadedOuter->GetProxy(), nullptr);
}

TEST_F(SessionTest, SavedByOneProcessLoadsInAnother) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child uses no test assertions and leaves through _exit, so it neither returns into the
  // test runner nor runs exit handlers inherited from the parent. Its session is not destroyed
  // either, so everything must have reached the registry by the time the key is closed.
  if (child == 0) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions\\Session 001", KEY_ALL_ACCESS, &key,
                       nullptr) != ERROR_SUCCESS)
      _exit(2);
    SessionT session;
    session.SetName("from the child");
    session.SetServer("child.example");
    session.SetPassword("child-secret");
    auto* proxy = new SessionT();
    proxy->SetServer("jump.example");
    session.SetProxy(proxy);
    session.SaveSession(key);
    RegCloseKey(key);
    _exit(0);
  }
  int status = 0;
  // Waiting puts the save before the load. A child ended by a signal fails the WIFEXITED check,
  // and the exit code means something only after that check has passed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  HKEY key = nullptr;
  // The key is opened, not created, so this succeeds only if the child's key is visible here. The
  // password check below also needs protection that is not tied to the process that saved it.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Sessions\\Session 001", KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  SessionT loaded;
  loaded.LoadSession(key);
  RegCloseKey(key);
  EXPECT_STREQ(loaded.GetName(), "from the child");
  EXPECT_STREQ(loaded.GetServer(), "child.example");
  EXPECT_STREQ(loaded.GetSessionPassword(), "child-secret");
  ASSERT_NE(loaded.GetProxy(), nullptr);
  EXPECT_STREQ(loaded.GetProxy()->GetServer(), "jump.example");
}

}  // namespace

// The agent as a drive's key source survives saving; turning it off removes
// the value again.
TEST_F(SessionTest, AgentKeySourceSavesAndLoads) {
  SessionT saved;
  saved.SetAuthOption(AuthPublicKey);
  saved.SetUseAgent(true);
  saved.SaveSession(key_);
  EXPECT_EQ(Dword("Use Agent"), 1u);
  SessionT loaded;
  loaded.LoadSession(key_);
  EXPECT_TRUE(loaded.GetUseAgent());
  EXPECT_EQ(loaded.GetAuthOption(), AuthPublicKey);

  // Saving over the same key must delete the earlier value, not just skip writing it, or the next
  // load would turn the agent on again.
  loaded.SetUseAgent(false);
  loaded.SaveSession(key_);
  EXPECT_EQ(Value(key_, "Use Agent").first, DWORD(REG_NONE));
  SessionT reloaded;
  reloaded.LoadSession(key_);
  EXPECT_FALSE(reloaded.GetUseAgent());
}
