// The command-line tools as a user meets them in a shell: one table of bad
// command lines (each says which argument was wrong, exits 2 and does not
// dump the whole usage text), --help and --version, and failures against
// real servers that name the host, port or key that was wrong; and the
// IPv6 forms of the target against sshd on ::1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fixtures/SshdFixture.h"
#include "tests/support/Terminal.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;

// An empty part is found in any text, so a check with an empty part proves nothing.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The last component of a path: "/b/quillmere-sftp" gives "quillmere-sftp". Without a slash rfind
// gives npos, and adding 1 wraps to 0, so the whole text is returned.
std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// One case of the table. The message is looked for as a part of standard error, so it need hold
// only the words that matter, with or without the tool's name in front.
struct _BadLine {
  std::vector<std::string> argv;  // the program first
  int exitCode;
  const char* message;  // in standard error
};

// Saves one drive, runs each case against that same configuration and at the end compares the
// whole listing. As the listing holds just "home" with its first settings, an add, edit or rename
// that was reported as refused but still took effect would show up there.
TEST(ToolMessagesTest, EveryBadCommandLineNamesWhatWasWrong) {
  const std::string sftp = QUILLMERE_SFTP_TOOL, mount = QUILLMERE_MOUNT_TOOL, drives = QUILLMERE_DRIVES_TOOL;
  // A saved drive for the cases that need one to exist.
  ASSERT_EQ(RunCommand({drives, "add", "home", "--server", "h", "--user", "u"}).exitCode, 0);
  // The same text is given to --password in one of the cases, where the message must name the
  // option without its value. The loop looks for it in the standard error of each case.
  setenv("DRIVE_PASSWORD", "pw-Quokka-7731", 1);
  // Status 2 stands for a command line that is refused as written, status 1 for an operation that
  // was understood and then failed. The cases share the drive "home", so none of them may succeed
  // in changing it. Ports are tried at the edges: 0 is below the range and 65536 is the first
  // value above it. Control characters in a name are expected back in escaped form, a line end as
  // \x0a, so that the message cannot act on the terminal.
  const std::vector<_BadLine> cases = {
      {{sftp}, 2, "quillmere-sftp: missing [user@]host[:port]"},
      {{sftp, "--bogus", "u@h", "login"}, 2, "quillmere-sftp: unknown option '--bogus'"},
      {{sftp, "-p", "abc", "u@h", "login"}, 2, "invalid port 'abc'"},
      {{sftp, "-p", "0", "u@h", "login"}, 2, "invalid port '0'"},
      {{sftp, "u@h:abc", "login"}, 2, "invalid port 'abc'"},
      {{sftp, "u@h:99999", "login"}, 2, "invalid port '99999'"},
      {{sftp, "u@[::1]:x", "login"}, 2, "invalid port 'x'"},
      {{sftp, "u@[::1", "login"}, 2, "missing ']' in 'u@[::1'"},
      {{sftp, "u@[::1]22", "login"}, 2, "unexpected '22' after ']'"},
      {{sftp, "@h", "login"}, 2, "missing user name in '@h'"},
      {{sftp, "u@", "login"}, 2, "missing host name in 'u@'"},
      {{sftp, "-i"}, 2, "option '-i' needs a value"},
      {{sftp, "--auth", "telepathy", "u@h", "login"}, 2, "invalid authentication method 'telepathy'"},
      {{sftp, "--mask", "8", "u@h", "login"}, 2, "invalid mask '8' (octal, at most 7777)"},
      {{sftp, "--timeout", "0", "u@h", "login"}, 2, "invalid time-out '0'"},
      {{sftp, "--host-key", "xyz", "u@h", "login"}, 2, "invalid host key fingerprint 'xyz'"},
      {{sftp, "--host-key", "SHA256:short", "u@h", "login"}, 2, "invalid host key fingerprint 'SHA256:short'"},
      {{sftp, "--proxy", "u@jump:x", "u@h", "login"}, 2, "--proxy: invalid port 'x'"},
      {{sftp, "u@h"}, 2, "missing command"},
      {{sftp, "u@h", "frob"}, 2, "unknown command 'frob'"},
      {{sftp, "u@h", "get", "x"}, 2, "'get' takes 2 arguments, not 1"},
      {{sftp, "u@h", "login", "extra"}, 2, "'login' takes 0 arguments, not 1"},
      {{sftp, "u@h", "ls", std::string("a\nb"), "c"}, 2, "'ls' takes 1 argument, not 2"},
      {{mount}, 2, "quillmere-mount: missing [user@]host[:port]"},
      {{mount, "u@h"}, 2, "missing drive letter"},
      {{mount, "u@h", "1"}, 2, "invalid drive letter '1' (A-Z)"},
      {{mount, "u@h", "Q", "extra"}, 2, "unexpected argument 'extra'"},
      {{mount, "--frob", "u@h", "Q"}, 2, "unknown option '--frob'"},
      {{mount, "-o"}, 2, "option '-o' needs a value"},
      {{mount, "-p", "65536", "u@h", "Q"}, 2, "invalid port '65536'"},
      {{mount, "u@h:", "Q"}, 2, "invalid port ''"},
      {{drives}, 2, "quillmere-drives: missing command"},
      {{drives, "frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{drives, "add", "x", "--user", "u"}, 2, "add: missing --server HOST"},
      {{drives, "add", "x", "--server", "h"}, 2, "add: missing --user USER"},
      {{drives, "add", "x", "--server", "h", "--user", "u", "--port", "0"}, 2, "invalid port '0'"},
      {{drives, "add", "x", "--server", "h", "--user", "u", "--timeout", "0"}, 2, "invalid time-out '0'"},
      {{drives, "add", "x", "--server", "h", "--user", "u", "--letter", "1"}, 2, "invalid drive letter '1'"},
      {{drives, "add", "x", "--server", "h", "--user", "u", "--auth", "telepathy"},
       2,
       "invalid authentication method 'telepathy'"},
      {{drives, "add", "x", "--server", "h", "--user", "u", "--auth", "publickey"},
       2,
       "--auth publickey needs --key FILE"},
      // A password is never taken from the command line.
      {{drives, "add", "x", "--server", "h", "--user", "u", "--password", "pw-Quokka-7731"},
       2,
       "unknown option '--password'"},
      {{drives, "add", "x", "--server", "h", "--user", "u", "--proxy", "nouser"},
       2,
       "--proxy: missing user name in 'nouser'"},
      {{drives, "add", "x", "--server", "h", "--user", "u", "--server"}, 2, "option '--server' needs a value"},
      {{drives, "add", "", "--server", "h", "--user", "u"}, 2, "a drive name cannot be empty"},
      {{drives, "add", "a\nb", "--server", "h", "--user", "u"},
       2,
       "invalid drive name 'a\\x0ab': control characters are not allowed"},
      {{drives, "rename", "home", "b\tc"}, 2, "invalid drive name 'b\\x09c'"},
      {{drives, "rename", "home"}, 2, "'rename' takes 2 arguments, not 1"},
      {{drives, "edit", "home", "--port", "x"}, 2, "invalid port 'x'"},
      {{drives, "edit", "home", "--proxy", "a@b", "--no-proxy"}, 2, "--proxy and --no-proxy together"},
      {{drives, "edit", "home", "stray"}, 2, "unexpected argument 'stray'"},
      {{drives, "edit", "home", "--auth", "publickey"}, 2, "no key is stored with 'home'"},
      {{drives, "list", "extra"}, 2, "unexpected argument 'extra'"},
      {{drives, "list", "--frob"}, 2, "unknown option '--frob'"},
      {{drives, "show"}, 2, "'show' takes 1 argument, not 0"},
      {{drives, "test"}, 2, "missing drive name after 'test'"},
      {{drives, "test", "home", "--host-key", "zzz"}, 2, "invalid host key fingerprint 'zzz'"},
      {{drives, "launch-at-logon", "maybe"}, 2, "launch-at-logon takes on or off, not 'maybe'"},
      // Failed operations: status 1, and the same care about what failed.
      {{drives, "edit", "nothing", "--port", "2"}, 1, "no saved drive is named 'nothing'"},
      {{drives, "rename", "nothing", "other"}, 1, "no saved drive is named 'nothing'"},
      {{drives, "show", "no\x1b[2Jthing"}, 1, "no saved drive is named 'no\\x1b[2Jthing'"},
      {{drives, "add", "home", "--server", "h", "--user", "u"}, 1, "a saved drive is already named 'home'"},
      {{drives, "add", "y", "--server", "h", "--user", "u", "--password-env", "NO_SUCH_VARIABLE_SET"},
       1,
       "the environment variable NO_SUCH_VARIABLE_SET is not set"},
  };
  for (const _BadLine& c : cases) {
    std::string shown;
    // Only the program, the first part, is shortened to its name. After it shown is no longer
    // empty, so an empty argument further on is added as it is.
    for (const std::string& part : c.argv) shown += (shown.empty() ? Name(part) : part) + " ";
    CommandResult result = RunCommand(c.argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << shown << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, c.message)) << shown << "\nwanted: " << c.message << "\ngot: " << result.err;
    // Errors belong on standard error alone; a script that captures the output must not take a
    // message for a result.
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_FALSE(Contains(result.err, "pw-Quokka-7731")) << shown;
    // The hint is expected only where the command line was wrong. After a failed operation the
    // help text would not tell the user anything about the cause.
    if (c.exitCode == 2) {
      // One line about the argument and where help is, not the usage text.
      EXPECT_TRUE(Contains(result.err, "Try '" + Name(c.argv[0]) + " --help' for more information.\n")) << shown;
      EXPECT_FALSE(Contains(result.err, "usage:")) << shown << result.err;
    }
  }
  // Nothing that was refused was saved.
  EXPECT_EQ(RunCommand({drives, "list"}).out, "0\thome\tu@h:22\tD:\t.\n");
}

TEST(ToolMessagesTest, HelpGoesToStandardOutputAndVersionComesFromTheBuild) {
  // The loop checks help and version of each tool with the same expectations, built from the
  // tool's own file name. A tool added here has to follow the same two formats.
  for (const std::string& tool : {std::string(QUILLMERE_SFTP_TOOL), std::string(QUILLMERE_MOUNT_TOOL),
                                  std::string(QUILLMERE_DRIVES_TOOL), std::string(QUILLMERE_INSTALL_TOOL)}) {
    SCOPED_TRACE(tool);
    CommandResult help = RunCommand({tool, "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the usage line.
    EXPECT_EQ(help.out.rfind("usage: " + Name(tool), 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    CommandResult version = RunCommand({tool, "--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // The whole output is compared, so an additional line or a missing line end fails as well.
    EXPECT_EQ(version.out, Name(tool) + " (Quillmere) " + QUILLMERE_VERSION_TEXT + "\n");
  }
}

// A loopback port with nothing listening on it.
int UnusedPort() {
  // The socket is bound but never listens, and it is closed before the number is returned. A
  // connect to that port then finds no listener and the kernel refuses it at once, which the test
  // needs for its "Connection refused".
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still 0 here, which asks the kernel to choose a free one.
  bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  // Overwrites the address with the one really bound; the port is read from this copy after the
  // socket is closed.
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

TEST(ToolMessagesTest, ARefusedConnectionNamesItsHostAndPort) {
  // One port is used for the saved drive and for the command lines, so the same message can be
  // expected from each of them.
  const std::string port = std::to_string(UnusedPort());
  ASSERT_EQ(RunCommand({QUILLMERE_DRIVES_TOOL, "add", "gone", "--server", "127.0.0.1", "--user", "u", "--port", port})
                .exitCode,
            0);
  // The port reaches the tools in three ways: after the host, with -p and from a saved drive. The
  // message has to name it in each case.
  const std::vector<std::vector<std::string>> commands = {
      {QUILLMERE_SFTP_TOOL, "--host-key", "any", "u@127.0.0.1:" + port, "login"},
      {QUILLMERE_SFTP_TOOL, "--host-key", "any", "-p", port, "u@127.0.0.1", "ls", "."},
      {QUILLMERE_DRIVES_TOOL, "test", "gone"},
  };
  for (const auto& argv : commands) {
    CommandResult result = RunCommand(argv);
    EXPECT_EQ(result.exitCode, 1) << argv[1] << result.out << result.err;
    // The text starts at the colon because what stands before it may differ between the tools. The
    // line end shows that nothing follows the reason.
    EXPECT_TRUE(Contains(result.err, ": connect to host 127.0.0.1 port " + port + ": Connection refused\n"))
        << argv[1] << "\n" << result.err;
  }
}

// Takes the fingerprint out of a line such as "256 SHA256:abc comment (ED25519)": from "SHA256:"
// up to the next space, here "SHA256:abc". The result is empty when ssh-keygen printed no such
// text.
std::string Sha256Fingerprint(const std::string& publicKeyPath) {
  CommandResult keygen = RunCommand({"ssh-keygen", "-l", "-f", publicKeyPath});
  size_t start = keygen.out.find("SHA256:");
  // Without this check substr would be called with npos and throw.
  if (start == std::string::npos) return "";
  return keygen.out.substr(start, keygen.out.find(' ', start) - start);
}

TEST(ToolMessagesTest, AHostKeyThatDoesNotMatchTheGivenFingerprintIsNamed) {
  testsupport::_SshdOptions options;
  // The server gets two keys, so the test has a real fingerprint that is wrong for the connection.
  // The message expected below relies on the server showing the ed25519 key.
  options.hostKeyTypes = {"ed25519", "rsa"};
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  // --password-env takes the name of a variable, so the password does not appear among the
  // arguments. The variable stays set in this process and is inherited by the programs started
  // after it.
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  const std::string target = server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort());
  // The fingerprint of another key of the same server: a well-formed one
  // that is not the key the server shows.
  const std::string rsa = Sha256Fingerprint(server.GetHostKeyPath("rsa") + ".pub");
  const std::string ed25519 = Sha256Fingerprint(server.GetHostKeyPath("ed25519") + ".pub");
  // With an empty fingerprint the tool could fail for another reason than the mismatch this test
  // is about.
  ASSERT_FALSE(rsa.empty());
  // The password is the right one, so it cannot be the cause of the failure; the message then
  // shows that the host key was.
  CommandResult refused =
      RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", rsa, target, "login"});
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.err, "host key for [127.0.0.1]:" + std::to_string(server.GetPort()) +
                                        " does not match " + rsa + " (the server's is ssh-ed25519 " + ed25519 + ")"))
      << refused.err;
  // The MD5 form with its "MD5:" prefix, as ssh-keygen -E md5 prints it.
  CommandResult accepted = RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key",
                                       "MD5:" + server.GetHostKeyMd5Fingerprint("ed25519"), target, "login"});
  // The second run uses the same server, password and target and differs only in the fingerprint,
  // which now belongs to the key the server shows.
  EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
}

TEST(ToolMessagesTest, VerboseShowsTheNegotiationAndEachMethodTried) {
  testsupport::SshdFixtureT server;  // Debian's defaults
  ASSERT_TRUE(server.Start()) << server.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  const std::string target = server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort());
  // Entries without a line end are only the beginning of what is shown: the port changes from run
  // to run, and an algorithm name may go on. The MAC is <implicit> because chacha20-poly1305
  // authenticates the data itself. These lines depend on what client and server agree on, so a
  // change in the preferred algorithms has to be followed here.
  const char* const lines[] = {
      "Connecting to 127.0.0.1 [127.0.0.1] port ",
      "kex: algorithm: curve25519-sha256",
      "kex: host key algorithm: ssh-ed25519\n",
      "kex: server->client cipher: chacha20-poly1305@openssh.com MAC: <implicit> compression: none\n",
      "kex: client->server cipher: chacha20-poly1305@openssh.com MAC: <implicit> compression: none\n",
      "Authentications that can continue: publickey,password,keyboard-interactive\n",
      "Next authentication method: password\n",
  };
  CommandResult verbose = RunCommand({QUILLMERE_SFTP_TOOL, "-v", "--password-env", "QM_TEST_PASSWORD", "--host-key",
                                      "any", target, "login"});
  EXPECT_EQ(verbose.exitCode, 0) << verbose.out << verbose.err;
  // Each line is looked for by itself; their order is not checked.
  for (const char* line : lines) EXPECT_TRUE(Contains(verbose.err, line)) << line << "\n" << verbose.err;
  // Without -v none of it.
  CommandResult quiet =
      RunCommand({QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key", "any", target, "login"});
  // The quiet run must succeed too, since one that failed early would lack the lines for the wrong
  // reason.
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  for (const char* line : lines) EXPECT_FALSE(Contains(quiet.err, line)) << line;
}

TEST(ToolMessagesTest, APasswordIsAskedThreeTimesAtMost) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  // Leaves the server without its other way of asking for a password, so the prompts counted below
  // belong to the password method.
  options.kbdInteractiveAuthentication = false;
  // The server's limit is set well above three, so that it is the tool that stops asking and not
  // sshd that ends the connection.
  options.extraConfig = {"MaxAuthTries 10"};
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  const std::string target = server.GetUser() + "@127.0.0.1:" + std::to_string(server.GetPort());
  // Three equal steps: each waits for a new prompt after the previous answer, and the line end
  // submits the guess. If the tool gave up after two, the third prompt would never show and
  // RunOnTerminal would fail the test.
  std::vector<testsupport::_TerminalStep> steps(3, testsupport::_TerminalStep{"'s password: ", "wrong-guess\n"});
  testsupport::_TerminalRun run = testsupport::RunOnTerminal(
      QUILLMERE_SFTP_TOOL, {"--host-key", "any", "--auth", "password", target, "login"}, steps);
  EXPECT_EQ(run.exitCode, 1) << run.shown;
  // The steps prove that there are at least three prompts, the count that there are no more. Each
  // search starts one character after the last match, so no prompt is counted twice.
  size_t prompts = 0;
  for (size_t at = run.shown.find("'s password: "); at != std::string::npos;
       at = run.shown.find("'s password: ", at + 1))
    ++prompts;
  EXPECT_EQ(prompts, 3u) << run.shown;
  EXPECT_TRUE(Contains(run.shown, "error 30000")) << run.shown;
}

// sshd listening on ::1 as well, or a skip where the machine has no IPv6
// loopback.
bool HasIpv6Loopback() {
  // The socket call fails where the system has no IPv6 support at all. Where it has, the bind
  // below still fails if ::1 is not configured, so both are tried.
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The port is left at 0, so a port in use cannot make this fail.
  bool ok = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return ok;
}

TEST(ToolMessagesTest, Ipv6TargetsReachSshdOnTheIpv6Loopback) {
  // Comes before the server is set up, which is asked below to listen on ::1.
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  options.alsoListenOnIpv6 = true;
  options.allowTcpForwarding = true;  // a proxy to itself
  testsupport::SshdFixtureT server(options);
  ASSERT_TRUE(server.Start()) << server.GetError();
  setenv("QM_TEST_PASSWORD", testsupport::kSshdTestPassword, 1);
  const std::string port = std::to_string(server.GetPort());
  const std::string user = server.GetUser();
  // The part the command lines have in common; each case adds its own options, target and command
  // after it.
  const std::vector<std::string> login = {QUILLMERE_SFTP_TOOL, "--password-env", "QM_TEST_PASSWORD", "--host-key",
                                          "any"};
  // An address without brackets cannot carry a port, because its own colons could not be told from
  // the one before the port; that case gives the port with -p. In the proxy case the tool reaches
  // the server over ::1 and from there the same server again at 127.0.0.1.
  struct {
    std::vector<std::string> arguments;
    const char* shown;  // in standard output
  } cases[] = {
      {{user + "@[::1]:" + port, "login"}, "stage 11: Authenticated login."},
      {{"-p", port, user + "@::1", "login"}, "stage 11: Authenticated login."},
      {{"-p", port, user + "@[::1]", "realpath", "."}, "\\\n"},  // the drive's root
      // Through a proxy reached over IPv6, whose channel names the local
      // IPv6 end as its origin.
      {{"--proxy", user + "@[::1]:" + port, user + "@127.0.0.1:" + port, "login"}, "stage 11: Authenticated login."},
  };
  for (auto& c : cases) {
    // A copy for each case, so the arguments of one do not end up in the next.
    std::vector<std::string> argv = login;
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    CommandResult result = RunCommand(argv);
    EXPECT_EQ(result.exitCode, 0) << c.arguments[0] << "\n" << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, c.shown)) << result.out;
    // The two outputs are joined because the check does not depend on which of them names the host
    // key. In the proxy case the key looked for is the proxy's, as only the proxy is addressed as
    // ::1.
    EXPECT_TRUE(Contains(result.out + result.err, "host key for [::1]:" + port)) << result.out << result.err;
  }
  // sshd saw the logins come from ::1.
  EXPECT_TRUE(Contains(server.GetLogText(), "from ::1 port")) << server.GetLogText();
}

}  // namespace
