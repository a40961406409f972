/*
 * Checks that secret data lives in page-aligned blocks that are left out of core dumps, locked in
 * memory where the limit allows, and zeroed on release. The kernel's flags for a mapping show the
 * first two; a release hook records the last block freed and whether its bytes were zero. The same
 * flags are checked for OpenSSL's secure heap, and decrypted data must come in such a block too.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/protect.h"
#include "platform/securememory.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::MappingFlags;

bool HasFlag(const std::string& flags, const char* flag) {
  // The added spaces make this match whole flags only, also at either end of the list.
  return (" " + flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

// What the release hook saw of the last block released.
struct _Released {
  const unsigned char* block = nullptr;
  size_t size = 0;
  bool wiped = false;
} gReleased;

void RecordRelease(const unsigned char* block, size_t size) {
  gReleased.block = block;
  gReleased.size = size;
  gReleased.wiped = true;
  // Reads the block itself, so the hook has to run after the wipe and before the memory is
  // unmapped.
  for (size_t i = 0; i < size; ++i) gReleased.wiped = gReleased.wiped && block[i] == 0;
}

class SecureMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the record so that a release in an earlier test cannot satisfy this one.
    gReleased = {};
    SetSecureMemoryReleaseHook(RecordRelease);
  }
  void TearDown() override { SetSecureMemoryReleaseHook(nullptr); }
};

TEST_F(SecureMemoryTest, BlocksArePagesOfTheirOwnLeftOutOfDumpsAndWipedOnRelease) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Sizes on both sides of a page boundary, and 0, which still has to give a block with one usable
  // byte.
  for (size_t size : {size_t{0}, size_t{1}, size_t{257}, page, page + 1, size_t{65537}}) {
    SCOPED_TRACE(size);
    unsigned char* block = static_cast<unsigned char*>(AllocateSecureMemory(size));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % page);
    EXPECT_TRUE(IsSecureMemory(block));
    size_t used = size ? size : 1;
    for (size_t i = 0; i < used; ++i) ASSERT_EQ(0, block[i]) << i;
    std::string flags = MappingFlags(block);
    EXPECT_TRUE(HasFlag(flags, "dd")) << flags;
    // With page + 1 bytes the last byte lies on a second page, which needs the flag as well.
    EXPECT_TRUE(HasFlag(MappingFlags(block + used - 1), "dd"));
    // New blocks are already zero, so without this fill the wipe check would prove nothing.
    memset(block, 0xA5, used);

    FreeSecureMemory(block);
    EXPECT_EQ(block, gReleased.block);
    EXPECT_GE(gReleased.size, used);
    EXPECT_EQ(0u, gReleased.size % page);
    EXPECT_TRUE(gReleased.wiped);
    EXPECT_FALSE(IsSecureMemory(block));
  }
}

TEST_F(SecureMemoryTest, BlocksAreLockedWithinTheLimit) {
  // OpenSSL's arena (2 MiB) is locked as well; with less room than twice
  // that, being unlocked is what the limit asks for.
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_MEMLOCK, &limit));
  // 4u << 20 is 4 MiB, twice the arena's size.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (4u << 20)) GTEST_SKIP() << "locked-memory limit too low";
  void* block = AllocateSecureMemory(100);
  ASSERT_NE(nullptr, block);
  std::string flags = MappingFlags(block);
  EXPECT_TRUE(HasFlag(flags, "lo")) << flags;
  FreeSecureMemory(block);
}

TEST(SecureMemoryDeathTest, ReleasingAnotherPointerIsFatal) {
  static char notSecure[16];
  EXPECT_FALSE(IsSecureMemory(notSecure));
  // The death test runs the call in a child process, so this one survives.
  EXPECT_DEATH(FreeSecureMemory(notSecure), "");
}

// OpenSSL's secure heap holds the private numbers of keys: it is on, and its
// arena is left out of dumps.
TEST_F(SecureMemoryTest, OpenSslSecureHeapIsOnAndLeftOutOfDumps) {
  ASSERT_EQ(1, CRYPTO_secure_malloc_initialized());
  void* secure = OPENSSL_secure_malloc(64);
  ASSERT_NE(nullptr, secure);
  EXPECT_EQ(1, CRYPTO_secure_allocated(secure));
  std::string flags = MappingFlags(secure);
  EXPECT_TRUE(HasFlag(flags, "dd")) << flags;
  OPENSSL_secure_clear_free(secure, 64);
}

// Unprotected data is a secret: it comes in a secure block that LocalFree
// wipes.
TEST_F(SecureMemoryTest, UnprotectedDataComesInASecureBlock) {
  const char secret[] = "saved password";
  DATA_BLOB in{sizeof secret, (BYTE*)secret}, blob{0, nullptr}, plain{0, nullptr};
  ASSERT_TRUE(CryptProtectData(&in, &blob));
  ASSERT_TRUE(CryptUnprotectData(&blob, &plain));
  LocalFree(blob.pbData);
  // The size is 15, as sizeof counts the terminator.
  ASSERT_EQ(sizeof secret, plain.cbData);
  EXPECT_EQ(0, memcmp(secret, plain.pbData, sizeof secret));
  EXPECT_TRUE(IsSecureMemory(plain.pbData));
  EXPECT_TRUE(HasFlag(MappingFlags(plain.pbData), "dd"));
  LocalFree(plain.pbData);
  // Only the address is compared; the block is already released. It was freed after the blob, so
  // the hook's record is about this one.
  EXPECT_EQ(plain.pbData, gReleased.block);
  EXPECT_TRUE(gReleased.wiped);
}

}  // namespace
