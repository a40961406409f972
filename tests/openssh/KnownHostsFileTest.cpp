// known_hosts lines: plain, patterned and hashed names (hashed by OpenSSH's
// ssh-keygen -H), [host]:port, markers; and lines we write found by
// ssh-keygen -F.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "Service/KnownHostsFile.h"
#include "tests/support/TestSupport.h"

namespace {

// A fresh key's public line ("TYPE BASE64 comment") and its blob.
struct _Key {
  // MakeKey strips the final newline, so a test must add its own "\n" after it, or leave it off to
  // get an unfinished last line.
  std::string line;
  // Raw bytes that can include zeros, so it has to be passed on by data() and size(), never as a C
  // string.
  std::string blob;
};

// Runs ssh-keygen and derives both forms of the key from the .pub file it leaves. The name is used
// as file name and key comment alike, so it must be new within the directory: ssh-keygen asks
// before it overwrites an existing key.
_Key MakeKey(const std::string& directory, const std::string& type, const std::string& name) {
  std::string path = directory + "/" + name;
  testsupport::CommandResult made =
      testsupport::RunCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", path});
  // gtest's ASSERT_ macros need a function returning void, so a failure is only recorded here and
  // the code below still runs.
  EXPECT_EQ(made.exitCode, 0) << made.err;
  _Key key;
  key.line = testsupport::ReadFileText(path + ".pub");
  while (!key.line.empty() && key.line.back() == '\n') key.line.pop_back();
  size_t first = key.line.find(' ');
  // Takes the field between the first and second space. With "ssh-ed25519 AAAA a" the first space
  // is at 11 and the second at 16, which gives 16 - 11 - 1 = 4 characters from position 12.
  std::string base64 = key.line.substr(first + 1, key.line.find(' ', first + 1) - first - 1);
  std::string bytes(base64.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                               reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  // EVP_DecodeBlock returns three bytes for every four characters and counts '=' padding as zero
  // bytes. "QUI=" gives a length of 3 for the two bytes "AB", so one is taken off; with "==" it is
  // two. Left in, the extra zeros would make the blob differ from the real key.
  size_t padding = base64.back() == '=' ? (base64[base64.size() - 2] == '=' ? 2 : 1) : 0;
  bytes.resize(static_cast<size_t>(length) - padding);
  key.blob = bytes;
  return key;
}

// Looks the name up in this one file alone, so the verdict and line number can come from nowhere
// else.
_KnownHostsResult Check(const std::string& file, const std::string& name, const _Key& key) {
  return CheckKnownHosts({file}, name, reinterpret_cast<const uint8_t*>(key.blob.data()),
                         static_cast<int>(key.blob.size()));
}

// The keys are made once for the whole suite, since each costs a run of ssh-keygen. Tests only
// read them, and each test uses its own file names in the shared directory; a new test must do
// both too, or it can disturb the others.
class KnownHostsFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first: MakeKey writes the key files into this directory.
    directory_ = new std::string(testsupport::MakeTempDirectory("known-hosts"));
    ed25519_ = new _Key(MakeKey(*directory_, "ed25519", "a"));
    otherEd25519_ = new _Key(MakeKey(*directory_, "ed25519", "b"));
    ecdsa_ = new _Key(MakeKey(*directory_, "ecdsa", "c"));
  }
  static void TearDownTestSuite() {
    delete ed25519_;
    delete otherEd25519_;
    delete ecdsa_;
    // Frees the path string only; the delete does nothing to the directory on disk.
    delete directory_;
  }
  static std::string* directory_;
  static _Key* ed25519_;
  static _Key* otherEd25519_;
  static _Key* ecdsa_;
};
// Static members need a definition outside the class. Without an initializer they start as null
// and stay so until SetUpTestSuite runs.
std::string* KnownHostsFileTest::directory_;
_Key* KnownHostsFileTest::ed25519_;
_Key* KnownHostsFileTest::otherEd25519_;
_Key* KnownHostsFileTest::ecdsa_;

struct _LookupCase {
  std::string lines;  // the file; KEY is the key looked up, OTHER another ed25519 key, ECDSA an ecdsa key
  std::string name;
  KnownHostsVerdict verdict;
  int line;
};

// The cases also fix which line wins when several name the host: a matching key further down beats
// an earlier differing one, and a @revoked line for the key beats a match whether it stands before
// or after it. A line whose key cannot be decoded is passed over and reading goes on.
TEST_F(KnownHostsFileTest, LinesDecideAsSshDecides) {
  const _LookupCase cases[] = {
      {"files.example.org KEY\n", "files.example.org", KnownHostsMatch, 1},
      {"FILES.example.org KEY\n", "files.example.org", KnownHostsMatch, 1},
      {"# comment\n\nfiles.example.org,10.0.0.1 KEY\n", "10.0.0.1", KnownHostsMatch, 3},
      {"[127.0.0.1]:2222 KEY\n", "[127.0.0.1]:2222", KnownHostsMatch, 1},
      // A port-22 entry is no entry for another port, nor the other way round.
      {"127.0.0.1 KEY\n", "[127.0.0.1]:2222", KnownHostsUnknown, 0},
      {"[127.0.0.1]:2222 KEY\n", "127.0.0.1", KnownHostsUnknown, 0},
      {"*.example.org,!bad.example.org KEY\n", "www.example.org", KnownHostsMatch, 1},
      {"*.example.org,!bad.example.org KEY\n", "bad.example.org", KnownHostsUnknown, 0},
      {"files.example.org OTHER\n", "files.example.org", KnownHostsChanged, 1},
      {"files.example.org OTHER\nfiles.example.org KEY\n", "files.example.org", KnownHostsMatch, 2},
      // Only a key of the same type makes a change.
      {"files.example.org ECDSA\n", "files.example.org", KnownHostsUnknown, 0},
      {"@revoked * KEY\nfiles.example.org KEY\n", "files.example.org", KnownHostsRevoked, 1},
      {"files.example.org KEY\n@revoked * KEY\n", "files.example.org", KnownHostsRevoked, 2},
      {"@revoked * OTHER\nfiles.example.org KEY\n", "files.example.org", KnownHostsMatch, 2},
      {"@cert-authority *.example.org KEY\n", "files.example.org", KnownHostsUnknown, 0},
      {"files.example.org ssh-ed25519 not!base64\nfiles.example.org KEY\n", "files.example.org", KnownHostsMatch, 2},
  };
  int index = 0;
  for (const _LookupCase& c : cases) {
    // Works on a copy, so failure messages still show the short words instead of whole keys.
    std::string text = c.lines;
    for (auto [word, key] : {std::pair<std::string, _Key*>{"KEY", ed25519_}, {"OTHER", otherEd25519_},
                             {"ECDSA", ecdsa_}}) {
      for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), key->line);
    }
    // A file for each case, so no case can find lines left by an earlier one.
    std::string file = *directory_ + "/lookup-" + std::to_string(index++);
    testsupport::WriteFileText(file, text);
    _KnownHostsResult result = Check(file, c.name, *ed25519_);
    EXPECT_EQ(result.verdict, c.verdict) << c.lines << "for " << c.name;
    EXPECT_EQ(result.line, c.line) << c.lines << "for " << c.name;
  }
}

TEST_F(KnownHostsFileTest, CertificateAuthorityLinesGiveANote) {
  std::string file = *directory_ + "/ca";
  // The authority's key is the very key looked up. If the marker were ignored the verdict would be
  // a match, so KnownHostsUnknown shows the line is not taken as a plain host entry.
  testsupport::WriteFileText(file, "@cert-authority *.example.org " + ed25519_->line + "\n");
  _KnownHostsResult result = Check(file, "files.example.org", *ed25519_);
  EXPECT_EQ(result.verdict, KnownHostsUnknown);
  // An ASSERT, because notes[0] is read next and must exist.
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_NE(result.notes[0].find("@cert-authority"), std::string::npos) << result.notes[0];
}

// The two names carry different keys, so each verdict also tells which hashed line was found.
TEST_F(KnownHostsFileTest, NamesHashedBySshKeygenAreFound) {
  std::string file = *directory_ + "/hashed";
  testsupport::WriteFileText(file, "[127.0.0.1]:2222 " + ed25519_->line + "\nfiles.example.org " +
                                       otherEd25519_->line + "\n");
  // Rewrites the file in place, replacing each name with a salted hash.
  testsupport::CommandResult hashed = testsupport::RunCommand({"ssh-keygen", "-H", "-f", file});
  ASSERT_EQ(hashed.exitCode, 0) << hashed.err;
  std::string text = testsupport::ReadFileText(file);
  // Makes sure the plain name is gone; otherwise the lookups below could succeed without any hash
  // being compared.
  ASSERT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  // rfind with position 0 is a "starts with" test. OpenSSH puts |1| in front of the salt and hash
  // of a hashed name.
  ASSERT_EQ(text.rfind("|1|", 0), 0u) << text;

  EXPECT_EQ(Check(file, "[127.0.0.1]:2222", *ed25519_).verdict, KnownHostsMatch);
  // Brackets and port are part of the text that was hashed, so the bare address gives another hash
  // and finds nothing.
  EXPECT_EQ(Check(file, "127.0.0.1", *ed25519_).verdict, KnownHostsUnknown);
  // ssh hashes the name in lower case.
  EXPECT_EQ(Check(file, "FILES.example.org", *otherEd25519_).verdict, KnownHostsMatch);
  // The hashed name matches but holds the other ed25519 key: a change, not an unknown host.
  EXPECT_EQ(Check(file, "files.example.org", *ed25519_).verdict, KnownHostsChanged);
  EXPECT_EQ(Check(file, "files.example.org", *otherEd25519_).verdict, KnownHostsMatch);
}

TEST_F(KnownHostsFileTest, WrittenLinesAreFoundBySshKeygen) {
  for (bool hash : {false, true}) {
    // Nothing in the test creates the "new" directory, so the first append has to succeed with the
    // parent directory missing.
    std::string file = *directory_ + (hash ? "/new/written-hashed" : "/new/written-plain");
    // Written in lower case, as ssh looks it up.
    std::string error;
    ASSERT_TRUE(AppendKnownHost(file, "Mixed.Example.ORG", reinterpret_cast<const uint8_t*>(ecdsa_->blob.data()),
                                static_cast<int>(ecdsa_->blob.size()), hash, &error))
        << error;
    // ssh-keygen -F exits with 0 only when it finds the name.
    EXPECT_EQ(testsupport::RunCommand({"ssh-keygen", "-F", "mixed.example.org", "-f", file}).exitCode, 0)
        << testsupport::ReadFileText(file);
    // An existing last line without its newline keeps its own line.
    if (hash) {
      // ecdsa_->line has no newline, so the file now ends in the middle of a line. The next append
      // must end that line first, or its entry would run on into this one's key comment.
      std::string text = testsupport::ReadFileText(file) + "other.example.org " + ecdsa_->line;
      testsupport::WriteFileText(file, text);
    }
    ASSERT_TRUE(AppendKnownHost(file, "[127.0.0.1]:2222", reinterpret_cast<const uint8_t*>(ed25519_->blob.data()),
                                static_cast<int>(ed25519_->blob.size()), hash, &error))
        << error;
    std::string text = testsupport::ReadFileText(file);
    // Both sides must agree: with hash the name must be absent from the file, without it present.
    EXPECT_EQ(text.find("[127.0.0.1]:2222") == std::string::npos, hash) << text;
    testsupport::CommandResult found = testsupport::RunCommand({"ssh-keygen", "-F", "[127.0.0.1]:2222", "-f", file});
    EXPECT_EQ(found.exitCode, 0) << text << found.err;
    // Cutting at the last space drops the key's comment and leaves "TYPE BASE64", because
    // AppendKnownHost is given the blob and never sees the comment.
    EXPECT_NE(found.out.find(ed25519_->line.substr(0, ed25519_->line.rfind(' '))), std::string::npos) << found.out;
    EXPECT_EQ(Check(file, "[127.0.0.1]:2222", *ed25519_).verdict, KnownHostsMatch);
    if (hash) {
      // The entry that lacked its newline must still be readable after the append.
      EXPECT_EQ(Check(file, "other.example.org", *ecdsa_).verdict, KnownHostsMatch);
    }
  }
}

}  // namespace
