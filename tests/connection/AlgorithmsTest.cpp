// The algorithm catalogue: what the sets offer and select, how instances are
// chosen, kept and replaced, and the methods themselves against OpenSSL's
// and ssh-keygen's command line tools and a plain zlib.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "connection/PublicKey.h"
#include "connection/transport/Algorithms.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::RunCommand;

// The fatal internal error reports itself on standard error when no crash
// filter is installed.
const char kFatalReport[] = "fatal internal error";

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  EXPECT_EQ(1, RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)));
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string SequenceBytes(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

_Block* BlockOf(const std::string& bytes) {
  _Block* block = BlockNew();
  BlockPutBytes(block, bytes.data(), static_cast<int32_t>(bytes.size()));
  return block;
}

std::string UnreadOf(const _Block* block) {
  return std::string(reinterpret_cast<const char*>(BlockReadPointer(block)), static_cast<size_t>(BlockRemaining(block)));
}

std::string AllOf(const _Block* block) { return std::string(reinterpret_cast<const char*>(block->data), block->length); }

std::string Joined(const char* const* names, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::string(names[i]);
  return text;
}

// A server's name-list split at its commas, in the form the sets take.
struct ServerList {
  explicit ServerList(const std::string& text) {
    size_t start = 0;
    while (!text.empty() && start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      words.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    for (std::string& word : words) pointers.push_back(word.data());
  }
  char* const* names() const { return pointers.data(); }
  int count() const { return static_cast<int>(pointers.size()); }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

template <typename Set, typename Method>
Method* Prototype(Set* set, const char* name) {
  for (int i = 0; i < set->count; ++i)
    if (strcmp(set->prototypes[i]->name, name) == 0) return set->prototypes[i];
  ADD_FAILURE() << "no prototype " << name;
  return nullptr;
}

_CipherMethod* CipherPrototype(_CipherSet* set, const char* name) { return Prototype<_CipherSet, _CipherMethod>(set, name); }
_MacMethod* MacPrototype(_MacSet* set, const char* name) { return Prototype<_MacSet, _MacMethod>(set, name); }
_CompressionMethod* CompressionPrototype(_CompressionSet* set, const char* name) {
  return Prototype<_CompressionSet, _CompressionMethod>(set, name);
}

// Runs a tool and returns its standard output, failing the test when it fails.
std::string Output(const std::vector<std::string>& argv, const std::string& input = "") {
  testsupport::CommandResult result = RunCommand(argv, input);
  EXPECT_EQ(0, result.exitCode) << argv[0] << " " << argv[1] << ": " << result.err;
  return result.out;
}

// ---------------------------------------------------------------------------
// Sets

TEST(AlgorithmSetsTest, OfferTheCatalogueInPreferenceOrderWithoutCipherAndMacNone) {
  _CipherSet* ciphers = CipherSetNew();
  _MacSet* macs = MacSetNew();
  _CompressionSet* compression = CompressionSetNew();
  _HostKeySet* hostKeys = HostKeySetNew(nullptr);
  const char* names[kMaxSetMethods];

  // The modern methods first, the old ones after them in their old order.
  EXPECT_EQ(
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr,"
      "arcfour,3des-cbc,aes128-cbc",
      Joined(names, CipherSetOffer(ciphers, names, kMaxSetMethods)));
  EXPECT_EQ("hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-md5,hmac-sha1",
            Joined(names, MacSetOffer(macs, names, kMaxSetMethods)));
  EXPECT_EQ("none,zlib@openssh.com,zlib", Joined(names, CompressionSetOffer(compression, names, kMaxSetMethods)));
  EXPECT_EQ(
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-dss,"
      "ssh-rsa",
      Joined(names, HostKeySetOffer(hostKeys, names, kMaxSetMethods)));
  // The room given is never exceeded.
  EXPECT_EQ("chacha20-poly1305@openssh.com,aes256-gcm@openssh.com", Joined(names, CipherSetOffer(ciphers, names, 2)));

  // "none" is still there as the default in force on both directions.
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ("none", ciphers->current[direction]->name);
    EXPECT_EQ(8, ciphers->current[direction]->blockSize);
    EXPECT_STREQ("none", macs->current[direction]->name);
    EXPECT_STREQ("none", compression->current[direction]->name);
    EXPECT_EQ(nullptr, ciphers->pending[direction]);
  }
  EXPECT_EQ(nullptr, hostKeys->current);

  CipherSetFree(ciphers);
  MacSetFree(macs);
  CompressionSetFree(compression);
  HostKeySetFree(hostKeys);
}

enum Kind { Cipher, Mac, Compression, HostKey };

TEST(AlgorithmSetsTest, SelectTheClientsFirstChoiceThatTheServerListsByteForByte) {
  struct Case {
    Kind kind;
    const char* server;
    const char* expected;  // null: nothing in common
  } cases[] = {
      {Cipher, "aes128-cbc,3des-cbc", "3des-cbc"},
      {Cipher, "aes128-cbc,arcfour", "arcfour"},
      {Cipher, "aes128-cbc", "aes128-cbc"},
      {Cipher, "aes256-ctr,chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {Cipher, "aes128-ctr,aes128-cbc,aes256-gcm@openssh.com", "aes256-gcm@openssh.com"},
      {Cipher, "aes128-cbc,aes192-ctr", "aes192-ctr"},
      {Cipher, "aes128-gcm,chacha20-poly1305", nullptr},
      {Cipher, "none", nullptr},
      {Cipher, "AES128-CBC,3des-cbc ,arcfour128", nullptr},
      {Cipher, "", nullptr},
      {Mac, "hmac-sha1,hmac-md5", "hmac-md5"},
      {Mac, "hmac-sha2-256,hmac-sha1", "hmac-sha2-256"},
      {Mac, "hmac-sha2-512,hmac-sha2-512-etm@openssh.com,hmac-sha1", "hmac-sha2-512-etm@openssh.com"},
      {Mac, "none", nullptr},
      {Mac, "hmac-md5-96,hmac-sha1-etm@openssh.com", nullptr},
      {Compression, "zlib,none", "none"},
      {Compression, "zlib", "zlib"},
      {Compression, "zlib,zlib@openssh.com", "zlib@openssh.com"},
      {Compression, "zlib@openssh.com,none", "none"},
      {Compression, "lz4", nullptr},
      {HostKey, "ssh-rsa", "ssh-rsa"},
      {HostKey, "ssh-rsa,ssh-dss", "ssh-dss"},
      {HostKey, "ssh-rsa,rsa-sha2-256,rsa-sha2-512", "rsa-sha2-512"},
      {HostKey, "ssh-dss,ssh-rsa,rsa-sha2-256", "rsa-sha2-256"},
      {HostKey, "rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {HostKey, "rsa-sha2-512,ecdsa-sha2-nistp256,ssh-ed25519", "ssh-ed25519"},
      {HostKey, "ssh-ed448,rsa-sha2-384,SSH-ED25519,ecdsa-sha2-nistp224", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ServerList list(c.server);
    std::string chosen;  // the pending instance's name, empty when none
    bool selected = false;
    switch (c.kind) {
      case Cipher: {
        _CipherSet* set = CipherSetNew();
        selected = CipherSetSelect(set, DirectionIncoming, list.names(), list.count());
        if (set->pending[DirectionIncoming]) chosen = set->pending[DirectionIncoming]->name;
        // The other direction and the methods in force are untouched.
        EXPECT_EQ(nullptr, set->pending[DirectionOutgoing]);
        EXPECT_STREQ("none", set->current[DirectionIncoming]->name);
        CipherSetFree(set);
        break;
      }
      case Mac: {
        _MacSet* set = MacSetNew();
        selected = MacSetSelect(set, DirectionOutgoing, list.names(), list.count());
        if (set->pending[DirectionOutgoing]) chosen = set->pending[DirectionOutgoing]->name;
        EXPECT_EQ(nullptr, set->pending[DirectionIncoming]);
        MacSetFree(set);
        break;
      }
      case Compression: {
        _CompressionSet* set = CompressionSetNew();
        selected = CompressionSetSelect(set, DirectionIncoming, list.names(), list.count());
        if (set->pending[DirectionIncoming]) chosen = set->pending[DirectionIncoming]->name;
        CompressionSetFree(set);
        break;
      }
      case HostKey: {
        _HostKeySet* set = HostKeySetNew(nullptr);
        // As for every key exchange but the old "diffie-hellman-group1-sha1".
        selected = HostKeySetSelect(set, list.names(), list.count(), false, true);
        if (set->pending) chosen = set->pending->name;
        HostKeySetFree(set);
        break;
      }
    }
    EXPECT_EQ(c.expected != nullptr, selected);
    EXPECT_EQ(c.expected ? c.expected : "", chosen);
  }
}

TEST(AlgorithmSetsTest, PreferringACompressionMethodMovesItToTheFront) {
  _CompressionSet* set = CompressionSetNew();
  const char* names[kMaxSetMethods];
  EXPECT_TRUE(CompressionSetPrefer(set, "zlib@openssh.com"));
  EXPECT_EQ("zlib@openssh.com,none,zlib", Joined(names, CompressionSetOffer(set, names, kMaxSetMethods)));
  EXPECT_TRUE(CompressionSetPrefer(set, "zlib"));
  EXPECT_EQ("zlib,zlib@openssh.com,none", Joined(names, CompressionSetOffer(set, names, kMaxSetMethods)));
  EXPECT_FALSE(CompressionSetPrefer(set, "lz4"));
  ServerList server("none,zlib@openssh.com");
  ASSERT_TRUE(CompressionSetSelect(set, DirectionOutgoing, server.names(), server.count()));
  EXPECT_STREQ("zlib@openssh.com", set->pending[DirectionOutgoing]->name);
  // "none" stays the default in force.
  EXPECT_STREQ("none", set->current[DirectionOutgoing]->name);
  CompressionSetFree(set);
}

TEST(AlgorithmSetsTest, HostKeysQualifyOnlyWithTheCapabilitiesTheKeyExchangeNeeds) {
  _HostKeySet* set = HostKeySetNew(nullptr);
  // An exchange that needs an encrypting host key passes over ed25519 and ECDSA.
  ServerList modern("ecdsa-sha2-nistp256,ssh-ed25519,rsa-sha2-256,ssh-dss");
  ASSERT_TRUE(HostKeySetSelect(set, modern.names(), modern.count(), false, true));
  EXPECT_STREQ("ssh-ed25519", set->pending->name);
  ASSERT_TRUE(HostKeySetSelect(set, modern.names(), modern.count(), true, true));
  EXPECT_STREQ("rsa-sha2-256", set->pending->name);
  ServerList ellipticOnly("ssh-ed25519,ecdsa-sha2-nistp521");
  EXPECT_FALSE(HostKeySetSelect(set, ellipticOnly.names(), ellipticOnly.count(), true, true));

  // Signing is checked the same way (every real method signs).
  ServerList both("ssh-dss,ssh-rsa");
  Prototype<_HostKeySet, _HostKeyMethod>(set, "ssh-dss")->canSign = 0;
  ASSERT_TRUE(HostKeySetSelect(set, both.names(), both.count(), true, true));
  EXPECT_STREQ("ssh-rsa", set->pending->name);
  ASSERT_TRUE(HostKeySetSelect(set, both.names(), both.count(), true, false));
  EXPECT_STREQ("ssh-dss", set->pending->name);
  HostKeySetFree(set);
}

TEST(AlgorithmSetsTest, ChoosingReusesPendingAndCurrentInstancesAndCommitFreesTheReplacedOne) {
  _CipherSet* set = CipherSetNew();
  _CipherMethod* des = CipherPrototype(set, "3des-cbc");
  _CipherMethod* aes = CipherPrototype(set, "aes128-cbc");
  _CipherMethod* rc4 = CipherPrototype(set, "arcfour");

  // A new instance of the prototype, initialised for its direction; "none"
  // stays in force until the commit, which frees it.
  CipherSetChoose(set, DirectionOutgoing, des);
  _CipherMethod* first = set->pending[DirectionOutgoing];
  ASSERT_NE(nullptr, first);
  EXPECT_NE(des, first);
  EXPECT_EQ(1, first->direction);
  EXPECT_STREQ("none", set->current[DirectionOutgoing]->name);
  CipherSetCommit(set);
  EXPECT_EQ(first, set->current[DirectionOutgoing]);
  EXPECT_EQ(nullptr, set->pending[DirectionOutgoing]);

  // Re-keying to the same cipher keeps the instance and its direction.
  CipherSetChoose(set, DirectionOutgoing, des);
  EXPECT_EQ(first, set->pending[DirectionOutgoing]);
  CipherSetCommit(set);
  EXPECT_EQ(first, set->current[DirectionOutgoing]);
  EXPECT_EQ(1, first->direction);

  // Replacing a pending instance that is also current leaves the current one alone.
  CipherSetChoose(set, DirectionOutgoing, des);
  CipherSetChoose(set, DirectionOutgoing, aes);
  _CipherMethod* second = set->pending[DirectionOutgoing];
  EXPECT_NE(first, second);
  EXPECT_STREQ("3des-cbc", set->current[DirectionOutgoing]->name);
  // Choosing the pending name again keeps it; another name frees it.
  CipherSetChoose(set, DirectionOutgoing, aes);
  EXPECT_EQ(second, set->pending[DirectionOutgoing]);
  CipherSetChoose(set, DirectionOutgoing, rc4);
  EXPECT_STREQ("arcfour", set->pending[DirectionOutgoing]->name);
  CipherSetCommit(set);
  EXPECT_STREQ("arcfour", set->current[DirectionOutgoing]->name);

  // Incoming instances decrypt; reset brings back "none" on both sides.
  CipherSetChoose(set, DirectionIncoming, aes);
  EXPECT_EQ(0, set->pending[DirectionIncoming]->direction);
  CipherSetCommit(set);
  CipherSetReset(set);
  for (int direction : {DirectionOutgoing, DirectionIncoming}) {
    EXPECT_STREQ("none", set->current[direction]->name);
    EXPECT_EQ(nullptr, set->pending[direction]);
  }
  EXPECT_EQ(1, set->current[DirectionOutgoing]->direction);
  EXPECT_EQ(0, set->current[DirectionIncoming]->direction);
  CipherSetFree(set);  // ASan reports any instance the rules leaked or freed twice
}

TEST(AlgorithmSetsTest, FreeingASetWithPendingInstancesReleasesThem) {
  _MacSet* macs = MacSetNew();
  MacSetChoose(macs, DirectionOutgoing, MacPrototype(macs, "hmac-sha1"));
  MacSetChoose(macs, DirectionIncoming, MacPrototype(macs, "none"));  // pending == current
  MacSetFree(macs);
  _CompressionSet* compression = CompressionSetNew();
  CompressionSetChoose(compression, DirectionIncoming, CompressionPrototype(compression, "zlib"));
  CompressionSetFree(compression);
  _HostKeySet* hostKeys = HostKeySetNew(nullptr);
  HostKeySetChoose(hostKeys, hostKeys->prototypes[1]);
  HostKeySetCommit(hostKeys);
  HostKeySetChoose(hostKeys, hostKeys->prototypes[0]);
  HostKeySetFree(hostKeys);
}

TEST(AlgorithmSetsDeathTest, MisuseIsFatal) {
  _CipherSet* set = CipherSetNew();
  _MacSet* macs = MacSetNew();
  EXPECT_DEATH(CipherSetChoose(set, 2, set->none), kFatalReport);
  // A prototype of another set, or no prototype at all.
  EXPECT_DEATH(CipherSetChoose(set, DirectionOutgoing, reinterpret_cast<_CipherMethod*>(macs->none)), kFatalReport);
  EXPECT_DEATH(CipherSetChoose(set, DirectionOutgoing, nullptr), kFatalReport);
  // A derived block shorter than the method needs.
  EXPECT_DEATH(
      {
        CipherSetChoose(set, DirectionOutgoing, CipherPrototype(set, "aes128-cbc"));
        set->pending[DirectionOutgoing]->SetKey(set->pending[DirectionOutgoing], BlockOf(RandomBytes(15)));
      },
      kFatalReport);
  MacSetFree(macs);
  CipherSetFree(set);
}

// ---------------------------------------------------------------------------
// Ciphers

TEST(CipherTest, SizesComeFromTheLibraryExceptArcfoursIvAndBlock) {
  struct Case {
    const char* name;
    int iv, key, block, tag;  // tag: AEAD tag length, 0 for the others
  } cases[] = {
      {"chacha20-poly1305@openssh.com", 0, 64, 8, 16},
      {"aes256-gcm@openssh.com", 12, 32, 16, 16},
      {"aes128-gcm@openssh.com", 12, 16, 16, 16},
      {"aes256-ctr", 16, 32, 16, 0},
      {"aes192-ctr", 16, 24, 16, 0},
      {"aes128-ctr", 16, 16, 16, 0},
      {"arcfour", 8, 16, 8, 0},
      {"3des-cbc", 8, 24, 8, 0},
      {"aes128-cbc", 16, 16, 16, 0},
      {"none", 0, 0, 8, 0}};
  _CipherSet* set = CipherSetNew();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CipherSetChoose(set, DirectionIncoming, CipherPrototype(set, c.name));
    const _CipherMethod* method = set->pending[DirectionIncoming];
    EXPECT_EQ(c.iv, method->ivLength);
    EXPECT_EQ(c.key, method->keyLength);
    EXPECT_EQ(c.block, method->blockSize);
    EXPECT_EQ(c.tag != 0, method->isAead != 0);
    EXPECT_EQ(c.tag, method->tagLength);
  }
  CipherSetFree(set);

  struct MacCase {
    const char* name;
    int length;
    int encryptThenMac;
  } macCases[] = {{"hmac-sha2-256-etm@openssh.com", 32, 1},
                  {"hmac-sha2-512-etm@openssh.com", 64, 1},
                  {"hmac-sha2-256", 32, 0},
                  {"hmac-sha2-512", 64, 0},
                  {"hmac-md5", 16, 0},
                  {"hmac-sha1", 20, 0},
                  {"none", 0, 0}};
  _MacSet* macs = MacSetNew();
  for (const MacCase& c : macCases) {
    MacSetChoose(macs, DirectionOutgoing, MacPrototype(macs, c.name));
    EXPECT_EQ(c.length, macs->pending[DirectionOutgoing]->keyLength) << c.name;
    EXPECT_EQ(c.length, macs->pending[DirectionOutgoing]->macLength) << c.name;
    EXPECT_EQ(c.encryptThenMac, macs->pending[DirectionOutgoing]->encryptThenMac) << c.name;
  }
  MacSetFree(macs);
}

struct CipherCase {
  const char* name;
  std::vector<std::string> openssl;  // the enc arguments naming the cipher
  bool usesIv;
};

// What `openssl enc` makes of the whole plain text, with the first bytes of
// the key and IV material.
std::string OpensslEncrypt(const CipherCase& c, const std::string& key, const std::string& iv,
                           const std::string& plain) {
  std::vector<std::string> argv = {"openssl", "enc", "-nopad", "-K", Hex(key)};
  argv.insert(argv.begin() + 2, c.openssl.begin(), c.openssl.end());
  if (c.usesIv) {
    argv.push_back("-iv");
    argv.push_back(Hex(iv));
  }
  return Output(argv, plain);
}

// Derived key material is longer than needed: the methods cut it.
void Key(_CipherMethod* method, const std::string& iv, const std::string& key) {
  method->SetIv(method, BlockOf(iv));
  method->SetKey(method, BlockOf(key));
}

TEST(CipherTest, MatchesOpensslWithChainingCarriedFromPacketToPacket) {
  const CipherCase cases[] = {
      {"aes256-ctr", {"-aes-256-ctr"}, true},
      {"aes192-ctr", {"-aes-192-ctr"}, true},
      {"aes128-ctr", {"-aes-128-ctr"}, true},
      {"aes128-cbc", {"-aes-128-cbc"}, true},
      {"3des-cbc", {"-des-ede3-cbc"}, true},
      {"arcfour", {"-rc4", "-provider", "legacy", "-provider", "default"}, false},
  };
  for (const CipherCase& c : cases) {
    SCOPED_TRACE(c.name);
    _CipherSet* set = CipherSetNew();
    _CipherMethod* prototype = CipherPrototype(set, c.name);
    CipherSetChoose(set, DirectionOutgoing, prototype);
    CipherSetChoose(set, DirectionIncoming, prototype);
    CipherSetCommit(set);
    _CipherMethod* out = set->current[DirectionOutgoing];
    _CipherMethod* in = set->current[DirectionIncoming];
    std::string iv = RandomBytes(40), key = RandomBytes(40);
    Key(out, iv, key);
    Key(in, iv, key);

    std::string first = RandomBytes(32), second = RandomBytes(48);
    std::string expected = OpensslEncrypt(c, key.substr(0, out->keyLength), iv.substr(0, out->ivLength), first + second);
    ASSERT_EQ(first.size() + second.size(), expected.size());

    // Two packets encrypted one after the other equal one run over both.
    _Block* packet = BlockOf(first);
    out->Encrypt(out, packet);
    EXPECT_EQ(Hex(expected.substr(0, 32)), Hex(AllOf(packet)));
    BlockFree(packet);
    packet = BlockOf(second);
    out->Encrypt(out, packet);
    EXPECT_EQ(Hex(expected.substr(32)), Hex(AllOf(packet)));
    BlockFree(packet);

    // Decryption the way packets arrive: the first bytes, then the rest of
    // the same buffer after them; only unread bytes are touched.
    _Block* received = BlockOf(expected.substr(0, 16));
    EXPECT_TRUE(in->Decrypt(in, received));
    BlockSkip(received, 16);
    BlockPutBytes(received, expected.data() + 16, static_cast<int32_t>(expected.size() - 16));
    EXPECT_TRUE(in->Decrypt(in, received));
    EXPECT_EQ(Hex(first + second), Hex(AllOf(received)));
    BlockFree(received);

    // Re-keyed to the same cipher: the kept instance starts over with the new IV and key.
    CipherSetChoose(set, DirectionOutgoing, prototype);
    ASSERT_EQ(out, set->pending[DirectionOutgoing]);
    std::string iv2 = RandomBytes(out->ivLength), key2 = RandomBytes(out->keyLength);
    Key(out, iv2, key2);
    CipherSetCommit(set);
    packet = BlockOf(first);
    out->Encrypt(out, packet);
    EXPECT_EQ(Hex(OpensslEncrypt(c, key2, iv2, first)), Hex(AllOf(packet)));
    BlockFree(packet);
    CipherSetFree(set);
  }
}

TEST(CipherTest, LengthsThatAreNotWholeBlocksAreRefusedAndNoneChangesNothing) {
  _CipherSet* set = CipherSetNew();
  for (const char* name : {"aes128-cbc", "arcfour"}) {
    SCOPED_TRACE(name);
    _CipherMethod* prototype = CipherPrototype(set, name);
    CipherSetChoose(set, DirectionOutgoing, prototype);
    CipherSetChoose(set, DirectionIncoming, prototype);
    CipherSetCommit(set);
    for (_CipherMethod* method : {set->current[0], set->current[1]}) Key(method, RandomBytes(16), RandomBytes(16));
    std::string odd = RandomBytes(12);  // arcfour too works in blocks of 8
    _Block* block = BlockOf(odd);
    set->current[DirectionOutgoing]->Encrypt(set->current[DirectionOutgoing], block);
    EXPECT_EQ(odd, AllOf(block));
    EXPECT_FALSE(set->current[DirectionIncoming]->Decrypt(set->current[DirectionIncoming], block));
    EXPECT_EQ(odd, AllOf(block));
    BlockFree(block);
  }
  CipherSetReset(set);
  std::string bytes = RandomBytes(5);
  _Block* block = BlockOf(bytes);
  set->current[DirectionOutgoing]->Encrypt(set->current[DirectionOutgoing], block);
  EXPECT_TRUE(set->current[DirectionIncoming]->Decrypt(set->current[DirectionIncoming], block));
  EXPECT_EQ(bytes, AllOf(block));
  BlockFree(block);
  CipherSetFree(set);
}

TEST(CipherDeathTest, TheWrongDirectionOrAMissingKeyIsFatal) {
  _CipherSet* set = CipherSetNew();
  _CipherMethod* aes = CipherPrototype(set, "aes128-cbc");
  CipherSetChoose(set, DirectionOutgoing, aes);
  CipherSetChoose(set, DirectionIncoming, aes);
  CipherSetCommit(set);
  _CipherMethod* out = set->current[DirectionOutgoing];
  _CipherMethod* in = set->current[DirectionIncoming];
  _Block* block = BlockOf(std::string(16, 'x'));
  EXPECT_DEATH(out->Encrypt(out, block), kFatalReport);  // no IV and key yet
  Key(out, RandomBytes(16), RandomBytes(16));
  Key(in, RandomBytes(16), RandomBytes(16));
  EXPECT_DEATH(out->Decrypt(out, block), kFatalReport);
  EXPECT_DEATH(in->Encrypt(in, block), kFatalReport);
  _CipherMethod* none = set->none->Factory(set->none);
  none->Init(none, 0);
  EXPECT_DEATH(none->Encrypt(none, block), kFatalReport);
  none->Destroy(none);
  BlockFree(block);
  CipherSetFree(set);
}

// ---------------------------------------------------------------------------
// AEAD ciphers

// Both directions of an AEAD cipher keyed with the same material.
struct AeadPair {
  explicit AeadPair(const char* name) : set(CipherSetNew()) {
    _CipherMethod* prototype = CipherPrototype(set, name);
    CipherSetChoose(set, DirectionOutgoing, prototype);
    CipherSetChoose(set, DirectionIncoming, prototype);
    CipherSetCommit(set);
    out = set->current[DirectionOutgoing];
    in = set->current[DirectionIncoming];
    iv = RandomBytes(16);
    key = RandomBytes(80);
    Key(out, iv, key);
    Key(in, iv, key);
  }
  ~AeadPair() { CipherSetFree(set); }

  // Seals a packet: the wire bytes without and the tag.
  void Seal(const std::string& packet, uint32_t sequence, std::string* wire, std::string* tag) {
    _Block* block = BlockOf(packet);
    _Block* tagBlock = BlockNew();
    out->SealPacket(out, block, tagBlock, sequence);
    *wire = AllOf(block);
    *tag = AllOf(tagBlock);
    BlockFree(tagBlock);
    BlockFree(block);
  }

  // Opens wire bytes as they arrived; the plain packet on success.
  bool Open(const std::string& wire, const std::string& tag, uint32_t sequence, std::string* plain) {
    _Block* block = BlockOf(wire);
    _Block* tagBlock = BlockOf(tag);
    bool ok = in->OpenPacket(in, block, tagBlock, sequence);
    *plain = AllOf(block);
    BlockFree(tagBlock);
    BlockFree(block);
    return ok;
  }

  _CipherSet* set;
  _CipherMethod* out;
  _CipherMethod* in;
  std::string iv, key;
};

// A packet as the packet layer hands it over: length field, padding
// length, payload, padding.
std::string PlainPacket(size_t bodyLength) {
  std::string body = RandomBytes(bodyLength);
  body[0] = 4;
  return SequenceBytes(static_cast<uint32_t>(bodyLength)) + body;
}

std::string Flipped(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}

// What `openssl enc -chacha20` makes of bytes from the given block of the
// key stream, with the packet sequence number as the 64-bit nonce.
std::string OpensslChaCha20(const std::string& key, uint32_t block, uint32_t sequence, const std::string& bytes) {
  std::string iv = std::string(1, static_cast<char>(block)) + std::string(11, '\0') + SequenceBytes(sequence);
  return Output({"openssl", "enc", "-chacha20", "-K", Hex(key), "-iv", Hex(iv)}, bytes);
}

TEST(AeadCipherTest, ChaChaPolyMatchesOpensslsChaCha20AndPoly1305) {
  AeadPair pair("chacha20-poly1305@openssh.com");
  std::string bodyKey = pair.key.substr(0, 32), lengthKey = pair.key.substr(32, 32);
  for (uint32_t sequence : {0u, 3u, 0xfffffffeu}) {
    SCOPED_TRACE(sequence);
    std::string packet = PlainPacket(60);
    std::string wire, tag;
    pair.Seal(packet, sequence, &wire, &tag);

    std::string length = OpensslChaCha20(lengthKey, 0, sequence, packet.substr(0, 4));
    std::string body = OpensslChaCha20(bodyKey, 1, sequence, packet.substr(4));
    std::string polyKey = OpensslChaCha20(bodyKey, 0, sequence, std::string(32, '\0'));
    EXPECT_EQ(Hex(length + body), Hex(wire));
    std::string expectedTag = Output({"openssl", "mac", "-macopt", "hexkey:" + Hex(polyKey), "POLY1305"}, wire);
    for (char& ch : expectedTag) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    expectedTag.erase(expectedTag.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(expectedTag, Hex(tag));

    // The receiver learns the length from the first four bytes alone.
    uint32_t packetLength = 0;
    pair.in->DecryptLength(pair.in, reinterpret_cast<const uint8_t*>(wire.data()), sequence, &packetLength);
    EXPECT_EQ(60u, packetLength);
    std::string plain;
    ASSERT_TRUE(pair.Open(wire, tag, sequence, &plain));
    EXPECT_EQ(Hex(packet), Hex(plain));
    // The tag covers the encrypted length, the body and the sequence number.
    EXPECT_FALSE(pair.Open(Flipped(wire, 1), tag, sequence, &plain));
    EXPECT_FALSE(pair.Open(Flipped(wire, 40), tag, sequence, &plain));
    EXPECT_FALSE(pair.Open(wire, Flipped(tag, 15), sequence, &plain));
    EXPECT_FALSE(pair.Open(wire, tag, sequence + 1, &plain));
    EXPECT_FALSE(pair.Open(wire, tag.substr(0, 15), sequence, &plain));
  }
}

TEST(AeadCipherTest, GcmKeepsTheLengthInTheClearAuthenticatesItAndAdvancesTheNonceEveryPacket) {
  for (const char* name : {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com"}) {
    SCOPED_TRACE(name);
    AeadPair pair(name);
    std::string packet = PlainPacket(44);
    std::string first, firstTag, second, secondTag, plain;
    pair.Seal(packet, 0, &first, &firstTag);
    pair.Seal(packet, 0, &second, &secondTag);
    EXPECT_EQ(packet.substr(0, 4), first.substr(0, 4));
    uint32_t packetLength = 0;
    pair.in->DecryptLength(pair.in, reinterpret_cast<const uint8_t*>(first.data()), 0, &packetLength);
    EXPECT_EQ(44u, packetLength);
    // The same packet twice: the invocation counter makes them differ.
    EXPECT_NE(first, second);
    ASSERT_TRUE(pair.Open(first, firstTag, 0, &plain));
    EXPECT_EQ(Hex(packet), Hex(plain));
    ASSERT_TRUE(pair.Open(second, secondTag, 0, &plain));
    EXPECT_EQ(Hex(packet), Hex(plain));

    // Tampering anywhere fails; each packet, failed or not, uses up one
    // nonce on both sides, so the next sound packet still opens.
    for (int where : {1, 20, -1}) {
      std::string wire, tag;
      pair.Seal(packet, 0, &wire, &tag);
      if (where >= 0) wire = Flipped(wire, static_cast<size_t>(where));
      else tag = Flipped(tag, 0);
      EXPECT_FALSE(pair.Open(wire, tag, 0, &plain)) << where;
    }
    std::string wire, tag;
    pair.Seal(packet, 0, &wire, &tag);
    EXPECT_TRUE(pair.Open(wire, tag, 0, &plain));
    // A packet lost on the way: the next one is sealed with a nonce the
    // receiver is not at.
    pair.Seal(packet, 0, &wire, &tag);
    pair.Seal(packet, 0, &wire, &tag);
    EXPECT_FALSE(pair.Open(wire, tag, 0, &plain));
  }
}

TEST(AeadCipherTest, ReKeyedInstanceStartsOverWithTheNewIvAndKey) {
  AeadPair pair("aes128-gcm@openssh.com");
  std::string packet = PlainPacket(28), wire, tag, again, againTag, plain;
  pair.Seal(packet, 0, &wire, &tag);
  // Re-keyed to the same material: the counter is back at the derived IV.
  Key(pair.out, pair.iv, pair.key);
  pair.Seal(packet, 0, &again, &againTag);
  EXPECT_EQ(wire, again);
  EXPECT_EQ(tag, againTag);
  ASSERT_TRUE(pair.Open(wire, tag, 0, &plain));
  EXPECT_EQ(Hex(packet), Hex(plain));
}

TEST(AeadCipherDeathTest, LooseBytesWrongDirectionAndMissingKeysAreFatal) {
  _CipherSet* set = CipherSetNew();
  _CipherMethod* chacha = CipherPrototype(set, "chacha20-poly1305@openssh.com");
  CipherSetChoose(set, DirectionOutgoing, chacha);
  CipherSetChoose(set, DirectionIncoming, chacha);
  CipherSetCommit(set);
  _CipherMethod* out = set->current[DirectionOutgoing];
  _CipherMethod* in = set->current[DirectionIncoming];
  _Block* block = BlockOf(PlainPacket(28));
  _Block* tag = BlockNew();
  EXPECT_DEATH(out->SealPacket(out, block, tag, 0), kFatalReport);  // no key yet
  Key(out, "", RandomBytes(64));
  Key(in, "", RandomBytes(64));
  EXPECT_DEATH(out->Encrypt(out, block), kFatalReport);
  EXPECT_DEATH(in->Decrypt(in, block), kFatalReport);
  EXPECT_DEATH(in->SealPacket(in, block, tag, 0), kFatalReport);
  EXPECT_DEATH(out->OpenPacket(out, block, tag, 0), kFatalReport);
  BlockFree(tag);
  BlockFree(block);
  CipherSetFree(set);
}

// ---------------------------------------------------------------------------
// MACs

TEST(MacTest, MatchesOpensslOverSequenceNumberAndUnreadBytesAndVerifiesStrictly) {
  struct Case {
    const char* name;
    const char* digest;
  } cases[] = {{"hmac-md5", "MD5"},
               {"hmac-sha1", "SHA1"},
               {"hmac-sha2-256", "SHA256"},
               {"hmac-sha2-512", "SHA512"},
               {"hmac-sha2-256-etm@openssh.com", "SHA256"},
               {"hmac-sha2-512-etm@openssh.com", "SHA512"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _MacSet* set = MacSetNew();
    _MacMethod* prototype = MacPrototype(set, c.name);
    MacSetChoose(set, DirectionOutgoing, prototype);
    MacSetChoose(set, DirectionIncoming, prototype);
    MacSetCommit(set);
    _MacMethod* out = set->current[DirectionOutgoing];
    _MacMethod* in = set->current[DirectionIncoming];
    std::string key = RandomBytes(80);
    out->SetKey(out, BlockOf(key));
    in->SetKey(in, BlockOf(key));
    std::string hexKey = "hexkey:" + Hex(key.substr(0, out->keyLength));

    for (uint32_t sequence : {0u, 7u, 0xfffffffeu}) {
      std::string packet = RandomBytes(48);
      std::string expected = Output({"openssl", "mac", "-digest", c.digest, "-macopt", hexKey, "HMAC"},
                                    SequenceBytes(sequence) + packet);
      for (char& ch : expected) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      expected.erase(expected.find_last_not_of("\r\n") + 1);

      // Bytes before the read position are not covered; the MAC is appended.
      _Block* block = BlockOf("skip" + packet);
      BlockSkip(block, 4);
      _Block* mac = BlockOf("ab");
      out->Compute(out, block, mac, sequence);
      EXPECT_EQ("ab", AllOf(mac).substr(0, 2));
      EXPECT_EQ(expected, Hex(AllOf(mac).substr(2)));

      BlockSkip(mac, 2);
      _Block* computed = BlockOf("stale");
      EXPECT_TRUE(in->Verify(in, block, computed, mac, sequence));
      EXPECT_FALSE(in->Verify(in, block, computed, mac, sequence + 1));
      BlockReadPointer(mac)[5] ^= 0x01;
      EXPECT_FALSE(in->Verify(in, block, computed, mac, sequence));
      BlockReadPointer(mac)[5] ^= 0x01;
      BlockTruncate(mac, 1);
      EXPECT_FALSE(in->Verify(in, block, computed, mac, sequence));
      BlockFree(computed);
      BlockFree(mac);
      BlockFree(block);
    }
    MacSetFree(set);
  }
}

TEST(MacTest, NoneAddsNothingAndAcceptsOnlyAnEmptyMac) {
  _MacSet* set = MacSetNew();
  _MacMethod* none = set->current[DirectionIncoming];
  _Block* packet = BlockOf("payload");
  _Block* out = BlockNew();
  none->Compute(none, packet, out, 3);
  EXPECT_EQ(0, out->length);
  _Block* computed = BlockNew();
  EXPECT_TRUE(none->Verify(none, packet, computed, out, 3));
  BlockPutByte(out, 0);
  EXPECT_FALSE(none->Verify(none, packet, computed, out, 3));
  BlockFree(computed);
  BlockFree(out);
  BlockFree(packet);
  MacSetFree(set);
}

// ---------------------------------------------------------------------------
// Compression

class ZlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = CompressionSetNew();
    _CompressionMethod* zlib = CompressionPrototype(set_, "zlib");
    CompressionSetChoose(set_, DirectionOutgoing, zlib);
    CompressionSetChoose(set_, DirectionIncoming, zlib);
    CompressionSetCommit(set_);
    compressor_ = set_->current[DirectionOutgoing];
    decompressor_ = set_->current[DirectionIncoming];
  }
  void TearDown() override { CompressionSetFree(set_); }

  // Compresses a payload that follows a 5-byte header, as in a packet buffer.
  std::string Compress(const std::string& payload) {
    _Block* block = BlockOf("HEAD:" + payload);
    BlockSkip(block, 5);
    compressor_->Compress(compressor_, block);
    std::string all = AllOf(block);
    EXPECT_EQ("HEAD:", all.substr(0, 5));
    EXPECT_EQ(5, block->readPosition);
    BlockFree(block);
    return all.substr(5);
  }

  // Inflates behind a header; the payload is unchanged on failure.
  bool Decompress(const std::string& compressed, std::string* payload) {
    _Block* block = BlockOf("HEAD:" + compressed);
    BlockSkip(block, 5);
    bool ok = decompressor_->Decompress(decompressor_, block);
    if (!ok) {
      EXPECT_EQ("HEAD:" + compressed, AllOf(block));
    }
    EXPECT_EQ("HEAD:", AllOf(block).substr(0, 5));
    *payload = UnreadOf(block);
    BlockFree(block);
    return ok;
  }

  _CompressionSet* set_ = nullptr;
  _CompressionMethod* compressor_ = nullptr;
  _CompressionMethod* decompressor_ = nullptr;
};

// A plain zlib inflate of a whole stream's bytes, bounded by the expected size.
std::string PlainInflate(const std::string& stream, size_t expected) {
  z_stream z{};
  EXPECT_EQ(Z_OK, inflateInit(&z));
  std::string out(expected + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_OK, inflate(&z, Z_SYNC_FLUSH));
  EXPECT_EQ(0u, z.avail_in);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST_F(ZlibTest, PacketsShareOneStandardStreamInBothDirections) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "SSH_FXP_READ handle offset length " + std::to_string(i) + "\n";
  std::string random = RandomBytes(10000);  // does not compress: several 4096-byte windows
  std::vector<std::string> payloads = {text, random, text, "x", std::string(30000, 'z')};

  std::string stream, all;
  std::vector<size_t> sizes;
  for (const std::string& payload : payloads) {
    std::string compressed = Compress(payload);
    sizes.push_back(compressed.size());
    std::string restored;
    ASSERT_TRUE(Decompress(compressed, &restored));
    EXPECT_EQ(payload.size(), restored.size());
    EXPECT_TRUE(payload == restored);
    stream += compressed;
    all += payload;
  }
  EXPECT_GT(sizes[1], 4096u * 2);
  // The second copy of the text is found in the stream's history.
  EXPECT_LT(sizes[2] * 4, sizes[0]);
  // Any zlib reads the concatenated packets as one ordinary stream.
  EXPECT_TRUE(all == PlainInflate(stream, all.size()));
}

TEST_F(ZlibTest, GarbageAtTheStartOfAStreamFails) {
  std::string payload;
  EXPECT_FALSE(Decompress(std::string("\x00\x01garbage", 9), &payload));
}

TEST_F(ZlibTest, InvalidDataInsideAStreamFails) {
  std::string payload;
  ASSERT_TRUE(Decompress(Compress("first packet"), &payload));
  EXPECT_EQ("first packet", payload);
  // A final block of the reserved type 3 is invalid deflate data.
  EXPECT_FALSE(Decompress(std::string(16, '\xff'), &payload));
}

TEST_F(ZlibTest, AFullChannelDataPacketInflates) {
  std::string large = RandomBytes(1000);
  while (large.size() < 34000) large += large.substr(0, 1000);
  std::string payload;
  ASSERT_TRUE(Decompress(Compress(large), &payload));
  EXPECT_TRUE(large == payload);
}

TEST_F(ZlibTest, ADecompressionBombIsRefused) {
  // 1 MiB of zeros in one packet of about a kilobyte.
  z_stream z{};
  ASSERT_EQ(Z_OK, deflateInit(&z, 9));
  std::string zeros(1 << 20, '\0'), bomb(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(bomb.data());
  z.avail_out = static_cast<uInt>(bomb.size());
  ASSERT_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
  ASSERT_EQ(0u, z.avail_in);
  bomb.resize(z.total_out);
  deflateEnd(&z);
  ASSERT_LT(bomb.size(), 4096u);
  std::string payload;
  EXPECT_FALSE(Decompress(bomb, &payload));
}

TEST(CompressionDeathTest, MisuseIsFatal) {
  _CompressionSet* set = CompressionSetNew();
  _CompressionMethod* zlib = CompressionPrototype(set, "zlib");
  _Block* block = BlockOf("payload");
  CompressionSetChoose(set, DirectionIncoming, zlib);
  _CompressionMethod* decompressor = set->pending[DirectionIncoming];
  EXPECT_DEATH(decompressor->Compress(decompressor, block), kFatalReport);
  _CompressionMethod* method = zlib->Factory(zlib);
  EXPECT_DEATH(method->Init(method, 0, 10), kFatalReport);
  method->Init(method, 0, 9);
  EXPECT_DEATH(method->Decompress(method, block), kFatalReport);
  method->Destroy(method);
  BlockFree(block);
  CompressionSetFree(set);
}

// ---------------------------------------------------------------------------
// Host keys

// The blob of an ssh-keygen public key line ("type base64 comment").
std::string BlobOfPublicKeyLine(const std::string& line) {
  size_t start = line.find(' ') + 1;
  std::string base64 = line.substr(start, line.find(' ', start) - start);
  std::string blob(base64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                          reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  EXPECT_GT(n, 0);
  size_t padding = base64.size() - base64.find_last_not_of('=') - 1;
  blob.resize(static_cast<size_t>(n) - padding);
  return blob;
}

std::string BlobOfKey(PublicKeyT* key) {
  _Block* blob = BlockNew();
  EXPECT_TRUE(key->SavePublicKeyToBlob(blob));
  std::string bytes = AllOf(blob);
  BlockFree(blob);
  return bytes;
}

// A signature by the key under the named algorithm, as the key exchange
// hands it to the method: the contents of the signature string (its name
// and the raw signature).
std::string SignatureOf(PublicKeyT* key, const std::string& data, const char* algorithm) {
  _Block* input = BlockOf(data);
  _Block* signature = BlockNew();
  EXPECT_TRUE(key->GeneratePublicKeySignatureWith(input, signature, algorithm)) << algorithm;
  std::string bytes = AllOf(signature).substr(4);
  BlockFree(signature);
  BlockFree(input);
  return bytes;
}

// An instance of a catalogue method, made and initialised as a set does it.
class HostKeyInstanceT {
 public:
  explicit HostKeyInstanceT(const char* name) : prototype_(CreateHostKeyPrototype(name)) {
    method_ = prototype_->Factory(prototype_);
    method_->Init(method_);
  }
  ~HostKeyInstanceT() {
    method_->Destroy(method_);
    prototype_->Destroy(prototype_);
  }
  _HostKeyMethod* Get() const { return method_; }

  bool Load(const std::string& blob) {
    _Block* block = BlockOf(blob);
    bool loaded = method_->Load(method_, block);
    BlockFree(block);
    return loaded;
  }
  bool Verify(const std::string& hash, const std::string& signature) {
    _Block* h = BlockOf(hash);
    _Block* s = BlockOf(signature);
    bool verified = method_->Verify(method_, h, s);
    BlockFree(s);
    BlockFree(h);
    return verified;
  }
  // The digest as colon-separated hex, as ssh-keygen -E md5 prints it.
  std::string Fingerprint(const std::string& blob) {
    _Block* block = BlockOf(blob);
    _Block* digest = method_->Fingerprint(method_, block);
    std::string hex = digest ? Hex(UnreadOf(digest)) : "", colons;
    for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    if (digest) BlockFree(digest);
    BlockFree(block);
    return colons;
  }

 private:
  _HostKeyMethod* prototype_;
  _HostKeyMethod* method_;
};

// The catalogue's host-key methods and the key type each one takes.
const struct {
  const char* name;
  const char* keyType;
  int canEncrypt;
} kHostKeyMethods[] = {
    {"ssh-ed25519", "ssh-ed25519", 0},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", 0},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", 0},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", 0},
    {"rsa-sha2-512", "ssh-rsa", 1},
    {"rsa-sha2-256", "ssh-rsa", 1},
    {"ssh-dss", "ssh-dss", 1},
    {"ssh-rsa", "ssh-rsa", 1},
};

TEST(HostKeyTest, EveryMethodSignsAndOnlyRsaKeysServeAnExchangeThatNeedsEncrypting) {
  for (const auto& row : kHostKeyMethods) {
    SCOPED_TRACE(row.name);
    _HostKeyMethod* prototype = CreateHostKeyPrototype(row.name);
    ASSERT_NE(nullptr, prototype);
    EXPECT_STREQ(row.name, prototype->name);
    EXPECT_EQ(1, prototype->canSign);
    EXPECT_EQ(row.canEncrypt, prototype->canEncrypt);
    EXPECT_EQ(nullptr, prototype->key);
    prototype->Destroy(prototype);
  }
}

TEST(HostKeyDeathTest, ANameOutsideTheCatalogueIsFatal) {
  EXPECT_DEATH(CreateHostKeyPrototype("rsa-sha2-384"), kFatalReport);
}

// Server keys made by ssh-keygen, against every method: a method loads only
// blobs of its key type (the rsa-sha2 methods take "ssh-rsa" keys), gives
// ssh-keygen's MD5 fingerprint, and verifies only signatures named as it is
// named: an "ssh-rsa" (SHA-1) or "rsa-sha2-256" signature does not pass
// where "rsa-sha2-512" was agreed.
TEST(HostKeyTest, EachMethodTakesItsKeyTypeAndSignaturesUnderItsOwnNameOnly) {
  const struct {
    const char* type;
    const char* bits;
    const char* keyType;
  } keys[] = {
      {"ed25519", "256", "ssh-ed25519"},       {"ecdsa", "256", "ecdsa-sha2-nistp256"},
      {"ecdsa", "384", "ecdsa-sha2-nistp384"}, {"ecdsa", "521", "ecdsa-sha2-nistp521"},
      {"rsa", "2048", "ssh-rsa"},              {"dsa", "1024", "ssh-dss"},
  };
  std::string dir = testsupport::MakeTempDirectory("hostkeys");
  std::string hash = RandomBytes(32);
  for (const auto& key : keys) {
    SCOPED_TRACE(key.keyType);
    std::string path = dir + "/" + key.keyType;
    Output({"ssh-keygen", "-q", "-t", key.type, "-b", key.bits, "-N", "", "-C", "", "-f", path});
    std::string printed = Output({"ssh-keygen", "-l", "-E", "md5", "-f", path + ".pub"});
    size_t at = printed.find("MD5:");
    ASSERT_NE(std::string::npos, at) << printed;
    std::string expected = printed.substr(at + 4, 47);
    PublicKeyT signer;
    ASSERT_TRUE(signer.LoadPrivateKeyFromFile(path.c_str(), nullptr, nullptr));
    std::string blob = BlobOfPublicKeyLine(testsupport::ReadFileText(path + ".pub"));

    for (const auto& row : kHostKeyMethods) {
      SCOPED_TRACE(row.name);
      HostKeyInstanceT method(row.name);
      bool takes = strcmp(row.keyType, key.keyType) == 0;
      ASSERT_EQ(takes, method.Load(blob));
      if (!takes) continue;
      EXPECT_EQ(expected, method.Fingerprint(blob));
      for (const char* const* algorithm = signer.GetPublicKeySignatureAlgorithms(); *algorithm; ++algorithm) {
        SCOPED_TRACE(*algorithm);
        std::string signature = SignatureOf(&signer, hash, *algorithm);
        bool named = strcmp(*algorithm, row.name) == 0;
        EXPECT_EQ(named, method.Verify(hash, signature));
        if (!named) continue;
        std::string damaged = signature;
        damaged.back() = static_cast<char>(damaged.back() ^ 1);
        EXPECT_FALSE(method.Verify(hash, damaged));
        EXPECT_FALSE(method.Verify(RandomBytes(32), signature));
      }
    }
  }
}

// A key exchange whose key is refused must not go on with the key of an
// earlier one, and a kept instance loads the next key afresh.
TEST(HostKeyTest, ARefusedOrKeptKeyLeavesNothingOfTheKeyBefore) {
  PublicKeyT rsa, ed25519;
  ASSERT_TRUE(rsa.GeneratePublicKey("ssh-rsa", 2048));
  ASSERT_TRUE(ed25519.GeneratePublicKey("ssh-ed25519", 0));
  std::string hash = RandomBytes(32);
  std::string signature = SignatureOf(&rsa, hash, "rsa-sha2-512");
  HostKeyInstanceT method("rsa-sha2-512");

  ASSERT_TRUE(method.Load(BlobOfKey(&rsa)));
  EXPECT_TRUE(method.Verify(hash, signature));
  EXPECT_FALSE(method.Load(BlobOfKey(&ed25519)));
  EXPECT_FALSE(method.Verify(hash, signature));

  ASSERT_TRUE(method.Load(BlobOfKey(&rsa)));
  method.Get()->Keep(method.Get());
  EXPECT_FALSE(method.Verify(hash, signature));

  std::string rsaBlob = BlobOfKey(&rsa);
  for (const std::string& bad : {std::string("\x00\x00\x00\x07ssh-foo", 11), std::string("\x00\x00\x00\x07ssh-rsa", 11),
                                 rsaBlob.substr(0, rsaBlob.size() - 1), std::string("\x00\x00\x01\x00ssh-rsa", 11)}) {
    EXPECT_FALSE(method.Load(bad)) << Hex(bad);
    EXPECT_FALSE(method.Verify(hash, signature));
  }
}

}  // namespace
