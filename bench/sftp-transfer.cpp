// sftp-transfer: quillmere-sftp against OpenSSH's sftp client, side by side.
//
// Starts one sshd on loopback that offers a single cipher and MAC, then runs
// "quillmere-sftp get" and "put" of one large file and OpenSSH's sftp doing
// the same in batch mode, alternating, and prints each run, the median wall
// time and client CPU time (user + system of the client and its children)
// of each, and the ratios ours / OpenSSH's. Both clients log in with the
// same key. "--mac none" leaves the MAC to the cipher (the AEAD ciphers
// aes128-gcm@openssh.com and chacha20-poly1305@openssh.com). With --jump
// both go through a second sshd as jump host: ours with --proxy, OpenSSH's
// through "ssh -W" as its ProxyCommand. It never fails a test: it is run by
// hand (bench/README.md).
//
//   sftp-transfer [--size MIB] [--runs N] [--cipher NAME] [--mac NAME] [--tool PATH] [--jump]
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/SshdFixture.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace testsupport {
void SetScratchDirectory(const std::string& path);
}

namespace {

struct _Options {
  long sizeMiB = 256;
  int runs = 5;
  std::string cipher = "aes128-cbc";
  std::string mac = "hmac-sha1";
  std::string tool = QUILLMERE_SFTP_TOOL;
  bool jump = false;
};

const char kUsage[] =
    "usage: sftp-transfer [--size MIB] [--runs N] [--cipher NAME] [--mac NAME] [--tool PATH] [--jump]\n";

struct _Sample {
  double wall;
  double cpu;
};

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ChildrenCpu() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs a program (no shell), its output to /dev/null unless it fails; the
// wall time and the CPU time of it and every child it waited for.
bool Measure(const std::vector<std::string>& argv, _Sample* sample) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string log = testsupport::ScratchDirectory() + "/client.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  double cpuBefore = ChildrenCpu();
  double start = Now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s: %s\n", args[0], strerror(rc));
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  sample->wall = Now() - start;
  sample->cpu = ChildrenCpu() - cpuBefore;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed:\n%s\n", args[0], testsupport::ReadFileText(log).c_str());
    return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool WriteRandomFile(const std::string& path, long mib) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  for (long i = 0; i < mib && random && out; ++i) {
    random.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  return static_cast<bool>(out);
}

bool SameFile(const std::string& a, const std::string& b) {
  testsupport::CommandResult result = testsupport::RunCommand({"cmp", "-s", a, b});
  return result.exitCode == 0;
}

}  // namespace

int main(int argc, char** argv) {
  _Options options;
  bool usable = true;
  for (int i = 1; i < argc && usable; ++i) {
    std::string arg = argv[i];
    bool valued = i + 1 < argc;
    if (arg == "--jump") options.jump = true;
    else if (arg == "--size" && valued) options.sizeMiB = atol(argv[++i]);
    else if (arg == "--runs" && valued) options.runs = atoi(argv[++i]);
    else if (arg == "--cipher" && valued) options.cipher = argv[++i];
    else if (arg == "--mac" && valued) options.mac = argv[++i] == std::string("none") ? "" : argv[i];
    else if (arg == "--tool" && valued) options.tool = argv[++i];
    else usable = false;
  }
  if (!usable || options.sizeMiB <= 0 || options.runs <= 0) {
    fprintf(stderr, "%s", kUsage);
    return 2;
  }

  char pattern[] = "/tmp/quillmere-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string root = pattern;
  testsupport::SetScratchDirectory(root);
  for (const char* leaf : {"home", "machine", "runtime"}) mkdir((root + "/" + leaf).c_str(), 0700);
  setenv("QUILLMERE_HOME", (root + "/home").c_str(), 1);
  setenv("QUILLMERE_MACHINE_HOME", (root + "/machine").c_str(), 1);
  setenv("QUILLMERE_RUNTIME", (root + "/runtime").c_str(), 1);

  // One key for both clients (PEM, which both read).
  std::string key = root + "/id_rsa";
  if (testsupport::RunCommand({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", key})
          .exitCode != 0)
    return 1;

  testsupport::_SshdOptions sshd;
  sshd.legacyAlgorithms = true;
  sshd.hostKeyTypes = {"rsa"};
  sshd.ciphers = options.cipher;
  sshd.macs = options.mac;
  sshd.logLevel = "INFO";
  sshd.authorizedKeys = testsupport::ReadFileText(key + ".pub");
  testsupport::SshdFixtureT server(sshd);
  if (!server.Start()) {
    fprintf(stderr, "sshd: %s\n%s\n", server.GetError().c_str(), server.GetLogText().c_str());
    return 1;
  }
  const std::string remote = server.GetRemoteDirectory();
  const std::string port = std::to_string(server.GetPort());
  const std::string user = server.GetUser();

  // The jump host: the same methods and key, forwarding allowed.
  sshd.allowTcpForwarding = true;
  testsupport::SshdFixtureT jumpHost(sshd);
  if (options.jump && !jumpHost.Start()) {
    fprintf(stderr, "sshd (jump host): %s\n%s\n", jumpHost.GetError().c_str(), jumpHost.GetLogText().c_str());
    return 1;
  }
  const std::string jump = user + "@127.0.0.1:" + std::to_string(jumpHost.GetPort());
  std::vector<std::string> common{"-c", options.cipher, "-o", "Compression=no", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes"};
  if (!options.mac.empty()) common.insert(common.end(), {"-o", "MACs=" + options.mac});
  std::string proxyCommand = "ProxyCommand=ssh -q -i " + key + " -p " + std::to_string(jumpHost.GetPort());
  for (const std::string& option : common) proxyCommand += " " + option;
  proxyCommand += " -W %h:%p " + user + "@127.0.0.1";

  std::string source = root + "/source.bin";
  if (!WriteRandomFile(source, options.sizeMiB) ||
      testsupport::RunCommand({"cp", source, remote + "/source.bin"}).exitCode != 0)
    return 1;
  passwd* account = getpwnam(user.c_str());
  if (!account || chown((remote + "/source.bin").c_str(), account->pw_uid, account->pw_gid) != 0) return 1;

  auto ours = [&](const std::string& command, const std::string& a, const std::string& b) {
    std::vector<std::string> args{options.tool, "-i", key, "--host-key", "any", "--dir", remote};
    if (options.jump) args.insert(args.end(), {"--proxy", jump});
    args.insert(args.end(), {user + "@127.0.0.1:" + port, command, a, b});
    return args;
  };
  auto theirs = [&](const std::string& line) {
    std::string batch = root + "/batch";
    testsupport::WriteFileText(batch, line + "\n");
    std::vector<std::string> args{"sftp", "-q", "-b", batch, "-i", key, "-P", port};
    args.insert(args.end(), common.begin(), common.end());
    if (options.jump) args.insert(args.end(), {"-o", proxyCommand});
    args.push_back(user + "@127.0.0.1");
    return args;
  };
  const std::string local = root + "/received.bin";
  const std::string upload = remote + "/uploaded.bin";

  printf("%ld MiB over %s%s%s%s, %d runs each, alternating\n", options.sizeMiB, options.cipher.c_str(),
         options.mac.empty() ? "" : " + ", options.mac.c_str(), options.jump ? " through a jump host" : "", options.runs);
  std::vector<double> wall[4], cpu[4];  // ours get, theirs get, ours put, theirs put
  const char* names[4] = {"quillmere get", "openssh get", "quillmere put", "openssh put"};
  for (int run = 0; run < options.runs; ++run) {
    for (int which = 0; which < 4; ++which) {
      std::vector<std::string> command;
      switch (which) {
        case 0: command = ours("get", "source.bin", local); break;
        case 1: command = theirs("get " + remote + "/source.bin " + local); break;
        case 2: command = ours("put", source, "uploaded.bin"); break;
        case 3: command = theirs("put " + source + " " + upload); break;
      }
      unlink(which < 2 ? local.c_str() : upload.c_str());
      _Sample sample;
      if (!Measure(command, &sample)) return 1;
      if (!SameFile(source, which < 2 ? local : upload)) {
        fprintf(stderr, "%s: the copy differs from the source\n", names[which]);
        return 1;
      }
      wall[which].push_back(sample.wall);
      cpu[which].push_back(sample.cpu);
      printf("run %d %-14s wall %7.3f s  cpu %7.3f s  %7.1f MiB/s\n", run + 1, names[which], sample.wall, sample.cpu,
             static_cast<double>(options.sizeMiB) / sample.wall);
      fflush(stdout);
    }
  }
  printf("\nmedians            wall       cpu\n");
  for (int which = 0; which < 4; ++which)
    printf("%-14s  %7.3f s  %7.3f s\n", names[which], Median(wall[which]), Median(cpu[which]));
  for (int direction = 0; direction < 2; ++direction) {
    int ourIndex = direction * 2, theirIndex = direction * 2 + 1;
    printf("%s ratio (quillmere / openssh): wall %.3f  cpu %.3f\n", direction == 0 ? "get" : "put",
           Median(wall[ourIndex]) / Median(wall[theirIndex]), Median(cpu[ourIndex]) / Median(cpu[theirIndex]));
  }
  jumpHost.Stop();
  server.Stop();
  testsupport::RunCommand({"rm", "-rf", root});
  return 0;
}
