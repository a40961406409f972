// End to end on a real mount: everyday shell tools, archivers, git, rsync
// and fio work in the mount folder of a drive served by OpenSSH, and the
// server's files hold exactly what they wrote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "platform/registry.h"
#include "tests/fixtures/ParamikoServer.h"
#include "tests/mount/MountedDrive.h"
#include "tests/support/Terminal.h"

namespace {

using mounttest::MountedDriveT;
using mounttest::Shell;
using testsupport::CommandResult;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(drive_.Start(&error)) << error;
    local_ = testsupport::MakeTempDirectory("local");
  }
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(drive_.Stop(&error)) << error;
    EXPECT_FALSE(drive_.IsMounted()) << "the letter is unmounted at shut-down";
  }

  // Runs a script in the mount folder and expects it to succeed.
  std::string InMount(const std::string& script) {
    CommandResult result = Shell(script, drive_.MountPath());
    EXPECT_EQ(result.exitCode, 0) << script << "\n" << result.out << result.err << "\ntool:\n" << drive_.ToolLog();
    return result.out;
  }
  std::string InLocal(const std::string& script) {
    CommandResult result = Shell(script, local_);
    EXPECT_EQ(result.exitCode, 0) << script << "\n" << result.out << result.err;
    return result.out;
  }
  // Runs a Python script (kept in the local folder) in the mount folder and
  // expects it to print "ok".
  void ExpectPythonOk(const std::string& name, const std::string& script, const std::string& argument = "") {
    std::string path = local_ + "/" + name + ".py";
    testsupport::WriteFileText(path, script);
    CommandResult result = Shell("python3 '" + path + "' '" + argument + "'", drive_.MountPath());
    EXPECT_EQ(result.exitCode, 0) << name << "\n" << result.out << result.err << "\ntool:\n" << drive_.ToolLog();
    EXPECT_EQ(result.out, "ok\n") << name;
  }
  // diff -r of two folders, expected to be equal.
  void ExpectSameTree(const std::string& a, const std::string& b) {
    CommandResult result = testsupport::RunCommand({"diff", "-r", a, b});
    EXPECT_EQ(result.exitCode, 0) << a << " vs " << b << "\n" << result.out << result.err;
  }

  MountedDriveT drive_;
  std::string local_;
};

// A small tree with empty, small and multi-piece files (a read or write
// piece is at most 128 KiB).
const char kMakeTree[] =
    "mkdir -p tree/sub/deeper tree/empty && : > tree/zero && echo hello > tree/sub/hello.txt && "
    "head -c 300000 /dev/urandom > tree/sub/deeper/random.bin && "
    "head -c 131072 /dev/urandom > tree/exact-piece && seq 1 20000 > tree/numbers";

TEST_F(MountTest, ShellFileCommandsMatchTheServer) {
  const std::string server = drive_.ServerPath();
  InLocal(kMakeTree);

  // Listing, attributes and contents.
  InMount("mkdir -p a/b/c && echo hello > a/b/c/f.txt");
  std::string listing = InMount("ls -l a/b/c");
  EXPECT_NE(listing.find("f.txt"), std::string::npos) << listing;
  EXPECT_EQ(InMount("stat -c '%s %F' a/b/c/f.txt"), "6 regular file\n");
  EXPECT_EQ(InMount("stat -c '%F' a/b"), "directory\n");
  EXPECT_EQ(InMount("cat a/b/c/f.txt"), "hello\n");
  EXPECT_EQ(testsupport::ReadFileText(server + "/a/b/c/f.txt"), "hello\n");

  // A tree copied in and back out is unchanged on both sides.
  InMount("cp -r '" + local_ + "/tree' tree-in");
  ExpectSameTree(local_ + "/tree", server + "/tree-in");
  InMount("cp -r tree-in '" + local_ + "/tree-out'");
  ExpectSameTree(local_ + "/tree", local_ + "/tree-out");

  // Renames within a folder, across folders and onto an existing file.
  InMount("mv a/b/c/f.txt a/g.txt && mv a/g.txt a/h.txt && echo other > a/x && mv a/h.txt a/x");
  EXPECT_FALSE(testsupport::FileExists(server + "/a/b/c/f.txt"));
  EXPECT_FALSE(testsupport::FileExists(server + "/a/h.txt"));
  EXPECT_EQ(testsupport::ReadFileText(server + "/a/x"), "hello\n");
  InMount("mv a/b a/moved-dir && test -d a/moved-dir/c && ! test -e a/b");

  // Size and times.
  InMount("truncate -s 3 a/x && truncate -s 200000 tree-in/numbers");
  EXPECT_EQ(testsupport::ReadFileText(server + "/a/x"), "hel");
  EXPECT_EQ(InMount("stat -c %s tree-in/numbers"), "200000\n");
  InMount("touch -d '2020-01-02 03:04:05 UTC' a/x");
  EXPECT_EQ(InMount("stat -c %Y a/x"), "1577934245\n");
  EXPECT_EQ(Shell("stat -c %Y a/x", server).out, "1577934245\n");

  // Appends and in-place edits.
  InMount("printf 'line1\\n' > log && printf 'line2\\n' >> log && printf 'line3\\n' >> log && "
          "sed -i 's/line2/second/' log");
  EXPECT_EQ(testsupport::ReadFileText(server + "/log"), "line1\nsecond\nline3\n");

  // Removal of a whole tree, and errors a user would see.
  InMount("rm -r tree-in a/moved-dir");
  EXPECT_FALSE(testsupport::FileExists(server + "/tree-in"));
  EXPECT_NE(Shell("cat missing-file", drive_.MountPath()).exitCode, 0);
  EXPECT_NE(Shell("mkdir a", drive_.MountPath()).exitCode, 0) << "mkdir of an existing folder fails";
  EXPECT_NE(Shell("rmdir log", drive_.MountPath()).exitCode, 0);
}

TEST_F(MountTest, ArchivesAndGitWorkInsideTheMount) {
  const std::string server = drive_.ServerPath();
  // Three thousand small files in thirty folders.
  InLocal("mkdir src && for d in $(seq 1 30); do mkdir src/d$d; for f in $(seq 1 100); do "
          "echo \"$d $f\" > src/d$d/f$f.txt; done; done && tar cf src.tar -C src .");
  InMount("mkdir x && tar xf '" + local_ + "/src.tar' -C x");
  ExpectSameTree(local_ + "/src", server + "/x");
  InMount("tar cf '" + local_ + "/back.tar' -C x .");
  InLocal("mkdir back && tar xf back.tar -C back");
  ExpectSameTree(local_ + "/src", local_ + "/back");

  InMount("mkdir repo && cp -r x/d1 x/d2 repo/ && cd repo && git init -q && git add . && "
          "git -c user.name=Test -c user.email=test@example.invalid commit -qm first && "
          "echo change >> d1/f1.txt && git -c user.name=Test -c user.email=test@example.invalid commit -qam second && "
          "git fsck --strict");
  EXPECT_EQ(InMount("cd repo && git log --oneline | wc -l"), "2\n");
  CommandResult check = testsupport::RunCommand({"git", "-c", "safe.directory=*", "-C", server + "/repo", "fsck"});
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(testsupport::ReadFileText(server + "/repo/d1/f1.txt"), "1 1\nchange\n");
}

TEST_F(MountTest, RsyncAndFioLeaveIdenticalFiles) {
  const std::string server = drive_.ServerPath();
  InLocal(kMakeTree);
  InMount("rsync -a '" + local_ + "/tree/' r/");
  ExpectSameTree(local_ + "/tree", server + "/r");
  // A second run finds nothing to do: sizes and times came through.
  EXPECT_EQ(InMount("rsync -a --itemize-changes '" + local_ + "/tree/' r/"), "");

  const std::string fio = "fio --output-format=terse --directory=. --filename=fio.dat --size=256M --ioengine=psync "
                          "--verify=crc32c --do_verify=1 --verify_fatal=1 ";
  // Sequential writes read back and checked, then a quarter of the file
  // rewritten and read at random places, every block checked.
  InMount(fio + "--name=sequential --rw=write --bs=128k");
  InMount(fio + "--name=random --rw=randrw --bs=16k --rwmixread=50 --io_size=64M");
  EXPECT_EQ(InMount("md5sum < fio.dat"), Shell("md5sum < fio.dat", server).out);
}

TEST_F(MountTest, TimesPast2038AndRmdirOfAFolderThatIsNotEmpty) {
  const std::string server = drive_.ServerPath();
  // SFTP carries unsigned 32-bit times: 2040 stays 2040, both ways.
  const char kIn2040[] = "2208988800";  // 2040-01-01 00:00:00 UTC
  testsupport::WriteFileText(server + "/old-clock", "x");
  const timespec times[2] = {{2208988800, 0}, {2208988800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (server + "/old-clock").c_str(), times, 0), 0);
  EXPECT_EQ(InMount("stat -c %Y old-clock"), std::string(kIn2040) + "\n");
  EXPECT_EQ(InMount("ls -l --time-style=+%Y old-clock | awk '{print $6}'"), "2040\n");
  InMount("echo x > set-here && touch -d @4000000000 set-here");  // 2096
  EXPECT_EQ(Shell("stat -c %Y set-here", server).out, "4000000000\n");
  EXPECT_EQ(InMount("stat -c %Y set-here"), "4000000000\n");

  // A folder with anything in it (a hidden file too) is not empty.
  InMount("mkdir -p full hidden empty && echo x > full/x && echo x > hidden/.x");
  for (const char* folder : {"full", "hidden"}) {
    CommandResult result = Shell(std::string("rmdir ") + folder, drive_.MountPath());
    EXPECT_NE(result.exitCode, 0) << folder;
    EXPECT_NE(result.err.find("Directory not empty"), std::string::npos) << folder << ": " << result.err;
    EXPECT_TRUE(testsupport::FileExists(server + "/" + folder));
  }
  InMount("rmdir empty");
  EXPECT_FALSE(testsupport::FileExists(server + "/empty"));
}

TEST_F(MountTest, AppendsBesideAnotherWriterLoseNothing) {
  const std::string server = drive_.ServerPath();
  InMount(": > log");
  // Our appends through the mount and another writer's on the server's own
  // file system, at the same time, a bounded number each.
  const int kLines = 400;
  std::string lines = std::to_string(kLines);
  InMount("(/usr/bin/python3 -c 'import sys, time\nfor i in range(" + lines + "):\n    f = open(sys.argv[1], \"a\")\n"
          "    f.write(\"server %d\\n\" % i)\n    f.close()\n    time.sleep(0.003)' '" + server + "/log' & writer=$!; "
          "for i in $(seq 0 " + std::to_string(kLines - 1) + "); do echo \"mount $i\" >> log || exit 1; done; wait $writer)");
  std::string text = testsupport::ReadFileText(server + "/log");
  int mount = 0, other = 0, broken = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("mount ", 0) == 0) ++mount;
    else if (line.rfind("server ", 0) == 0) ++other;
    else ++broken;
  }
  EXPECT_EQ(mount, kLines);
  EXPECT_EQ(other, kLines);
  EXPECT_EQ(broken, 0) << text.substr(0, 2000);
}

// Writes 64 KiB pieces to a file in the mount until limit bytes or an
// error, killing a process (SIGKILL) once 1 MiB is written when one is
// named; prints the bytes reported written and the error text.
const char kWriteUntilError[] = R"(/usr/bin/python3 -c '
import os, signal, sys
path, victim, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
total, error = 0, "none"
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
try:
    while total < limit:
        total += os.write(fd, b"q" * 65536)
        if victim > 0 and total >= 1 << 20:
            os.kill(victim, signal.SIGKILL)
            victim = 0
    os.close(fd)
    fd = -1
except OSError as e:
    error = e.strerror
if fd >= 0:
    try:
        os.close(fd)
    except OSError:
        pass
print(total, error)
' )";

// Runs kWriteUntilError in the mount and returns the bytes it was told
// were written, with the error it met.
std::pair<long long, std::string> WriteUntilError(const std::string& mount, const std::string& name, pid_t victim,
                                                  long long limit) {
  CommandResult result = Shell(std::string(kWriteUntilError) + "'" + name + "' " + std::to_string(victim) + " " +
                                   std::to_string(limit),
                               mount);
  long long total = -1;
  char error[128] = "";
  if (sscanf(result.out.c_str(), "%lld %127[^\n]", &total, error) != 2) return {-1, result.out + result.err};
  return {total, error};
}

long long ServerFileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(MountTest, NothingIsReportedWrittenThatTheServerDidNotStore) {
  const std::string server = drive_.ServerPath();
  // A full disk: the served folder holds a file system of 1 MiB.
  InMount("mkdir small");
  ASSERT_EQ(testsupport::RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m,mode=0777", "tmpfs", server + "/small"})
                .exitCode,
            0);
  auto [full, fullError] = WriteUntilError(drive_.MountPath(), "small/big", 0, 4 << 20);
  long long stored = ServerFileSize(server + "/small/big");
  EXPECT_NE(fullError, "none") << full;
  EXPECT_GE(full, 0) << fullError;
  EXPECT_LE(full, stored) << fullError;
  CommandResult copy = Shell("head -c 3000000 /dev/zero > '" + local_ + "/three' && cp '" + local_ +
                                 "/three' small/copy",
                             drive_.MountPath());
  EXPECT_NE(copy.exitCode, 0) << "a copy onto a full disk fails";
  testsupport::RunCommand({"umount", "-l", server + "/small"});

  // The session killed in the middle of a copy.
  pid_t session = dynamic_cast<testsupport::SshdFixtureT&>(drive_.Server()).GetSessionProcess();
  ASSERT_GT(session, 0);
  auto [killed, killedError] = WriteUntilError(drive_.MountPath(), "killed", session, 64 << 20);
  EXPECT_NE(killedError, "none") << killed;
  EXPECT_GE(killed, 1 << 20) << killedError;
  EXPECT_LE(killed, ServerFileSize(server + "/killed")) << killedError;
}

// Writes 3 MiB to a file in one of three ways, then fsync and close, and
// prints the call that failed first ("none" when none did) with the bytes
// a successful write call had reported stored before it. A write through
// a shared mapping reaches the server only later, from the kernel's
// write-back; its failure can only show at fsync or close.
const char kWriteThenSync[] = R"(
import mmap, os, sys
path, how = sys.argv[1], sys.argv[2]
size, told, failed = 3 << 20, 0, "none"
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
try:
    if how == "pieces":
        while told < size:
            told += os.write(fd, b"p" * 65536)
    elif how == "whole":
        while told < size:  # a short count is no failure: the rest is asked again
            told += os.write(fd, b"w" * (size - told))
    else:
        os.ftruncate(fd, size)
        with mmap.mmap(fd, size) as view:
            for at in range(0, size, 4096):
                view[at:at + 4096] = b"m" * 4096
except OSError:
    failed = "write"
if failed == "none":
    try:
        os.fsync(fd)
    except OSError:
        failed = "fsync"
try:
    os.close(fd)
except OSError:
    if failed == "none":
        failed = "close"
print(failed, told)
)";

// A disk that fills up: whichever way the bytes were written, the writer
// hears of the failure at the latest from fsync or close, and no write call
// reported more bytes stored than the server holds.
TEST_F(MountTest, AWriteThatFailsIsReportedByFsyncOrCloseAtTheLatest) {
  const std::string server = drive_.ServerPath();
  InMount("mkdir small");
  ASSERT_EQ(testsupport::RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m,mode=0777", "tmpfs", server + "/small"})
                .exitCode,
            0);
  std::string script = local_ + "/write-then-sync.py";
  testsupport::WriteFileText(script, kWriteThenSync);
  for (const char* how : {"pieces", "whole", "mapped"}) {
    SCOPED_TRACE(how);
    std::string name = std::string("small/") + how;
    CommandResult result = Shell("python3 '" + script + "' '" + name + "' " + how, drive_.MountPath());
    char failed[16] = "";
    long long told = -1;
    ASSERT_EQ(sscanf(result.out.c_str(), "%15s %lld", failed, &told), 2) << result.out << result.err;
    EXPECT_STRNE(failed, "none") << "3 MiB cannot fit in 1 MiB; told " << told << ", stored "
                                 << ServerFileSize(server + "/" + name);
    EXPECT_LE(told, ServerFileSize(server + "/" + name)) << failed;
    // The next writer finds the room the failed file leaves when removed.
    InMount("rm -f '" + name + "'");
  }
  testsupport::RunCommand({"umount", "-l", server + "/small"});
}

// A Paramiko server that lists an entry of 2^64 - 1 bytes, answers reads
// of another with DATA of no bytes and reads of a third with a third of the
// bytes asked for: the mount stays usable, the entry shows at the largest
// size there is, a copy of the second fails and the third reads whole.
TEST(HostileMountTest, AbsurdSizeAndEmptyDataLeaveTheMountUsable) {
  const char kPassword[] = "Hostile-Mount-Pw-0815";
  std::string root = testsupport::MakeTempDirectory("hostile-root");
  testsupport::WriteFileText(root + "/plain.txt", "plain\n");
  testsupport::ParamikoServerT server(
      {"--sftp-root", root, "--scenario", "absurd-size", "--scenario", "zero-data", "--scenario", "short-reads",
       "--connections", "4",
       "--time-limit", "300"},
      {std::string("PARAMIKO_SERVER_PASSWORD=") + kPassword});
  ASSERT_TRUE(server.Start()) << server.GetLogText();
  MountedDriveT drive;
  drive.SetTarget({"quillmere-test", server.GetPort(), kPassword, ""});
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error << server.GetLogText();
  std::string local = testsupport::MakeTempDirectory("hostile-local");
  std::string shortReads(3 * 1048576 + 4321, '\0');
  for (size_t i = 0; i < shortReads.size(); ++i) shortReads[i] = "short-reads"[i % 11];
  testsupport::WriteFileText(local + "/short-reads", shortReads);

  const struct {
    const char* script;
    bool succeeds;
    const char* output;
  } cases[] = {
      {"stat -c %F .", true, "directory\n"},
      {"ls", true, "absurd-size\nplain.txt\nshort-reads\nzero-data\n"},
      {"stat -c %s absurd-size", true, "9223372036854775807\n"},
      {"ls -l absurd-size | awk '{print $5}'", true, "9223372036854775807\n"},
      {"cat plain.txt", true, "plain\n"},
      {"cp zero-data '__LOCAL__/copy'", false, ""},
      {"cmp short-reads '__LOCAL__/short-reads' && echo same", true, "same\n"},
  };
  for (const auto& c : cases) {
    std::string script = c.script;
    size_t at = script.find("__LOCAL__");
    if (at != std::string::npos) script.replace(at, 9, local);
    SCOPED_TRACE(script);
    CommandResult result = Shell(script, drive.MountPath());
    EXPECT_EQ(result.exitCode == 0, c.succeeds) << result.out << result.err << "\ntool:\n" << drive.ToolLog();
    if (c.succeeds) {
      EXPECT_EQ(result.out, c.output) << server.GetLogText().substr(0, 6000);
    }
  }
  EXPECT_TRUE(drive.Stop(&error)) << error;
}

// The manager killed (SIGKILL) in the middle of a write: the write fails,
// and what was reported written is on the server.
TEST(KilledManagerTest, AWriteInFlightFailsAndNothingUnstoredIsReported) {
  MountedDriveT drive;
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  ASSERT_GT(drive.ToolProcess(), 0);
  auto [written, writeError] = WriteUntilError(drive.MountPath(), "killed", drive.ToolProcess(), 64 << 20);
  EXPECT_NE(writeError, "none") << written;
  EXPECT_GE(written, 1 << 20) << writeError;
  EXPECT_LE(written, ServerFileSize(drive.ServerPath() + "/killed")) << writeError;
}

TEST_F(MountTest, ManyProcessesAtOnce) {
  const std::string server = drive_.ServerPath();
  InLocal("for i in $(seq 1 8); do head -c 3000000 /dev/urandom > in$i; done");
  InMount("head -c 5000000 /dev/urandom > shared && cp shared '" + local_ + "/shared'");
  // Eight writers and eight readers of one drive, all at once.
  InMount("for i in $(seq 1 8); do cp '" + local_ + "/in'$i out$i & cp shared '" + local_ +
          "/read'$i & done; wait");
  for (int i = 1; i <= 8; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(testsupport::RunCommand({"cmp", local_ + "/in" + n, server + "/out" + n}).exitCode, 0) << n;
    EXPECT_EQ(testsupport::RunCommand({"cmp", local_ + "/shared", local_ + "/read" + n}).exitCode, 0) << n;
  }
}

TEST_F(MountTest, ServerGoingAwayFailsRequestsAndTheDriveReconnects) {
  InMount("echo before > f");
  drive_.Server().Stop();
  // With the server gone a request fails instead of hanging, and the letter
  // stays mounted.
  EXPECT_NE(Shell("cat f && ls", drive_.MountPath()).exitCode, 0);
  EXPECT_NE(Shell("echo x > g", drive_.MountPath()).exitCode, 0);
  EXPECT_TRUE(drive_.IsMounted());

  ASSERT_TRUE(drive_.Server().StartOnSamePort()) << drive_.Server().GetError();
  // The next requests reconnect (attempts are at least two seconds apart).
  std::string content;
  for (int attempt = 0; attempt < 40 && content != "before\n"; ++attempt) {
    CommandResult result = Shell("cat f", drive_.MountPath());
    content = result.exitCode == 0 ? result.out : "";
    if (content != "before\n") usleep(250 * 1000);
  }
  EXPECT_EQ(content, "before\n") << drive_.ToolLog();
  InMount("echo after > g");
  EXPECT_EQ(testsupport::ReadFileText(drive_.ServerPath() + "/g"), "after\n");
  EXPECT_TRUE(drive_.IsMounted());
}

// The kernel keeps names and attributes for a while; every change made
// through the mount shows at once to the next process that looks, by its
// own name or through another path to it, even when that name was looked
// at (and so cached) just before the change.
TEST_F(MountTest, OwnChangesShowAtOnceToOtherProcesses) {
  const std::string server = drive_.ServerPath();
  InMount("mkdir sub && echo 12345678 > other");
  const struct {
    const char* change;
    const char* look;  // run in a new process right after the change
    const char* seen;
  } steps[] = {
      {"echo hello > f", "stat -c %s f", "6\n"},
      {"head -c 1000 /dev/zero >> f", "stat -c %s sub/../f", "1006\n"},
      {"truncate -s 3 f", "stat -c %s f", "3\n"},
      {"touch -d @1000000000 f", "stat -c %Y sub/../f", "1000000000\n"},
      {"mv f g", "test -e f || stat -c %s g", "3\n"},
      {"mv g other", "stat -c %s other; test -e g || echo gone", "3\ngone\n"},
      {"python3 -c \"import os; fd = os.open('other', os.O_WRONLY); os.pwrite(fd, b'x' * 50, 100); os.close(fd)\"",
       "stat -c %s other", "150\n"},
      {"rm other", "test -e other || echo gone", "gone\n"},
      {"mkdir d && echo abc > d/n", "stat -c '%F %s' d/n", "regular file 4\n"},
      {"mv d e", "stat -c '%F %s' e/n; test -e d || echo gone", "regular file 4\ngone\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // The names the step looks at are in the kernel's cache before it.
    Shell(std::string("stat f g other d e sub/../f > /dev/null 2>&1; ") + step.look + " > /dev/null 2>&1",
          drive_.MountPath());
    InMount(step.change);
    EXPECT_EQ(InMount(step.look), step.seen);
  }
  EXPECT_EQ(testsupport::ReadFileText(server + "/e/n"), "abc\n");
}

// Files whose names go while they are open: one removed, one replaced by a
// rename, and a temporary file (unlinked as soon as it is made). Reads,
// truncation, stat and writes on their descriptors keep working, and the
// daemon serves the mount afterwards.
TEST_F(MountTest, OpenFilesOutliveTheirNames) {
  const char kScript[] = R"(import os, tempfile
def check(f, data):
    got = os.pread(f.fileno(), 100, 0)
    assert got == data, got
    os.ftruncate(f.fileno(), 2)
    assert os.fstat(f.fileno()).st_size == 2, os.fstat(f.fileno())
    assert os.pread(f.fileno(), 100, 0) == data[:2]
    f.seek(0, 2)
    f.write(b'!')
    f.flush()
    assert os.fstat(f.fileno()).st_size == 3
    assert os.pread(f.fileno(), 100, 0) == data[:2] + b'!'
removed = open('removed', 'w+b')
removed.write(b'removed data')
removed.flush()
os.unlink('removed')
check(removed, b'removed data')
replaced = open('replaced', 'w+b')
replaced.write(b'replaced data')
replaced.flush()
with open('newer', 'w') as n:
    n.write('newer')
os.rename('newer', 'replaced')
check(replaced, b'replaced data')
with tempfile.TemporaryFile(dir='.') as t:
    t.write(b'x' * 300000)
    t.seek(0)
    assert t.read() == b'x' * 300000
    assert os.fstat(t.fileno()).st_size == 300000
    os.ftruncate(t.fileno(), 10)
    assert os.fstat(t.fileno()).st_size == 10
removed.close()
replaced.close()
print('ok')
)";
  ExpectPythonOk("outlive", kScript);
  EXPECT_FALSE(testsupport::FileExists(drive_.ServerPath() + "/removed"));
  EXPECT_EQ(testsupport::ReadFileText(drive_.ServerPath() + "/replaced"), "newer");
  // The daemon is still there: the mount serves new work.
  EXPECT_TRUE(drive_.IsMounted());
  EXPECT_EQ(InMount("echo alive > after && cat after && ls"), "alive\nafter\nreplaced\n");
}

// An open file, and the folder it is in, renamed while open: reads,
// writes, fstat and ftruncate on the descriptor reach the file under its
// new name, and a new file under the old name is another file.
TEST_F(MountTest, OpenFilesFollowTheirRenames) {
  const char kScript[] = R"(import os
os.makedirs('old-dir')
f = open('old-dir/a', 'w+b')
f.write(b'first')
f.flush()
os.rename('old-dir/a', 'old-dir/b')
os.rename('old-dir', 'new-dir')
with open('old-name-free', 'w') as g:
    g.write('x')
os.makedirs('old-dir')
with open('old-dir/a', 'w') as g:
    g.write('another')
os.pwrite(f.fileno(), b' second', 5)
assert os.pread(f.fileno(), 100, 0) == b'first second'
assert os.fstat(f.fileno()).st_size == 12, os.fstat(f.fileno())
os.ftruncate(f.fileno(), 5)
assert os.fstat(f.fileno()).st_size == 5
assert os.stat('new-dir/b').st_size == 5
f.close()
assert open('new-dir/b', 'rb').read() == b'first'
assert open('old-dir/a').read() == 'another'
print('ok')
)";
  ExpectPythonOk("follow", kScript);
  EXPECT_EQ(testsupport::ReadFileText(drive_.ServerPath() + "/new-dir/b"), "first");
  EXPECT_EQ(testsupport::ReadFileText(drive_.ServerPath() + "/old-dir/a"), "another");
}

// Names of 133 to 255 bytes (ASCII and UTF-8) are made, listed, opened,
// renamed and removed whole, and names that differ only at their end are
// never confused; long UTF-8 paths work up to 260 UTF-16 units. Longer
// names and paths are ENAMETOOLONG, and a name the drive cannot carry (a
// backslash) is left out of the listing.
TEST_F(MountTest, LongNamesAreCarriedWhole) {
  testsupport::WriteFileText(drive_.ServerPath() + "/back\\slash", "hidden");
  const char kScript[] = R"(import errno, os, sys
server = sys.argv[1]
names = ['L' * 133, 'L' * 134, 'L' * 200, 'L' * 255, '\u00e9' * 127, '\u6f22' * 85, '\u00e9' * 120,
         '\u6f22' * 80, '\U0001f600' * 63]
for n in names:
    assert len(n.encode()) <= 255
    with open(n, 'w') as f:
        f.write(n)
listed = set(os.listdir('.'))
assert listed == set(names), sorted(len(n) for n in listed ^ set(names))
assert set(os.listdir(server)) == listed | {'back\\slash'}
for n in names:
    with open(n) as f:
        assert f.read() == n, len(n)
# Renamed to names of the same length, then the shorter twin of a long
# name stays when the long one goes.
renamed = [n[:-1] + 'R' for n in names]
for n, r in zip(names, renamed):
    os.rename(n, r)
assert set(os.listdir('.')) == set(renamed)
os.remove('L' * 199 + 'R')
with open('L' * 132 + 'R') as f:
    assert f.read() == 'L' * 133
assert set(os.listdir(server)) == set(renamed) - {'L' * 199 + 'R'} | {'back\\slash'}
for r in renamed:
    if r != 'L' * 199 + 'R':
        os.remove(r)
assert os.listdir('.') == []
# A long UTF-8 path: 202 UTF-16 units, 482 bytes.
folder = '\u00e9' * 120
deep = folder + '/' + '\u6f22' * 80
os.mkdir(folder)
with open(deep, 'w') as f:
    f.write('deep')
with open(deep) as f:
    assert f.read() == 'deep'
assert os.listdir(folder) == ['\u6f22' * 80]
assert os.path.exists(os.path.join(server, deep))
for bad in ['a' * 256, '\u00e9' * 128, '\u6f22' * 86, folder + '/' + 'f' * 140]:
    for attempt in (lambda: open(bad, 'w'), lambda: os.stat(bad), lambda: os.mkdir(bad)):
        try:
            attempt()
            raise AssertionError('no error for a name of %d bytes' % len(bad.encode()))
        except OSError as e:
            assert e.errno == errno.ENAMETOOLONG, (len(bad.encode()), e)
os.remove(deep)
os.rmdir(folder)
print('ok')
)";
  ExpectPythonOk("names", kScript, drive_.ServerPath());
}

// A server that lists names a drive cannot carry (over 255 bytes, cut by
// the reader, with a NUL, a backslash or a slash, not UTF-8): exactly the
// names it can carry reach the mount's listing, each whole.
TEST(MountListingTest, NamesThatCannotBeCarriedAreLeftOut) {
  testsupport::_SshdOptions options;
  options.sftp = testsupport::SshdSubsystem::None;
  options.extraConfig = {std::string("Subsystem sftp /usr/bin/python3 ") + SCRIPTED_SFTP_SERVER};
  MountedDriveT drive(options);
  std::string error;
  ASSERT_TRUE(drive.Start(&error)) << error;
  ASSERT_EQ(mkdir((drive.ServerPath() + "/odd-names").c_str(), 0755), 0);
  std::string script = testsupport::MakeTempDirectory("script") + "/list.py";
  testsupport::WriteFileText(script, R"(import os
names = os.listdir('odd-names')
expected = ['L' * 133, 'L' * 200, '\u00e9' * 127, 'ok']
print('ok' if sorted(names) == sorted(expected) else [(len(n), n[:8]) for n in names])
)");
  CommandResult result = Shell("python3 '" + script + "'", drive.MountPath());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ok\n") << drive.ToolLog();
  EXPECT_TRUE(drive.Stop(&error)) << error;
}

// A connect that fails after the login names its stage and what the server
// gave as the reason, as the other tools do: here a proxy that may not
// forward.
TEST(MountToolTest, AFailedConnectPrintsItsStageAndTheServersReason) {
  testsupport::SshdFixtureT inner;
  ASSERT_TRUE(inner.Start()) << inner.GetError();
  testsupport::_SshdOptions outerOptions;
  outerOptions.allowTcpForwarding = false;
  testsupport::SshdFixtureT outer(outerOptions);
  ASSERT_TRUE(outer.Start()) << outer.GetError();
  setenv("QM_MOUNT_PASSWORD", testsupport::kSshdTestPassword, 1);
  auto target = [](const testsupport::SshdFixtureT& server, const char* host) {
    return std::string(server.GetUser()) + "@" + host + ":" + std::to_string(server.GetPort());
  };
  CommandResult result =
      testsupport::RunCommand({QUILLMERE_MOUNT_TOOL, "--password-env", "QM_MOUNT_PASSWORD", "--host-key", "any",
                               "--proxy", target(outer, "127.0.0.1"), target(inner, "localhost"), "Q"});
  mounttest::StopDriverService();
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("error 10006: Proxy Refused the Connection\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("reason: the server refused the channel: open failed (administratively prohibited"),
            std::string::npos)
      << result.err;
}

// While it connects (here to a server that never answers) nothing is
// mounted yet: a stop signal ends the tool at once instead of waiting for
// the connect, also when it was started with the signals blocked.
TEST(MountToolTest, AStopSignalWhileConnectingEndsTheToolAtOnce) {
  testsupport::SilentListenerT silent;
  testsupport::TerminalProgramT tool;
  ASSERT_TRUE(tool.Start(QUILLMERE_MOUNT_TOOL,
                         {"--host-key", "any", "--timeout", "600",
                          std::string(testsupport::kSshdTestUser) + "@127.0.0.1:" + std::to_string(silent.GetPort()),
                          "Q"},
                         true));
  EXPECT_TRUE(tool.WaitFor("stage 4: Exchanging SSH versions...", 90000)) << tool.Shown();
  tool.Signal(SIGTERM);
  int status = 0;
  EXPECT_TRUE(tool.WaitForEnd(5000, &status)) << "still running after SIGTERM\n" << tool.Shown();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  mounttest::StopDriverService();
}

// The letter's folder cannot hold a mount (a file stands in its place): the
// connection fails with the mount-failed message, instead of the tool
// serving a folder that is not mounted.
TEST(MountFailureTest, AMountThatDidNotHappenFailsTheConnection) {
  std::string root = testsupport::MakeTempDirectory("mount-root");
  testsupport::WriteFileText(root + "/Q", "in the way");
  const char* saved = getenv("QUILLMERE_MOUNT_ROOT");
  std::string previous = saved ? saved : "";
  setenv("QUILLMERE_MOUNT_ROOT", root.c_str(), 1);
  {
    MountedDriveT drive;
    std::string error;
    EXPECT_FALSE(drive.Start(&error));
    bool ended = false;
    int code = drive.AwaitToolExit(60, &ended);
    EXPECT_TRUE(ended) << "the tool goes on as if mounted\n" << drive.ToolLog();
    EXPECT_EQ(code, 1);
    EXPECT_NE(drive.ToolLog().find("error 1002: Unable to Mount Drive"), std::string::npos) << drive.ToolLog();
    EXPECT_NE(drive.ToolLog().find(root + "/Q"), std::string::npos) << drive.ToolLog();
    EXPECT_EQ(testsupport::ReadFileText(root + "/Q"), "in the way");
  }
  if (saved) setenv("QUILLMERE_MOUNT_ROOT", previous.c_str(), 1);
  else unsetenv("QUILLMERE_MOUNT_ROOT");
}

// SIGKILL of the driver daemon: the tool notices and says so, and the next
// mount of the letter detaches the mount the dead daemon left and serves.
TEST(MountFailureTest, AKilledDaemonIsNoticedAndItsStaleMountCleanedUp) {
  MountedDriveT first;
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  pid_t daemon = MountedDriveT::DaemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  bool ended = false;
  int code = first.AwaitToolExit(30, &ended);
  EXPECT_TRUE(ended) << "the tool did not notice that the driver is gone\n" << first.ToolLog();
  EXPECT_EQ(code, 1);
  EXPECT_NE(first.ToolLog().find("the driver (quillmere-fsd) stopped"), std::string::npos) << first.ToolLog();
  // What the dead daemon left: a mount that answers ENOTCONN.
  EXPECT_TRUE(first.IsMounted());
  EXPECT_NE(Shell("ls", first.MountPath()).exitCode, 0);

  MountedDriveT second;
  ASSERT_TRUE(second.Start(&error)) << error;
  EXPECT_EQ(second.MountPath(), first.MountPath());
  EXPECT_EQ(Shell("echo again > f && cat f", second.MountPath()).out, "again\n") << second.ToolLog();
  EXPECT_EQ(testsupport::ReadFileText(second.ServerPath() + "/f"), "again\n");
  EXPECT_TRUE(second.Stop(&error)) << error;
  EXPECT_FALSE(second.IsMounted());
}

// quillmere-mount checks the server's key against the user's known host
// keys: with nobody to ask, an unknown key is refused, a stored one mounts
// without a question, and a key that changed is refused again.
TEST(MountHostKeyTest, TheUsersKnownHostKeysDecide) {
  testsupport::_SshdOptions options;
  options.hostKeyTypes = {"ed25519"};
  MountedDriveT drive(options);
  drive.SetHostKeyOption("");
  std::string error;
  EXPECT_FALSE(drive.Start(&error));
  EXPECT_NE(drive.ToolLog().find("20002"), std::string::npos) << drive.ToolLog();
  drive.Stop(&error);

  // Stored as the manager stores it: the server's name with its port, and
  // the key blob of its public key file.
  auto* sshd = dynamic_cast<testsupport::SshdFixtureT*>(&drive.Server());
  ASSERT_NE(sshd, nullptr);
  testsupport::SshdFixtureT& server = *sshd;
  std::istringstream line(testsupport::ReadFileText(server.GetHostKeyPath("ed25519") + ".pub"));
  std::string type, base64;
  line >> type >> base64;
  const std::string blob = testsupport::RunCommand({"base64", "-d"}, base64).out;
  const std::string name = "[127.0.0.1]:" + std::to_string(server.GetPort());
  HKEY entry = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere\\Hostkeys\\Host 000", KEY_ALL_ACCESS, &entry,
                           nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(entry, "Hostname", REG_SZ, name.c_str(), static_cast<DWORD>(name.size() + 1));
  RegSetValueExA(entry, "Hostkey", REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
  RegCloseKey(entry);
  ASSERT_TRUE(drive.Start(&error)) << error;
  EXPECT_TRUE(drive.Stop(&error)) << error;

  const std::string other = testsupport::MakeTempDirectory("hostkey") + "/ssh_host_ed25519_key";
  ASSERT_EQ(testsupport::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other}).exitCode, 0);
  server.Stop();
  ASSERT_TRUE(server.ReplaceHostKey("ed25519", other)) << server.GetError();
  ASSERT_TRUE(server.StartOnSamePort()) << server.GetError();
  EXPECT_FALSE(drive.Start(&error));
  EXPECT_NE(drive.ToolLog().rfind("20002"), std::string::npos) << drive.ToolLog();
  EXPECT_FALSE(drive.IsMounted());
  drive.Stop(&error);
}

}  // namespace
