// quillmere-fsd: the daemon in the place of the Quillmere file-system
// driver. It runs in the foreground, owns the device "\\.\Quillmere" and
// serves the letters its client mounts as FUSE file systems.
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Driver.h"

namespace {

const char kDeviceName[] = "\\\\.\\Quillmere";

void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: quillmere-fsd [options]\n"
          "Serves the device \\\\.\\Quillmere and mounts the letters its client asks for\n"
          "below $QUILLMERE_MOUNT_ROOT. Runs in the foreground; SIGTERM or SIGINT\n"
          "unmounts every letter and ends it.\n"
          "\n"
          "Options:\n"
          "  --umask=OCTAL     permission bits taken away from files (0666) and\n"
          "                    directories (0777); default 022\n"
          "  --writeback       let the kernel cache writes (write-back cache)\n"
          "  --timeout=SECONDS how long a request waits for its reply; default 60\n"
          "  --help            show this text\n");
}

bool ParseOptions(int argc, char** argv, _DriverOptions* options, bool* help) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    char* end = nullptr;
    if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "--writeback") {
      options->writebackCache = true;
    } else if (arg.rfind("--umask=", 0) == 0) {
      unsigned long value = strtoul(arg.c_str() + 8, &end, 8);
      if (*end || end == arg.c_str() + 8 || value > 0777) return false;
      options->umask = static_cast<unsigned>(value);
    } else if (arg.rfind("--timeout=", 0) == 0) {
      long value = strtol(arg.c_str() + 10, &end, 10);
      if (*end || end == arg.c_str() + 10 || value < 1 || value > 3600) return false;
      options->requestTimeoutSeconds = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return true;
}

// Tells the service that started us that the device listens.
void SignalReady() {
  const char* text = getenv("QUILLMERE_SERVICE_READY_FD");
  if (!text || !*text) return;
  char* end = nullptr;
  long fd = strtol(text, &end, 10);
  if (*end || fd < 0) return;
  char byte = 1;
  ssize_t ignored = write(static_cast<int>(fd), &byte, 1);
  (void)ignored;
  close(static_cast<int>(fd));
}

struct _PeerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

int main(int argc, char** argv) {
  _DriverOptions options;
  bool help = false;
  if (!ParseOptions(argc, argv, &options, &help)) {
    PrintUsage(stderr);
    return 2;
  }
  if (help) {
    PrintUsage(stdout);
    return 0;
  }

  // One allocator arena for every thread, set before any thread starts.
  // With an arena per FUSE worker, the 128 KiB to 1 MiB buffers of reads
  // and writes were freed into whichever arena the worker had, kept there,
  // and the resident size climbed with every burst of large transfers. One
  // arena reuses what any thread freed, and DriverT::NoteTransfer trims it
  // now and then.
  mallopt(M_ARENA_MAX, 1);

  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so only the signal descriptor sees them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) {
    perror("quillmere-fsd: signalfd");
    return 1;
  }

  int listener = OpenDeviceListener(kDeviceName);
  if (listener < 0) {
    fprintf(stderr, "quillmere-fsd: cannot listen on %s: %s\n", kDeviceName, strerror(errno));
    close(signals);
    return 1;
  }
  SignalReady();

  auto driver = std::make_unique<DriverT>(options);
  std::vector<_PeerThread> threads;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    _DevicePeer* peer = AcceptDevicePeer(listener);
    // Threads of handles that have closed are joined as new ones arrive.
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    if (!peer) continue;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    DriverT* served = driver.get();
    threads.push_back({std::thread([served, peer, finished] {
                         served->ServePeer(peer);
                         finished->store(true);
                       }),
                       finished});
  }

  driver->Shutdown();
  for (auto& t : threads) t.thread.join();
  driver.reset();
  CloseDeviceListener(kDeviceName, listener);
  close(signals);
  return 0;
}
