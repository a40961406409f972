// Each block sits at the start of its own anonymous mapping, rounded up to
// whole pages. The blocks held are kept in a set, so that a pointer can be
// told for one of them without reading memory around it.
//
// Locking is best effort: a process over its RLIMIT_MEMLOCK still gets the
// block, left out of dumps and wiped, only not pinned. Leaving the block out
// of dumps is best effort as well (a kernel without MADV_DONTDUMP refuses
// it); the block is handed out either way rather than ending the program.
//
// Why not make the whole process non-dumpable (PR_SET_DUMPABLE 0) while it
// holds a secret: the manager holds saved passwords for its whole life, so
// that would switch off core dumps for good, and it would also stop a
// debugger from attaching and make the process's /proc entries root-owned.
// Marking the secret pages keeps dumps useful without the secrets in them.
#include "platform/securememory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_LEAK_CHECKER 1
#endif
#endif
#ifdef QUILLMERE_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/crash.h"

namespace {

// OpenSSL's secure arena: a power of two; each allocation takes at least the
// minimum. Pages are locked as they are first touched.
constexpr size_t kOpenSslArenaSize = 2u << 20;
constexpr size_t kOpenSslMinimumSize = 32;

// The leak checker scans the heap, stacks and globals, not other mappings:
// objects that only secure memory points to (OpenSSL's random generators
// keep their cipher contexts so) would look leaked. Secure memory is scanned
// as a root region.
void ShowToLeakChecker(const void* block, size_t length) {
#ifdef QUILLMERE_LEAK_CHECKER
  __lsan_register_root_region(block, length);
#else
  (void)block;
  (void)length;
#endif
}

void HideFromLeakChecker(const void* block, size_t length) {
#ifdef QUILLMERE_LEAK_CHECKER
  __lsan_unregister_root_region(block, length);
#else
  (void)block;
  (void)length;
#endif
}

// Finds the readable mapping that holds one of OpenSSL's secure blocks: the
// arena between its guard pages.
void ShowOpenSslArenaToLeakChecker() {
#ifdef QUILLMERE_LEAK_CHECKER
  void* probe = OPENSSL_secure_malloc(1);
  if (!probe) return;
  uintptr_t at = reinterpret_cast<uintptr_t>(probe);
  OPENSSL_secure_free(probe);
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return;
  unsigned long long start = 0, end = 0;
  char line[512];
  while (fgets(line, sizeof line, maps)) {
    if (sscanf(line, "%llx-%llx", &start, &end) == 2 && at >= start && at < end) {
      ShowToLeakChecker(reinterpret_cast<const void*>(start), static_cast<size_t>(end - start));
      break;
    }
  }
  fclose(maps);
#endif
}

__attribute__((constructor)) void StartOpenSslSecureHeap() {
  // Runs while the process is still single-threaded: OpenSSL's switch is not
  // safe against secure allocations running at the same time.
  if (CRYPTO_secure_malloc_init(kOpenSslArenaSize, kOpenSslMinimumSize)) ShowOpenSslArenaToLeakChecker();
}

struct _SecureBlocks {
  std::mutex lock;
  std::unordered_map<const void*, size_t> lengths;  // block -> mapping length
};

_SecureBlocks& Blocks() {
  static _SecureBlocks* blocks = new _SecureBlocks;  // never destroyed: used until exit
  return *blocks;
}

std::atomic<SecureMemoryReleaseHook> gReleaseHook{nullptr};

[[noreturn]] void Misuse() { RaiseException(0, EXCEPTION_NONCONTINUABLE); }

}  // namespace

void* AllocateSecureMemory(size_t size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (size == 0) size = 1;
  if (size > SIZE_MAX - page) return nullptr;
  size_t length = (size + page - 1) / page * page;
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  madvise(block, length, MADV_DONTDUMP);
  // The system call itself: sanitizer runtimes turn the library's mlock
  // into a no-op.
  syscall(SYS_mlock, block, length);
  ShowToLeakChecker(block, length);
  _SecureBlocks& blocks = Blocks();
  std::lock_guard<std::mutex> hold(blocks.lock);
  blocks.lengths[block] = length;
  return block;
}

void FreeSecureMemory(void* block) {
  size_t length = 0;
  {
    _SecureBlocks& blocks = Blocks();
    std::lock_guard<std::mutex> hold(blocks.lock);
    auto found = blocks.lengths.find(block);
    if (found == blocks.lengths.end()) Misuse();
    length = found->second;
    blocks.lengths.erase(found);
  }
  HideFromLeakChecker(block, length);
  OPENSSL_cleanse(block, length);
  if (SecureMemoryReleaseHook hook = gReleaseHook.load()) hook(static_cast<const unsigned char*>(block), length);
  munmap(block, length);  // unlocks as well
}

bool IsSecureMemory(const void* pointer) {
  _SecureBlocks& blocks = Blocks();
  std::lock_guard<std::mutex> hold(blocks.lock);
  return blocks.lengths.count(pointer) != 0;
}

void SetSecureMemoryReleaseHook(SecureMemoryReleaseHook hook) { gReleaseHook = hook; }
