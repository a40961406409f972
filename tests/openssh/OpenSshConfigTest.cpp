// The ssh_config reader: pattern matching, %-token and ~ expansion, line
// splitting, and which value wins across -o options, the user's file, its
// Includes and the system's file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Service/OpenSshConfig.h"
#include "tests/support/TestSupport.h"

namespace {

// One name tried against one pattern; negation and lists are left to _ListCase.
struct _PatternCase {
  const char* name;
  const char* pattern;
  bool matches;
};

// A pattern has to cover the whole name. '*' stands for any run of characters, even none, while
// '?' needs exactly one: "host?" takes "host1" but neither "host" nor "host12". Square brackets
// are ordinary characters, not a set, which "[host]:port" names depend on.
TEST(OpenSshConfigTest, PatternsMatchAsSshMatchesThem) {
  const _PatternCase cases[] = {
      {"example.org", "example.org", true},
      {"EXAMPLE.org", "example.ORG", true},
      {"example.org", "example.or", false},
      {"example.org", "xexample.org", false},
      {"www.example.org", "*.example.org", true},
      {"example.org", "*.example.org", false},
      {"anything", "*", true},
      {"", "*", true},
      {"host1", "host?", true},
      {"host12", "host?", false},
      {"host", "host?", false},
      {"a.b.c", "a*c", true},
      {"abc", "a**c", true},
      {"ab", "a*c", false},
      {"10.0.0.7", "10.0.0.*", true},
      {"[127.0.0.1]:2222", "[127.0.0.1]:2222", true},
      {"[127.0.0.1]:2222", "127.0.0.1", false},
  };
  for (const _PatternCase& c : cases)
    EXPECT_EQ(MatchSshPattern(c.name, c.pattern), c.matches) << c.name << " against " << c.pattern;
}

struct _ListCase {
  const char* name;
  std::vector<std::string> patterns;
  // 1 when a pattern matches, -1 when a negated one does, 0 when none does. Callers must test for
  // 1, since -1 also counts as true.
  int result;
};

// The place of the negation does not matter. "x.example.org" matches "*.org" before and "x.*"
// after "!*.example.org", and the result is still -1.
TEST(OpenSshConfigTest, NegatedPatternsOverrideEveryOtherPattern) {
  const _ListCase cases[] = {
      {"web1", {"web*", "!web2"}, 1},
      {"web2", {"web*", "!web2"}, -1},
      {"web2", {"!web2", "web*"}, -1},
      {"db", {"web*", "!web2"}, 0},
      {"db", {"!web2"}, 0},  // a negation alone matches nothing
      {"db", {}, 0},
      {"x.example.org", {"*.org", "!*.example.org", "x.*"}, -1},
  };
  for (const _ListCase& c : cases) EXPECT_EQ(MatchSshPatternList(c.name, c.patterns), c.result) << c.name;
}

struct _ExpandCase {
  const char* text;
  const char* expected;  // null: refused
};

TEST(OpenSshConfigTest, PathsExpandTheirTokensAndHome) {
  // Every field gets a different value, so a token that reads the wrong field shows up. %h is the
  // host and %n the alias: "/keys/%u/%n-%p" becomes "/keys/ann/files-2222".
  _SshTokens tokens;
  tokens.home = "/home/ann";
  tokens.localUser = "ann";
  tokens.host = "files.example.org";
  tokens.remoteUser = "deploy";
  tokens.alias = "files";
  tokens.port = 2222;
  tokens.uid = "1000";
  tokens.localHost = "desk";
  const _ExpandCase cases[] = {
      {"~/.ssh/id_ed25519", "/home/ann/.ssh/id_ed25519"},
      {"~", "/home/ann"},
      {"%d/.ssh/id_%r@%h", "/home/ann/.ssh/id_deploy@files.example.org"},
      {"/keys/%u/%n-%p", "/keys/ann/files-2222"},
      {"/keys/%i/%l", "/keys/1000/desk"},
      {"100%%", "100%"},
      {"%%h stays", "%h stays"},
      {"a~b", "a~b"},  // only a leading ~ is the home directory
      {"~bob/.ssh/id_rsa", nullptr},
      {"/keys/%x", nullptr},
      {"/keys/%", nullptr},
  };
  for (const _ExpandCase& c : cases) {
    // No case expects "unchanged", so a call that reports success without writing the path fails
    // the comparison.
    std::string path = "unchanged", error;
    bool ok = ExpandSshPath(c.text, tokens, &path, &error);
    if (c.expected) {
      EXPECT_TRUE(ok) << c.text << ": " << error;
      EXPECT_EQ(path, c.expected) << c.text;
    } else {
      EXPECT_FALSE(ok) << c.text << " gave " << path;
      // The error has to quote the text as it was written, so the user can find it in the
      // configuration.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

struct _SplitCase {
  const char* line;
  const char* keyword;
  std::vector<std::string> arguments;
};

// One '=' may stand between keyword and arguments, with or without spaces, and quotes keep spaces
// inside one argument. Blank and comment lines are no error: they return true with an empty
// keyword, so a caller has to check the keyword as well as the result.
TEST(OpenSshConfigTest, LinesSplitIntoKeywordAndArguments) {
  const _SplitCase cases[] = {
      {"HostName example.org", "HostName", {"example.org"}},
      {"  Port=2222", "Port", {"2222"}},
      {"Port = 2222", "Port", {"2222"}},
      {"\tHost a b  !c", "Host", {"a", "b", "!c"}},
      {"IdentityFile \"/path with/space\"", "IdentityFile", {"/path with/space"}},
      {"# a comment", "", {}},
      {"   ", "", {}},
      {"User=", "User", {}},
  };
  for (const _SplitCase& c : cases) {
    // Declared inside the loop, so the cases that expect nothing cannot pass or fail on a previous
    // line's values.
    std::string keyword;
    std::vector<std::string> arguments;
    ASSERT_TRUE(SplitSshConfigLine(c.line, &keyword, &arguments)) << c.line;
    EXPECT_EQ(keyword, c.keyword) << c.line;
    EXPECT_EQ(arguments, c.arguments) << c.line;
  }
  std::string keyword;
  std::vector<std::string> arguments;
  // An open quote makes the whole line an error; the rest is not taken as an argument.
  EXPECT_FALSE(SplitSshConfigLine("IdentityFile \"/unterminated", &keyword, &arguments));
}

// Gives each test its own home directory and points sources_ at it, so the configuration of the
// machine running the tests plays no part. Tests write the files, adjust sources_ and then call
// Resolve.
class OpenSshConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::MakeTempDirectory("sshconfig-home");
    mkdir((home_ + "/.ssh").c_str(), 0700);
    sources_.home = home_;
    // Only a path so far: the file exists once a test calls WriteSystem. Resolving has to succeed
    // without it, as several tests never write one.
    sources_.systemFile = home_ + "/system_config";
  }
  void WriteUser(const std::string& text) { testsupport::WriteFileText(home_ + "/.ssh/config", text); }
  void WriteSystem(const std::string& text) { testsupport::WriteFileText(sources_.systemFile, text); }
  // For configurations that must be accepted. Tests that expect a refusal call ResolveSshConfig
  // themselves, because any failure in here fails the test.
  _SshConfig Resolve(const std::string& host) {
    _SshConfig config;
    // Keeps only the notes of the latest call, which lets a test count them exactly.
    notes_.clear();
    std::string error;
    EXPECT_TRUE(ResolveSshConfig(sources_, host, &config, &notes_, &error)) << error;
    return config;
  }

  std::string home_;
  _SshConfigSources sources_;
  std::vector<std::string> notes_;
};

// For "files" both blocks of the user's file apply: Port 2200 comes first, so the later 22 is
// ignored. HashKnownHosts is set in the system file alone and still gets through, since each
// keyword is settled separately.
TEST_F(OpenSshConfigFilesTest, FirstValueWinsAcrossCommandLineUserAndSystemFiles) {
  WriteUser(
      "Host files\n"
      "  HostName files.example.org\n"
      "  Port 2200\n"
      "  IdentityFile ~/.ssh/files_key\n"
      "Host *\n"
      "  User everyone\n"
      "  Port 22\n"
      "  IdentityFile ~/.ssh/id_other\n"
      "  HostName never-used-for-files\n");
  WriteSystem(
      "Host *\n"
      "  User system\n"
      "  HashKnownHosts yes\n"
      "  StrictHostKeyChecking ask\n");
  // Both spellings of an option are used, with '=' and with a space.
  sources_.commandLine = {"User=cmdline", "StrictHostKeyChecking accept-new"};
  _SshConfig files = Resolve("files");
  EXPECT_EQ(files.hostName, "files.example.org");
  EXPECT_EQ(files.port, 2200);
  EXPECT_EQ(files.user, "cmdline");
  EXPECT_EQ(files.strictHostKeyChecking, "accept-new");
  EXPECT_EQ(files.hashKnownHosts, 1);
  // Every IdentityFile line counts, in order.
  EXPECT_EQ(files.identityFiles, (std::vector<std::string>{"~/.ssh/files_key", "~/.ssh/id_other"}));

  // With the command line emptied, "other" skips the first block and takes its values from "Host
  // *"; "everyone" in the user's file still comes before "system".
  sources_.commandLine.clear();
  _SshConfig other = Resolve("other");
  EXPECT_EQ(other.hostName, "never-used-for-files");
  EXPECT_EQ(other.user, "everyone");
  EXPECT_EQ(other.port, 22);
  EXPECT_EQ(other.strictHostKeyChecking, "ask");
}

// "Web-Test" fits web*, but the negation shuts it out of the first block, so the second one
// supplies the user. Were the negation missed, "webadmin" would win by coming first. "db" fits
// neither block and its user stays empty.
TEST_F(OpenSshConfigFilesTest, HostNamesMatchWithoutRegardToCaseAndNegationsExclude) {
  WriteUser(
      "Host web* !web-test\n"
      "  User webadmin\n"
      "Host WEB-TEST\n"
      "  User tester\n");
  EXPECT_EQ(Resolve("web1").user, "webadmin");
  EXPECT_EQ(Resolve("Web-Test").user, "tester");
  EXPECT_EQ(Resolve("db").user, "");
}

TEST_F(OpenSshConfigFilesTest, IncludesReadRelativeToSshDirectoryInsideTheirBlock) {
  mkdir((home_ + "/.ssh/config.d").c_str(), 0700);
  testsupport::WriteFileText(home_ + "/.ssh/config.d/10-lab.conf", "Host lab\n  HostName lab.example.org\n");
  // Has no Host line of its own, so whether its Port applies depends wholly on the state it is
  // read in.
  testsupport::WriteFileText(home_ + "/.ssh/config.d/20-any.conf", "Port 2022\n");
  testsupport::WriteFileText(home_ + "/.ssh/only-for-db", "User dbuser\nHost *\n  ConnectTimeout 7\n");
  // The pattern is taken relative to ~/.ssh and its files are read in name order, so 10-lab.conf,
  // which ends inside "Host lab", comes just before 20-any.conf.
  WriteUser(
      "Include config.d/*.conf\n"
      "Host db\n"
      "  Include only-for-db\n");
  _SshConfig lab = Resolve("lab");
  EXPECT_EQ(lab.hostName, "lab.example.org");
  // Each included file starts as the including line stood, not under the
  // previous file's last Host line: every host gets the second file's Port.
  EXPECT_EQ(lab.port, 2022);
  EXPECT_EQ(Resolve("other").port, 2022);
  // The Host line inside the first included file still limits what follows it there: only "lab"
  // gets that HostName.
  EXPECT_EQ(Resolve("other").hostName, "");
  // A file included from a block that does not apply is read switched off,
  // even its own "Host *".
  EXPECT_EQ(lab.user, "");
  EXPECT_EQ(lab.connectTimeout, -1);
  // For "db" the block applies, so the same file now counts, both the User line before its "Host
  // *" and the timeout after it.
  _SshConfig db = Resolve("db");
  EXPECT_EQ(db.user, "dbuser");
  EXPECT_EQ(db.connectTimeout, 7);
}

TEST_F(OpenSshConfigFilesTest, MatchBlocksAreSkippedWithANoteAndUnknownKeywordsIgnored) {
  WriteUser(
      "Host box\n"
      "  FrobnicateLevel 11\n"
      "  IgnoreUnknown Frob*\n"
      "  ServerAliveInterval 1m30s\n"
      "Match host box exec \"true\"\n"
      "  User from-match\n"
      "Host box\n"
      "  User after-match\n");
  // "from-match" stands before "after-match", and the first value wins, so the result proves that
  // the Match block was not applied although it names this host.
  _SshConfig box = Resolve("box");
  EXPECT_EQ(box.user, "after-match");
  // Time values may join units: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(box.serverAliveInterval, 90);
  // Exactly one note, so the unknown FrobnicateLevel must not add another.
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_NE(notes_[0].find("line 5"), std::string::npos) << notes_[0];
  EXPECT_NE(notes_[0].find("Match"), std::string::npos) << notes_[0];
}

TEST_F(OpenSshConfigFilesTest, AnExplicitFileReplacesBothDefaultFiles) {
  WriteUser("User from-user-file\n");
  WriteSystem("Port 2345\n");
  testsupport::WriteFileText(home_ + "/chosen", "Host *\n  HostName chosen.example.org\n");
  sources_.configFile = home_ + "/chosen";
  _SshConfig config = Resolve("x");
  EXPECT_EQ(config.hostName, "chosen.example.org");
  EXPECT_EQ(config.user, "");
  // -1 means that no file set a port. The system file's 2345 would show here if it were still
  // read.
  EXPECT_EQ(config.port, -1);

  // A file named explicitly must exist, unlike the system file, which may be missing.
  sources_.configFile = home_ + "/missing";
  std::string error;
  EXPECT_FALSE(ResolveSshConfig(sources_, "x", &config, &notes_, &error));
  EXPECT_NE(error.find(home_ + "/missing"), std::string::npos) << error;
}

TEST_F(OpenSshConfigFilesTest, UserFilesOthersMayWriteAreRefused) {
  testsupport::WriteFileText(home_ + "/.ssh/included", "User from-include\n");
  WriteUser("Include included\n");
  // One file at a time is made writable for all, so the check has to cover the included file as
  // well as the main one.
  for (const char* file : {"/.ssh/config", "/.ssh/included"}) {
    SCOPED_TRACE(file);
    // Resolving works before the mode is changed, so the refusal that follows can only come from
    // the permissions.
    EXPECT_EQ(Resolve("h").user, "from-include");
    ASSERT_EQ(chmod((home_ + file).c_str(), 0666), 0);
    _SshConfig config;
    std::string error;
    EXPECT_FALSE(ResolveSshConfig(sources_, "h", &config, &notes_, &error));
    EXPECT_NE(error.find("bad owner or permissions on " + home_ + file), std::string::npos) << error;
    // Puts back a mode that is accepted, which others may read but not write. Without it the next
    // round would be refused because of this file rather than the one under test.
    ASSERT_EQ(chmod((home_ + file).c_str(), 0644), 0);
  }
  // The system's file is root's business.
  WriteSystem("Port 2345\n");
  // The same mode that was refused above is accepted here.
  ASSERT_EQ(chmod(sources_.systemFile.c_str(), 0666), 0);
  EXPECT_EQ(Resolve("h").port, 2345);
}

struct _BadValueCase {
  const char* line;
  // Only a part of the message, since the full text also holds the file and line. Where the value
  // is missing the error names the keyword in lower case.
  const char* named;  // what the error names
};

// Covers a port above 65535, a port that is no number, words outside a keyword's choices, a time
// with an unknown unit and a keyword with nothing after it. Each must stop the reading instead of
// falling back to a default.
TEST_F(OpenSshConfigFilesTest, BadValuesOfUsedKeywordsAreRefusedWithFileAndLine) {
  const _BadValueCase cases[] = {
      {"Port 70000", "bad port '70000'"},
      {"Port abc", "bad port 'abc'"},
      {"StrictHostKeyChecking maybe", "'maybe'"},
      {"IdentitiesOnly perhaps", "'perhaps'"},
      {"ConnectTimeout 5x", "'5x'"},
      {"HostName", "hostname needs a value"},
  };
  for (const _BadValueCase& c : cases) {
    WriteUser(std::string("# first\n") + c.line + "\n");
    _SshConfig config;
    std::string error;
    EXPECT_FALSE(ResolveSshConfig(sources_, "h", &config, &notes_, &error)) << c.line;
    EXPECT_NE(error.find(c.named), std::string::npos) << c.line << ": " << error;
    EXPECT_NE(error.find("config line 2"), std::string::npos) << c.line << ": " << error;
  }
}

}  // namespace
