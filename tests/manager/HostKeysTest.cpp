// The host key store: the decision on a presented key, the prompt's question,
// the registry form read back by a second list, and the fingerprint text
// against ssh-keygen's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Service/HostKeys.h"
#include "common/Strings.h"
#include "connection/KnownHostName.h"
#include "connection/transport/Algorithms.h"
#include "platform/registry.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A prompt that records every question and gives one fixed answer.
struct _Recorder {
  // Unless a test sets an answer, the recorder refuses the key, and FingerprintMatchesSshKeygen
  // counts on that when it expects a false result.
  HostKeyChoice answer = HostKeyCancel;
  std::vector<_HostKeyQuestion> questions;
  // The texts are kept as strings of their own beside the copied questions, so a test can compare
  // them after the verification has returned, however long the storage behind a question lasts.
  std::vector<std::string> messages;
  std::vector<std::string> fingerprints;
  std::vector<std::string> sha256s;
};

// The prompt callback. data is the recorder given to SetHostKeyPrompt. One entry goes into each
// vector per call, so the same index in all four belongs to the same question.
HostKeyChoice Record(void* data, const _HostKeyQuestion* question) {
  _Recorder* recorder = static_cast<_Recorder*>(data);
  recorder->questions.push_back(*question);
  recorder->messages.push_back(question->message);
  recorder->fingerprints.push_back(question->fingerprint);
  recorder->sha256s.push_back(question->sha256Fingerprint);
  return recorder->answer;
}

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so on. Blobs of different seeds
// therefore differ in every byte, and the same arguments give the same blob again.
Bytes KeyBlob(size_t size, uint8_t seed) {
  Bytes blob(size);
  for (size_t i = 0; i < size; ++i) blob[i] = static_cast<uint8_t>(seed + i * 7);
  return blob;
}

// The digest passed along with a key. It is not computed from the key, which shows that the MD5
// text comes from what the caller hands over. It reads "0f:a0:01:ff", so the bytes below 0x10 also
// check the leading zero.
const uint8_t kDigest[] = {0x0f, 0xa0, 0x01, 0xff};

// GoogleTest builds a new fixture for each test, so the list and the recorder start out empty. The
// fixture clears nothing in the registry, and tests that look for "Host 000" need a hive with no
// host keys in it.
class HostKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list gets the recorder's address, so a test changes the next answer by assigning
    // recorder_.answer, without installing the prompt again.
    list_.SetHostKeyPrompt(Record, &recorder_);
    CopyString(method_.name, "ssh-ed25519", sizeof method_.name);
  }

  bool Verify(const char* host, const Bytes& key) {
    return VerifyHostKey(&list_, host, &method_, key.data(), static_cast<int>(key.size()), kDigest, sizeof kDigest);
  }

  // Opens the registry entry of one stored key; number 0 gives "Host 000". The result is null when
  // the entry can't be opened, otherwise the caller closes it. Full access is asked for because
  // DamagedEntriesMatchNothing also writes and deletes values through it.
  static HKEY OpenHost(int number) {
    char path[80];
    snprintf(path, sizeof path, "%s\\Host %03d", kHostKeysKeyPath, number);
    HKEY key = nullptr;
    return RegOpenKeyEx(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS ? key : nullptr;
  }

  HostKeyListT list_;
  _Recorder recorder_;
  _HostKeyMethod method_ = {};
};

TEST_F(HostKeysTest, AnswersDecideAndOnlyAlwaysStores) {
  const Bytes key = KeyBlob(51, 1);
  struct Case {
    HostKeyChoice answer;
    bool accepted;
  };
  // Accepting once appears twice on purpose: the second round must ask again, which shows that the
  // first acceptance was not remembered even in memory.
  for (Case c : {Case{HostKeyCancel, false}, Case{HostKeyAcceptOnce, true}, Case{HostKeyAcceptOnce, true}}) {
    recorder_.answer = c.answer;
    EXPECT_EQ(Verify("server.example", key), c.accepted) << c.answer;
  }
  EXPECT_EQ(recorder_.questions.size(), 3u);  // asked every time
  EXPECT_EQ(list_.HostKeyCount(), 0);
  EXPECT_EQ(OpenHost(0), nullptr);

  // The first call asks and stores the key, the second finds it. That makes one question on top of
  // the three above.
  recorder_.answer = HostKeyAcceptAlways;
  EXPECT_TRUE(Verify("server.example", key));
  EXPECT_TRUE(Verify("server.example", key));
  EXPECT_EQ(recorder_.questions.size(), 4u);  // the stored key is accepted silently

  // The test has not called SaveHostKeys, so accepting always must have written the registry by
  // itself.
  HKEY stored = OpenHost(0);
  ASSERT_NE(stored, nullptr);
  char name[300] = {};
  DWORD type = REG_NONE, size = sizeof name;
  ASSERT_EQ(RegQueryValueExA(stored, "Hostname", &type, name, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(name, "server.example");
  Bytes value(200);
  // The query before left the length of the name in size, so it is set to the buffer's capacity
  // again. Cutting value to the returned length afterwards makes the comparison cover the key's
  // length as well as its bytes.
  size = static_cast<DWORD>(value.size());
  ASSERT_EQ(RegQueryValueExA(stored, "Hostkey", &type, value.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  value.resize(size);
  EXPECT_EQ(value, key);
  RegCloseKey(stored);

  HostKeyListT next;  // the next start of the manager
  next.LoadHostKeys();
  EXPECT_EQ(next.FindHostKey("server.example", key.data(), static_cast<int>(key.size())), 0);
  EXPECT_TRUE(VerifyHostKey(&next, "server.example", &method_, key.data(), static_cast<int>(key.size()), kDigest,
                            sizeof kDigest));  // no prompt installed: only a known key passes
  EXPECT_FALSE(VerifyHostKey(&next, "other.example", &method_, key.data(), static_cast<int>(key.size()), kDigest,
                             sizeof kDigest));
}

// FindHostKey gives the index of the stored key, or -1. Name and blob must both match in full:
// another letter case, a changed late byte or a mere prefix of the stored blob is a miss.
TEST_F(HostKeysTest, OnlyTheSameHostWithTheSameWholeKeyMatches) {
  const Bytes key = KeyBlob(535, 3);  // an RSA-4096 blob is this long
  ASSERT_TRUE(list_.AppendHostKey("host", key.data(), static_cast<int>(key.size())));
  Bytes tail = key;
  tail[530] ^= 1;  // differs after the first 512 bytes only
  // The first 512 bytes of the stored key, so a comparison that stopped at the shorter length
  // would wrongly match.
  Bytes shorter(key.begin(), key.begin() + 512);
  struct Case {
    const char* host;
    Bytes presented;
    int found;
    // How many keys are stored under exactly this name when the presented one is not among them.
    // It tells a changed key (1) from an unknown host (0).
    int otherKeys;
  };
  const std::vector<Case> cases = {
      {"host", key, 0, 0},  {"HOST", key, -1, 0},    {"other", key, -1, 0},
      {"host", tail, -1, 1}, {"host", shorter, -1, 1}, {"", key, -1, 0},
      // A bare name was stored for port 22: another port of the host is
      // another server, whose key is unknown rather than changed.
      {"[host]:2222", key, -1, 0},
  };
  // Cancelling keeps the list as it is, so each case meets the same single stored key.
  recorder_.answer = HostKeyCancel;
  for (const Case& c : cases) {
    int length = static_cast<int>(c.presented.size());
    EXPECT_EQ(list_.FindHostKey(c.host, c.presented.data(), length), c.found) << c.host << " " << length;
    // The number of questions so far. Known keys ask nothing, so the total can't be worked out
    // from the position in the table.
    size_t asked = recorder_.questions.size();
    EXPECT_EQ(Verify(c.host, c.presented), c.found >= 0) << c.host;
    if (c.found < 0) {
      ASSERT_EQ(recorder_.questions.size(), asked + 1) << c.host;
      EXPECT_EQ(recorder_.questions.back().otherKeysOfHost, c.otherKeys) << c.host;
    }
  }
  EXPECT_FALSE(list_.AppendHostKey("host", key.data(), 0));
}

// An SSH key blob: its type as an SSH string, then key bytes.
Bytes TypedBlob(const std::string& type, uint8_t seed) {
  // The length is a four-byte big-endian number, of which only the last byte is filled in, so the
  // type must be shorter than 256 characters. "ssh-rsa" gives 0, 0, 0, 7. The store is given just
  // a host and a blob, so the type shown for a stored key in the warning has to be read from here.
  Bytes blob = {0, 0, 0, static_cast<uint8_t>(type.size())};
  blob.insert(blob.end(), type.begin(), type.end());
  Bytes rest = KeyBlob(36, seed);
  blob.insert(blob.end(), rest.begin(), rest.end());
  return blob;
}

// ssh-keygen's two forms, made here with OpenSSL alone.
std::string Md5Pairs(const Bytes& blob) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_md5(), nullptr), 1);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Room for a colon, two digits and the terminator. The first pair has no colon before it.
    char pair[4];
    snprintf(pair, sizeof pair, "%s%02x", i ? ":" : "", digest[i]);
    text += pair;
  }
  return text;
}

std::string Sha256Text(const Bytes& blob) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // The 32 bytes of a SHA-256 digest become 44 base64 characters, the last one a '=' for padding,
  // and EVP_EncodeBlock adds a terminator. OpenSSH prints the text without padding, so it is cut
  // at the '=' and 43 characters remain.
  unsigned char encoded[64] = {};
  int size = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  std::string text(reinterpret_cast<char*>(encoded), static_cast<size_t>(size));
  return "SHA256:" + text.substr(0, text.find('='));
}

// A key that differs from the one stored for its host is put as the
// warning, with the presented and the stored fingerprints; Replace alone
// stores it, and then in place of the old key, which is no longer trusted.
TEST_F(HostKeysTest, AChangedKeyIsAWarningAndOnlyReplaceStoresIt) {
  const Bytes old = TypedBlob("ssh-rsa", 1);
  const Bytes presented = TypedBlob("ssh-ed25519", 2);
  // Stored under the bare "host", which is the same machine on port 22. It must neither be counted
  // as a key of "[host]:2222" nor disappear when that one is replaced.
  const Bytes neighbour = TypedBlob("ssh-ed25519", 3);
  const struct {
    HostKeyChoice answer;
    bool accepted;
    bool replaced;  // the presented key alone is stored for the host afterwards
  } cases[] = {
      {HostKeyCancel, false, false},
      {HostKeyAcceptOnce, true, false},
      // An answer the warning does not offer keeps the old key, and adds nothing.
      {HostKeyAcceptAlways, false, false},
      {HostKeyReplace, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case starts without stored keys, so an entry left by the case before can't satisfy this
    // one's checks.
    RegDeleteTree(HKEY_CURRENT_USER, kHostKeysKeyPath);
    HostKeyListT list;
    ASSERT_TRUE(list.AppendHostKey("[host]:2222", old.data(), static_cast<int>(old.size())));
    ASSERT_TRUE(list.AppendHostKey("host", neighbour.data(), static_cast<int>(neighbour.size())));
    // The old key has to be in the registry before the question is put. The checks below read the
    // registry through a new list, and would find nothing to keep in the cases that store nothing.
    list.SaveHostKeys();
    _Recorder recorder;
    recorder.answer = c.answer;
    list.SetHostKeyPrompt(Record, &recorder);
    EXPECT_EQ(VerifyHostKey(&list, "[host]:2222", &method_, presented.data(), static_cast<int>(presented.size()),
                            kDigest, sizeof kDigest),
              c.accepted);
    ASSERT_EQ(recorder.questions.size(), 1u);
    EXPECT_EQ(recorder.questions[0].otherKeysOfHost, 1);
    // The MD5 text is made from the digest passed in, while the SHA256 text is worked out from the
    // presented blob itself.
    EXPECT_EQ(recorder.fingerprints[0], "0f:a0:01:ff");
    EXPECT_EQ(recorder.sha256s[0], Sha256Text(presented));
    const std::string& message = recorder.messages[0];
    EXPECT_EQ(message.rfind("WARNING: THE HOST KEY OF '[host]:2222' HAS CHANGED!", 0), 0u) << message;
    EXPECT_NE(message.find("Presented host key (ssh-ed25519):\r\n  MD5:0f:a0:01:ff\r\n  " + Sha256Text(presented)),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("  ssh-rsa MD5:" + Md5Pairs(old) + " " + Sha256Text(old) + "\r\n"), std::string::npos)
        << message;
    // The wording for a first connection would play down the change, so it must not appear in the
    // warning.
    EXPECT_EQ(message.find("this is normal"), std::string::npos);

    HostKeyListT stored;  // what the next start finds
    stored.LoadHostKeys();
    // One key is left in every case, either the old or the presented one. A replacement that only
    // appended would give 2.
    EXPECT_EQ(stored.CountHostKeys("[host]:2222"), 1);
    EXPECT_EQ(stored.FindHostKey("[host]:2222", old.data(), static_cast<int>(old.size())) >= 0, !c.replaced);
    EXPECT_EQ(stored.FindHostKey("[host]:2222", presented.data(), static_cast<int>(presented.size())) >= 0,
              c.replaced);
    // Any index will do here, since replacing a key may move the others.
    EXPECT_GE(stored.FindHostKey("host", neighbour.data(), static_cast<int>(neighbour.size())), 0);
  }
}

// Several stored keys are all listed, up to a limit, and all replaced.
TEST_F(HostKeysTest, ReplaceForgetsEveryKeyOfTheHost) {
  // Two keys more than the warning lists, which is where "and 2 more" below comes from.
  for (uint8_t seed = 10; seed < 10 + kHostKeyListedKeys + 2; ++seed) {
    Bytes key = TypedBlob("ssh-ed25519", seed);
    ASSERT_TRUE(list_.AppendHostKey("host", key.data(), static_cast<int>(key.size())));
  }
  // The seed must lie outside the range used above, otherwise the key would be found and no
  // question asked.
  const Bytes presented = TypedBlob("ssh-ed25519", 99);
  recorder_.answer = HostKeyReplace;
  EXPECT_TRUE(Verify("host", presented));
  ASSERT_EQ(recorder_.questions.size(), 1u);
  EXPECT_EQ(recorder_.questions[0].otherKeysOfHost, kHostKeyListedKeys + 2);
  EXPECT_NE(recorder_.messages[0].find("  and 2 more\r\n"), std::string::npos) << recorder_.messages[0];
  // All the old keys are gone and the presented one was added, so the second verification passes
  // without a question.
  EXPECT_EQ(list_.HostKeyCount(), 1);
  EXPECT_TRUE(Verify("host", presented));
  EXPECT_EQ(recorder_.questions.size(), 1u);
}

// One blob is stored under three names, so a wrong match would show in the index. Entries 0 and 1
// are then damaged in the registry, one by losing its key and the other by a name of the wrong
// type.
TEST_F(HostKeysTest, DamagedEntriesMatchNothing) {
  const Bytes key = KeyBlob(40, 9);
  ASSERT_TRUE(list_.AppendHostKey("a", key.data(), static_cast<int>(key.size())));
  ASSERT_TRUE(list_.AppendHostKey("b", key.data(), static_cast<int>(key.size())));
  ASSERT_TRUE(list_.AppendHostKey("c", key.data(), static_cast<int>(key.size())));
  // The entries must exist in the registry before they can be damaged. They are numbered in the
  // order of appending: "a" is Host 000 and "b" is Host 001.
  list_.SaveHostKeys();
  HKEY a = OpenHost(0), b = OpenHost(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(RegDeleteValue(a, "Hostkey"), ERROR_SUCCESS);
  DWORD number = 7;
  EXPECT_EQ(RegSetValueExA(b, "Hostname", REG_DWORD, &number, sizeof number), ERROR_SUCCESS);
  RegCloseKey(a);
  RegCloseKey(b);

  HostKeyListT loaded;
  loaded.LoadHostKeys();
  // Damaged entries keep their places instead of being skipped, so "c" is still found at index 2.
  EXPECT_EQ(loaded.HostKeyCount(), 3);
  const int length = static_cast<int>(key.size());
  EXPECT_EQ(loaded.FindHostKey("a", key.data(), length), -1);
  EXPECT_EQ(loaded.FindHostKey("b", key.data(), length), -1);
  EXPECT_EQ(loaded.FindHostKey("c", key.data(), length), 2);

  // Written back, the damaged entries stay damaged and the good one good.
  loaded.SaveHostKeys();
  HostKeyListT again;
  again.LoadHostKeys();
  EXPECT_EQ(again.HostKeyCount(), 3);
  EXPECT_EQ(again.FindHostKey("a", key.data(), length), -1);
  EXPECT_EQ(again.FindHostKey("c", key.data(), length), 2);
}

TEST_F(HostKeysTest, AnEmptyListLeavesTheRegistryAlone) {
  const Bytes key = KeyBlob(40, 2);
  ASSERT_TRUE(list_.AppendHostKey("kept", key.data(), static_cast<int>(key.size())));
  list_.SaveHostKeys();
  // This list was never loaded and holds nothing. Saving it must not be taken as an order to
  // delete what is stored.
  HostKeyListT empty;
  empty.SaveHostKeys();
  HKEY kept = OpenHost(0);
  EXPECT_NE(kept, nullptr);
  RegCloseKey(kept);
}

TEST(HostKeyTextTest, FingerprintIsLowerCaseHexPairsCutToWholePairs) {
  struct Case {
    Bytes digest;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x00}, "00"},
      {{0xAB, 0x01, 0xFF}, "ab:01:ff"},
  };
  // The buffer starts uninitialised and is shared by all cases, so the text must be terminated
  // even when the digest has no bytes, and a shorter text must not show the rest of a longer one.
  char text[kHostKeyFingerprintSize];
  for (const Case& c : cases) {
    FormatFingerprint(c.digest.data(), static_cast<int>(c.digest.size()), text, sizeof text);
    EXPECT_EQ(std::string(text), c.expected);
  }
  // All 200 bytes would need 599 characters. 128 pairs with 127 colons between them make 256 + 127
  // = 383, and the last five characters show that the cut falls after a whole pair.
  Bytes long_digest(200, 0xcd);
  FormatFingerprint(long_digest.data(), static_cast<int>(long_digest.size()), text, sizeof text);
  EXPECT_EQ(strlen(text), 383u);  // 128 pairs
  EXPECT_EQ(std::string(text).substr(378), "cd:cd");
}

TEST(HostKeyTextTest, MessageNamesHostAlgorithmAndFingerprintsWithinItsLimit) {
  char text[kHostKeyMessageSize];
  FormatHostKeyMessage("files.example", "ssh-rsa", "01:02", "SHA256:abc", text, sizeof text);
  EXPECT_EQ(std::string(text),
            "'files.example' presented a host key that wasn't found in our host key list.\r\n \r\n"
            "If this is your first time connecting to this server, this is normal, but you should still make sure "
            "that the following fingerprint is valid by asking your server's administrator.\r\n \r\n"
            "Server's host key fingerprint (ssh-rsa): 01:02\r\n"
            "SHA256 fingerprint: SHA256:abc");

  // Far too long for the message, with the MD5 text at the longest FormatFingerprint gives. The
  // host name is what gets shortened, ending in "..." inside its quotes, so that both fingerprints
  // stay whole for the user to compare.
  const std::string host(2000, 'h');
  const std::string fingerprint(383, 'f');
  const std::string sha256 = "SHA256:" + std::string(43, 's');
  FormatHostKeyMessage(host.c_str(), "ssh-rsa", fingerprint.c_str(), sha256.c_str(), text, sizeof text);
  const std::string message = text;
  // The shortened name uses up exactly the room the other parts leave, so the message reaches its
  // limit of 1024 characters.
  EXPECT_EQ(message.size(), 1024u);
  EXPECT_EQ(message.substr(0, 5), "'hhhh");
  EXPECT_NE(message.find("h...'"), std::string::npos);
  EXPECT_NE(message.find("(ssh-rsa): " + fingerprint + "\r\n"), std::string::npos);
  EXPECT_EQ(message.substr(message.size() - sha256.size()), sha256);

  char warning[kHostKeyChangedMessageSize];
  // A long list of stored keys must also come through uncut. The host name gives way again, this
  // time for a limit of 2048 characters.
  const std::string stored(900, 'k');
  FormatHostKeyChangedMessage(host.c_str(), "ssh-rsa", fingerprint.c_str(), sha256.c_str(), stored.c_str(), warning,
                              sizeof warning);
  const std::string changed = warning;
  EXPECT_EQ(changed.size(), 2048u);
  EXPECT_EQ(changed.rfind("WARNING: THE HOST KEY OF 'hhh", 0), 0u) << changed;
  EXPECT_NE(changed.find("h...' HAS CHANGED!"), std::string::npos);
  EXPECT_NE(changed.find("  MD5:" + fingerprint + "\r\n  " + sha256 + "\r\n"), std::string::npos);
  EXPECT_NE(changed.find(stored), std::string::npos);
}

// The name a key is stored under: the bare host for port 22, OpenSSH's
// bracketed form for every other port.
TEST(HostKeyTextTest, KnownHostNameCarriesPortsOtherThan22) {
  // Port 0 is treated like 22. An IPv6 address gets brackets only together with a port, so "::1"
  // on port 22 is stored bare.
  const struct {
    const char* host;
    int port;
    const char* expected;
  } cases[] = {
      {"files.example", 22, "files.example"}, {"files.example", 0, "files.example"},
      {"files.example", 2222, "[files.example]:2222"}, {"::1", 22, "::1"}, {"::1", 65535, "[::1]:65535"},
  };
  for (const auto& c : cases) {
    char name[kHostKeyNameSize];
    FormatKnownHostName(c.host, c.port, name, sizeof name);
    EXPECT_STREQ(name, c.expected) << c.host << " " << c.port;
  }
}

// ssh-keygen's MD5 fingerprint of a key it made equals the prompt's text for
// the MD5 digest of the key's blob.
TEST(HostKeyTextTest, FingerprintMatchesSshKeygen) {
  const std::string dir = testsupport::MakeTempDirectory("hostkey");
  const std::string file = dir + "/host_ed25519";
  ASSERT_EQ(testsupport::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file}).exitCode, 0);
  std::istringstream line(testsupport::ReadFileText(file + ".pub"));
  std::string type, base64;
  line >> type >> base64;
  // Base64 turns four characters into three bytes, so a buffer as long as the text is more than
  // enough; it is cut to the real length below.
  Bytes blob(base64.size());
  int decoded = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                static_cast<int>(base64.size()));
  ASSERT_GT(decoded, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, and these would change the digest. With
  // n characters and the last one that isn't '=' at index k, n - k - 1 bytes are dropped: 68
  // characters without padding drop 68 - 67 - 1 = 0.
  decoded -= static_cast<int>(base64.size() - base64.find_last_not_of('=') - 1);  // padding
  blob.resize(static_cast<size_t>(decoded));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  ASSERT_EQ(EVP_Digest(blob.data(), blob.size(), digest, &digestLength, EVP_md5(), nullptr), 1);

  HostKeyListT list;
  _Recorder recorder;
  list.SetHostKeyPrompt(Record, &recorder);
  _HostKeyMethod method = {};
  CopyString(method.name, type.c_str(), sizeof method.name);
  // The recorder still has its default answer, so the key is refused. The question has been
  // recorded by then, and that is what the test needs.
  EXPECT_FALSE(VerifyHostKey(&list, "h", &method, blob.data(), decoded, digest, static_cast<int>(digestLength)));
  ASSERT_EQ(recorder.fingerprints.size(), 1u);

  auto listed = testsupport::RunCommand({"ssh-keygen", "-l", "-E", "md5", "-f", file + ".pub"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::istringstream fields(listed.out);
  std::string bits, md5;
  // ssh-keygen prints the key's size first and the fingerprint second. The fingerprint carries its
  // "MD5:" prefix, which the prompt's text lacks.
  fields >> bits >> md5;
  EXPECT_EQ("MD5:" + recorder.fingerprints[0], md5);
  EXPECT_NE(recorder.messages[0].find("(ssh-ed25519): " + recorder.fingerprints[0]), std::string::npos);

  // And its default SHA256 form, beside the MD5 one in the question.
  listed = testsupport::RunCommand({"ssh-keygen", "-l", "-f", file + ".pub"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::istringstream sha256Fields(listed.out);
  std::string sha256;
  sha256Fields >> bits >> sha256;
  ASSERT_EQ(sha256.rfind("SHA256:", 0), 0u) << listed.out;
  EXPECT_EQ(recorder.sha256s[0], sha256);
  EXPECT_NE(recorder.messages[0].find("SHA256 fingerprint: " + sha256), std::string::npos) << recorder.messages[0];
}

// EXPECT_DEATH runs each call in a child process, so the test goes on after the first one has
// ended there. A null list or host name must end the process rather than count as an unknown key.
TEST(HostKeysDeathTest, MisuseIsFatal) {
  HostKeyListT list;
  EXPECT_DEATH(VerifyHostKey(nullptr, "h", nullptr, nullptr, 0, nullptr, 0), "");
  EXPECT_DEATH(list.FindHostKey(nullptr, nullptr, 0), "");
}

}  // namespace
