// Key files as users hold them: PuTTY's .ppk keys made by Debian's puttygen
// load with the same public key puttygen shows, and key files that cannot be
// used are refused with ssh's words for the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "connection/KeyFile.h"
#include "connection/PublicKey.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::MakeTempDirectory;
using testsupport::ReadFileText;
using testsupport::RunCommand;
using testsupport::WriteFileText;

int GivePassphrase(char* buffer, int size, int, void* data) {
  const std::string* passphrase = static_cast<const std::string*>(data);
  if (!passphrase || passphrase->empty() || static_cast<int>(passphrase->size()) >= size) return -1;
  passphrase->copy(buffer, passphrase->size());
  buffer[passphrase->size()] = '\0';
  return static_cast<int>(passphrase->size());
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// "type base64" of a key, as the first two fields of an OpenSSH public key line.
std::string PublicLine(PublicKeyT* key) {
  char text[kKeyTextSize];
  int size = sizeof text;
  EXPECT_TRUE(key->SavePublicKeyToString(text, &size));
  return std::string(key->GetPublicKeyMethod()) + " " + text;
}

std::string FirstTwoFields(const std::string& line) {
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  return line.substr(0, second);
}

struct _PuttyCase {
  const char* type;  // puttygen -t
  int bits;          // 0: puttygen's default
  int version;
  const char* kdf;   // for version 3 with a passphrase
  const char* passphrase;
};

const _PuttyCase kPuttyCases[] = {
    {"rsa", 2048, 2, nullptr, ""},           {"rsa", 2048, 3, "argon2id", "rsa pass"},
    {"ed25519", 0, 2, nullptr, "ed pass"},   {"ed25519", 0, 3, nullptr, ""},
    {"ecdsa", 256, 3, "argon2i", "p256"},    {"ecdsa", 384, 2, nullptr, ""},
    {"ecdsa", 521, 3, "argon2d", "p521"},    {"ecdsa", 521, 2, nullptr, "p521 v2"},
    {"dsa", 1024, 2, nullptr, "dsa pass"},   {"dsa", 1024, 3, nullptr, ""},
};

// Makes a .ppk with puttygen; returns its path.
std::string MakePuttyKey(const std::string& directory, const _PuttyCase& c, const std::string& name) {
  std::string path = directory + "/" + name + ".ppk";
  std::string passFile = directory + "/" + name + ".pass";
  WriteFileText(passFile, c.passphrase);
  std::vector<std::string> argv = {"puttygen", "-q", "-t", c.type, "-C", "comment of " + name, "-o", path,
                                   "--new-passphrase", passFile};
  if (c.bits) argv.insert(argv.end(), {"-b", std::to_string(c.bits)});
  std::string params = "version=" + std::to_string(c.version);
  // Few passes keep the sanitizer build quick; the derivation is the same.
  if (c.version == 3) params += std::string(",passes=2") + (c.kdf ? std::string(",kdf=") + c.kdf : "");
  argv.insert(argv.end(), {"--ppk-param", params});
  auto made = RunCommand(argv);
  EXPECT_EQ(made.exitCode, 0) << made.err;
  chmod(path.c_str(), 0600);
  return path;
}

TEST(KeyFileTest, PuttyKeysFromPuttygenLoadWithTheirPublicKeyAndComment) {
  std::string directory = MakeTempDirectory("ppk");
  int index = 0;
  for (const _PuttyCase& c : kPuttyCases) {
    std::string name = std::string(c.type) + "-v" + std::to_string(c.version) + "-" + std::to_string(index++);
    SCOPED_TRACE(name);
    std::string path = MakePuttyKey(directory, c, name);
    std::string passFile = directory + "/" + name + ".pass";
    auto shown = RunCommand({"puttygen", "-L", path, "--old-passphrase", passFile});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;

    PublicKeyT key;
    std::string passphrase = c.passphrase;
    char comment[128];
    _KeyFileResult result;
    ASSERT_TRUE(LoadPrivateKeyFile(&key, path.c_str(), true, GivePassphrase, &passphrase, comment, sizeof comment,
                                   &result))
        << DescribeKeyFileError(path.c_str(), result);
    EXPECT_EQ(PublicLine(&key), FirstTwoFields(Trim(shown.out)));
    EXPECT_EQ(std::string(comment), "comment of " + name);
    EXPECT_TRUE(key.IsValidPair());

    // The same file as a Windows editor would leave it.
    std::string windows;
    for (char ch : ReadFileText(path)) windows += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    std::string windowsPath = path + ".crlf";
    WriteFileText(windowsPath, windows);
    chmod(windowsPath.c_str(), 0600);
    PublicKeyT fromWindows;
    EXPECT_TRUE(LoadPrivateKeyFile(&fromWindows, windowsPath.c_str(), true, GivePassphrase, &passphrase, nullptr, 0,
                                   &result))
        << DescribeKeyFileError(windowsPath.c_str(), result);
    EXPECT_EQ(PublicLine(&fromWindows), PublicLine(&key));

    if (passphrase.empty()) continue;
    std::string wrong = passphrase + "x";
    PublicKeyT refused;
    EXPECT_FALSE(LoadPrivateKeyFile(&refused, path.c_str(), true, GivePassphrase, &wrong, nullptr, 0, &result));
    EXPECT_EQ(result.error, KeyFileWrongPassphrase);
  }
}

// A changed byte anywhere the MAC covers makes the key fail to load, also
// when the change leaves a well-formed key (another comment).
TEST(KeyFileTest, PuttyKeyWhoseMacDoesNotMatchIsRefused) {
  std::string directory = MakeTempDirectory("ppk-mac");
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    _PuttyCase c = {"ed25519", 0, version, nullptr, ""};
    std::string path = MakePuttyKey(directory, c, "mac" + std::to_string(version));
    std::string text = ReadFileText(path);
    PublicKeyT key;
    _KeyFileResult result;
    ASSERT_TRUE(LoadPrivateKeyFile(&key, path.c_str(), true, nullptr, nullptr, nullptr, 0, &result));

    size_t comment = text.find("Comment: comment");
    ASSERT_NE(comment, std::string::npos);
    text[comment + 9] = 'C';
    WriteFileText(path, text);
    chmod(path.c_str(), 0600);
    PublicKeyT changed;
    EXPECT_FALSE(LoadPrivateKeyFile(&changed, path.c_str(), true, nullptr, nullptr, nullptr, 0, &result));
    EXPECT_EQ(result.error, KeyFileInvalidFormat);
  }
}

struct _BadKeyCase {
  const char* name;
  // Makes the file at path (or not); the passphrase given when asked.
  void (*make)(const std::string& directory, const std::string& path);
  const char* passphrase;
  const char* expected;  // %s: the path
};

void MakeOpenSshKey(const std::string&, const std::string& path, const char* passphrase) {
  auto made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-f", path});
  EXPECT_EQ(made.exitCode, 0) << made.err;
}

void WriteKeyText(const std::string& path, const std::string& text, mode_t mode) {
  WriteFileText(path, text);
  chmod(path.c_str(), mode);
}

const char kUnprotected[] =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@         WARNING: UNPROTECTED PRIVATE KEY FILE!          @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "Permissions %s for '%p' are too open.\n"
    "It is required that your private key files are NOT accessible by others.\n"
    "This private key will be ignored.\n"
    "Load key \"%p\": bad permissions\n";

const _BadKeyCase kBadKeys[] = {
    {"missing", [](const std::string&, const std::string&) {}, "", "Load key \"%p\": No such file or directory\n"},
    {"directory", [](const std::string&, const std::string& path) { mkdir(path.c_str(), 0700); }, "",
     "Load key \"%p\": Is a directory\n"},
    {"empty", [](const std::string&, const std::string& path) { WriteKeyText(path, "", 0600); }, "",
     "Load key \"%p\": invalid format\n"},
    {"text", [](const std::string&, const std::string& path) { WriteKeyText(path, "not a key at all\n", 0600); },
     "", "Load key \"%p\": invalid format\n"},
    {"public key given",
     [](const std::string& d, const std::string& path) {
       MakeOpenSshKey(d, d + "/pair", "");
       WriteKeyText(path, ReadFileText(d + "/pair.pub"), 0600);
     },
     "", "Load key \"%p\": invalid format\n"},
    {"cut OpenSSH key",
     [](const std::string& d, const std::string& path) {
       MakeOpenSshKey(d, d + "/whole", "");
       std::string text = ReadFileText(d + "/whole");
       WriteKeyText(path, text.substr(0, text.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n", 0600);
     },
     "", "Load key \"%p\": invalid format\n"},
    {"OpenSSH key, wrong passphrase",
     [](const std::string& d, const std::string& path) { MakeOpenSshKey(d, path, "right one"); }, "wrong one",
     "Load key \"%p\": incorrect passphrase supplied to decrypt private key\n"},
    {"OpenSSH key, no passphrase given",
     [](const std::string& d, const std::string& path) { MakeOpenSshKey(d, path, "right one"); }, "",
     "Load key \"%p\": incorrect passphrase supplied to decrypt private key\n"},
    {"PKCS#8 key, wrong passphrase",
     [](const std::string&, const std::string& path) {
       auto made = RunCommand({"openssl", "genpkey", "-algorithm", "ED25519", "-aes256", "-pass", "pass:right one",
                               "-out", path});
       EXPECT_EQ(made.exitCode, 0) << made.err;
       chmod(path.c_str(), 0600);
     },
     "wrong one", "Load key \"%p\": incorrect passphrase supplied to decrypt private key\n"},
    {"traditional PEM key, wrong passphrase",
     [](const std::string&, const std::string& path) {
       auto made = RunCommand({"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "right one", "-f", path});
       EXPECT_EQ(made.exitCode, 0) << made.err;
     },
     "wrong one", "Load key \"%p\": incorrect passphrase supplied to decrypt private key\n"},
    {"ppk, wrong passphrase",
     [](const std::string& d, const std::string& path) {
       _PuttyCase c = {"ed25519", 0, 3, "argon2id", "right one"};
       std::string made = MakePuttyKey(d, c, "bad");
       rename(made.c_str(), path.c_str());
     },
     "wrong one", "Load key \"%p\": incorrect passphrase supplied to decrypt private key\n"},
    {"readable by all",
     [](const std::string& d, const std::string& path) {
       MakeOpenSshKey(d, path, "");
       chmod(path.c_str(), 0644);
     },
     "0644", kUnprotected},
    {"readable by the group",
     [](const std::string& d, const std::string& path) {
       MakeOpenSshKey(d, path, "");
       chmod(path.c_str(), 0640);
     },
     "0640", kUnprotected},
    {"writable by others",
     [](const std::string& d, const std::string& path) {
       MakeOpenSshKey(d, path, "");
       chmod(path.c_str(), 0602);
     },
     "0602", kUnprotected},
};

std::string Expand(const char* pattern, const std::string& path, const std::string& mode) {
  std::string text;
  for (const char* c = pattern; *c; ++c) {
    if (c[0] == '%' && c[1] == 'p') text += path, ++c;
    else if (c[0] == '%' && c[1] == 's') text += mode, ++c;
    else text += *c;
  }
  return text;
}

TEST(KeyFileTest, KeyFilesThatCannotBeUsedSayWhyInSshsWords) {
  for (const _BadKeyCase& c : kBadKeys) {
    SCOPED_TRACE(c.name);
    std::string directory = MakeTempDirectory("bad-key");
    std::string path = directory + "/id_test";
    c.make(directory, path);
    bool unprotected = c.expected == kUnprotected;
    std::string passphrase = unprotected ? "" : c.passphrase;
    PublicKeyT key;
    _KeyFileResult result;
    EXPECT_FALSE(LoadPrivateKeyFile(&key, path.c_str(), true, GivePassphrase, &passphrase, nullptr, 0, &result));
    EXPECT_EQ(DescribeKeyFileError(path.c_str(), result), Expand(c.expected, path, unprotected ? c.passphrase : ""));
    EXPECT_EQ(key.GetCurrentMethod(), nullptr);
    if (!unprotected) continue;
    // The same file is taken once only its owner may use it.
    chmod(path.c_str(), 0600);
    EXPECT_TRUE(LoadPrivateKeyFile(&key, path.c_str(), true, nullptr, nullptr, nullptr, 0, &result))
        << DescribeKeyFileError(path.c_str(), result);
  }
}

}  // namespace
