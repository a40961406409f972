#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "connection/PublicKey.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::MakeTempDirectory;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

struct Algorithm {
  const char* name;
  int bits;
  int signatureSize;
};
const Algorithm kAlgorithms[] = {{"ssh-rsa", 1024, 128}, {"ssh-dss", 1024, 40}};

struct BlockDeleter {
  void operator()(_Block* block) const { BlockFree(block); }
};
using BlockPtr = std::unique_ptr<_Block, BlockDeleter>;

BlockPtr NewBlock(const std::string& bytes = "") {
  BlockPtr block(BlockNew());
  BlockPutBytes(block.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
  return block;
}

std::string Unread(const _Block* block) {
  return std::string(reinterpret_cast<const char*>(block->data + block->readPosition),
                     static_cast<size_t>(block->length - block->readPosition));
}

// Pairs generated once per test process, two of each algorithm.
PublicKeyT& Generated(const char* algorithm, int which = 0) {
  static std::map<std::string, std::unique_ptr<PublicKeyT>> keys;
  std::string id = std::string(algorithm) + "#" + std::to_string(which);
  std::unique_ptr<PublicKeyT>& key = keys[id];
  if (!key) {
    key = std::make_unique<PublicKeyT>();
    int bits = 1024;
    EXPECT_TRUE(key->GeneratePublicKey(algorithm, bits)) << id;
  }
  return *key;
}

std::string BlobOf(PublicKeyT& key) {
  BlockPtr blob = NewBlock();
  EXPECT_TRUE(key.SavePublicKeyToBlob(blob.get()));
  return Unread(blob.get());
}

std::string TextOf(PublicKeyT& key) {
  std::vector<char> text(kKeyTextSize);
  int size = kKeyTextSize;
  EXPECT_TRUE(key.SavePublicKeyToString(text.data(), &size));
  return text.data();
}

std::string PemOf(PublicKeyT& key, const char* passphrase) {
  std::vector<char> text(kKeyTextSize);
  int size = kKeyTextSize;
  EXPECT_TRUE(key.SavePrivateKeyToString(text.data(), &size, passphrase));
  EXPECT_EQ(size, static_cast<int>(strlen(text.data())) + 1);
  return text.data();
}

// The signature string's content (name and raw signature), as a verifier gets it.
std::string SignatureContent(const std::string& name, const std::string& raw) {
  BlockPtr block = NewBlock();
  BlockPutCString(block.get(), name.c_str());
  BlockPutString(block.get(), raw.data(), static_cast<int32_t>(raw.size()));
  return Unread(block.get());
}

// Signs data; returns the raw signature taken out of the appended signature string.
std::string SignRaw(PublicKeyT& key, const std::string& data) {
  BlockPtr input = NewBlock(data);
  BlockPtr output = NewBlock();
  EXPECT_TRUE(key.GeneratePublicKeySignature(input.get(), output.get()));
  _Block* content = nullptr;
  EXPECT_TRUE(BlockGetStringBlock(output.get(), &content));
  EXPECT_EQ(BlockRemaining(output.get()), 0);
  BlockPtr owned(content);
  char name[33];
  EXPECT_TRUE(BlockGetText(content, name, sizeof name));
  EXPECT_STREQ(name, key.GetPublicKeyMethod());
  _Block* raw = nullptr;
  EXPECT_TRUE(BlockGetStringBlock(content, &raw));
  BlockPtr rawOwned(raw);
  return Unread(raw);
}

bool VerifyContent(PublicKeyT& key, const std::string& data, const std::string& content) {
  BlockPtr input = NewBlock(data);
  BlockPtr signature = NewBlock(content);
  return key.VerifyPublicKeySignature(input.get(), signature.get());
}

int SupplyPassphrase(char* buffer, int size, int, void* data) {
  const char* passphrase = static_cast<const char*>(data);
  int length = static_cast<int>(strlen(passphrase));
  if (length > size) return -1;
  memcpy(buffer, passphrase, static_cast<size_t>(length));
  return length;
}

TEST(PublicKeyTest, WithoutAMethodEveryOperationFails) {
  PublicKeyT key;
  EXPECT_STREQ(key.GetPublicKeyMethod(), "");
  EXPECT_EQ(key.GetPublicKeySignatureSize(), 0);
  EXPECT_FALSE(key.GeneratePublicKey("ssh-ed25519", 256));
  EXPECT_STREQ(key.GetPublicKeyMethod(), "");
  BlockPtr data = NewBlock("abc");
  BlockPtr out = NewBlock();
  EXPECT_FALSE(key.SavePublicKeyToBlob(out.get()));
  EXPECT_FALSE(key.GeneratePublicKeySignature(data.get(), out.get()));
  EXPECT_FALSE(key.VerifyPublicKeySignature(data.get(), out.get()));
  EXPECT_EQ(out->length, 0);
  EXPECT_FALSE(key.IsValidPair());
  EXPECT_EQ(key.PublicKeyPreferredHash(data.get(), true), nullptr);
  char buffer[64] = "x";
  int size = sizeof buffer;
  EXPECT_FALSE(key.GeneratePublicKeyFingerprint(buffer, size));
  EXPECT_FALSE(key.SavePublicKeyToString(buffer, &size));
  EXPECT_FALSE(key.SavePrivateKeyToString(buffer, &size, nullptr));
  std::string directory = MakeTempDirectory("nomethod");
  EXPECT_FALSE(key.SavePublicKeyToFile((directory + "/k.pub").c_str(), ""));
  EXPECT_FALSE(key.SavePrivateKeyToFile((directory + "/k").c_str(), nullptr));
  EXPECT_FALSE(FileExists(directory + "/k.pub"));
  EXPECT_FALSE(FileExists(directory + "/k"));
}

TEST(PublicKeyTest, GeneratedKeysHaveTheirAlgorithmsShape) {
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& key = Generated(algorithm.name);
    EXPECT_STREQ(key.GetPublicKeyMethod(), algorithm.name);
    EXPECT_EQ(key.GetPublicKeySignatureSize(), algorithm.signatureSize) << algorithm.name;
    EXPECT_TRUE(key.IsValidPair()) << algorithm.name;
    EVP_PKEY* pkey = GetPublicKeyMethodKey(key.GetCurrentMethod());
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), algorithm.bits) << algorithm.name;
    std::string blob = BlobOf(key);
    EXPECT_EQ(blob.substr(0, 11), std::string("\0\0\0\7", 4) + algorithm.name);
  }
  BIGNUM* e = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(GetPublicKeyMethodKey(Generated("ssh-rsa").GetCurrentMethod()),
                                    OSSL_PKEY_PARAM_RSA_E, &e));
  EXPECT_TRUE(BN_is_word(e, 17));
  BN_free(e);
  BIGNUM* q = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(GetPublicKeyMethodKey(Generated("ssh-dss").GetCurrentMethod()),
                                    OSSL_PKEY_PARAM_FFC_Q, &q));
  EXPECT_EQ(BN_num_bits(q), 160);
  BN_free(q);
}

TEST(PublicKeyTest, BlobAndTextRoundTripAndRewindToTheMark) {
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& key = Generated(algorithm.name);
    std::string blob = BlobOf(key);

    BlockPtr framed = NewBlock("xyz" + blob + "tail");
    BlockSkip(framed.get(), 3);
    BlockSetMark(framed.get());
    PublicKeyT loaded;
    ASSERT_TRUE(loaded.LoadPublicKeyFromBlob(framed.get())) << algorithm.name;
    EXPECT_EQ(framed->readPosition, 3);  // back at the mark
    EXPECT_STREQ(loaded.GetPublicKeyMethod(), algorithm.name);
    EXPECT_EQ(BlobOf(loaded), blob);
    EXPECT_FALSE(loaded.IsValidPair());  // public part only

    std::string text = TextOf(key);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(text.size(), (blob.size() + 2) / 3 * 4);
    PublicKeyT fromText;
    ASSERT_TRUE(fromText.LoadPublicKeyFromString(text.c_str()));
    EXPECT_EQ(BlobOf(fromText), blob);

    // The text needs 2 x blob length + 1 < size.
    std::vector<char> buffer(2 * blob.size() + 2);
    int size = static_cast<int>(2 * blob.size() + 1);
    EXPECT_FALSE(key.SavePublicKeyToString(buffer.data(), &size));
    size = static_cast<int>(buffer.size());
    ASSERT_TRUE(key.SavePublicKeyToString(buffer.data(), &size));
    EXPECT_EQ(size, static_cast<int>(text.size()) + 1);
    EXPECT_EQ(text, buffer.data());
  }
  PublicKeyT bad;
  EXPECT_FALSE(bad.LoadPublicKeyFromString("not base64 at all!"));
  EXPECT_FALSE(bad.LoadPublicKeyFromString(""));
}

TEST(PublicKeyTest, BlobOfAnUnknownAlgorithmLeavesNoMethod) {
  PublicKeyT key;
  key.CopyPublicKey(&Generated("ssh-rsa"));
  std::string blob = BlobOf(key);
  std::string other = std::string("\0\0\0\x0bssh-ed25519", 15) + blob.substr(11);
  BlockPtr block = NewBlock(other);
  EXPECT_FALSE(key.LoadPublicKeyFromBlob(block.get()));
  EXPECT_STREQ(key.GetPublicKeyMethod(), "");
  std::string withNul = std::string("\0\0\0\x08ssh-rsa\0", 12) + blob.substr(11);
  block = NewBlock(withNul);
  EXPECT_FALSE(key.LoadPublicKeyFromBlob(block.get()));
}

TEST(PublicKeyTest, PublicKeyFileNeedsASpaceAfterTheKeyText) {
  PublicKeyT& key = Generated("ssh-rsa");
  std::string text = TextOf(key);
  std::string directory = MakeTempDirectory("pubfile");

  std::string saved = directory + "/saved.pub";
  ASSERT_TRUE(key.SavePublicKeyToFile(saved.c_str(), ""));
  EXPECT_EQ(ReadFileText(saved), "ssh-rsa " + text + " ");

  struct Case {
    std::string content;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"ssh-rsa " + text + " ", true},
      {"ssh-rsa " + text + " user@host\n", true},
      {"anything " + text + " comment with spaces", true},
      {"ssh-rsa " + text, false},
      {"ssh-rsa " + text + "\n", false},
      {"ssh-rsa " + text + "\r\n", false},
      {text + " ", false},
      {"", false},
      {"ssh-rsa " + text.substr(0, 40) + " cut", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = directory + "/case" + std::to_string(i) + ".pub";
    WriteFileText(path, cases[i].content);
    PublicKeyT loaded;
    EXPECT_EQ(loaded.LoadPublicKeyFromFile(path.c_str()), cases[i].loads) << "case " << i;
    if (cases[i].loads) {
      EXPECT_EQ(BlobOf(loaded), BlobOf(key)) << "case " << i;
    }
  }
  PublicKeyT loaded;
  EXPECT_TRUE(loaded.LoadPublicKeyFromFile(saved.c_str()));
  EXPECT_FALSE(loaded.LoadPublicKeyFromFile((directory + "/missing.pub").c_str()));
}

TEST(PublicKeyTest, FingerprintIsMd5HexPairsCutByTheBuffer) {
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& key = Generated(algorithm.name);
    char full[kFingerprintSize];
    ASSERT_TRUE(key.GeneratePublicKeyFingerprint(full, sizeof full));
    EXPECT_EQ(strlen(full), 47u);
    EXPECT_TRUE(std::regex_match(full, std::regex("([0-9a-f]{2}:){15}[0-9a-f]{2}"))) << full;

    BlockPtr blob = NewBlock(BlobOf(key));
    BlockPtr digest(key.PublicKeyPreferredHash(blob.get(), true));
    ASSERT_NE(digest, nullptr);
    char first[3];
    snprintf(first, sizeof first, "%02x", digest->data[0]);
    EXPECT_EQ(std::string(full, 2), first);

    for (int size : {20, 47, 2, 1}) {
      std::vector<char> cut(static_cast<size_t>(size), 'Z');
      ASSERT_TRUE(key.GeneratePublicKeyFingerprint(cut.data(), size));
      EXPECT_EQ(std::string(cut.data()), std::string(full, static_cast<size_t>(size - 1))) << size;
    }
  }
}

TEST(PublicKeyTest, PreferredHashDigestsTheUnreadBytes) {
  PublicKeyT& key = Generated("ssh-dss");
  struct Case {
    bool md5;
    const char* hex;
  };
  const Case cases[] = {{true, "900150983cd24fb0d6963f7d28e17f72"},
                        {false, "a9993e364706816aba3e25717850c26c9cd0d89d"}};
  for (const Case& c : cases) {
    BlockPtr data = NewBlock("..abc");
    BlockSkip(data.get(), 2);
    BlockPtr digest(key.PublicKeyPreferredHash(data.get(), c.md5));
    ASSERT_NE(digest, nullptr);
    std::string hex;
    for (int32_t i = 0; i < digest->length; ++i) {
      char pair[3];
      snprintf(pair, sizeof pair, "%02x", digest->data[i]);
      hex += pair;
    }
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(data->readPosition, 2);
  }
}

TEST(PublicKeyTest, PrivateKeyAfterAPublicKeyKeepsThePublicPart) {
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& pair = Generated(algorithm.name, 0);
    PublicKeyT& otherPair = Generated(algorithm.name, 1);
    std::string pem = PemOf(pair, nullptr);

    PublicKeyT matching;
    ASSERT_TRUE(matching.LoadPublicKeyFromString(TextOf(pair).c_str()));
    ASSERT_TRUE(matching.LoadPrivateKeyFromString(pem.c_str(), nullptr, nullptr));
    EXPECT_TRUE(matching.IsValidPair()) << algorithm.name;
    EXPECT_EQ(BlobOf(matching), BlobOf(pair));

    PublicKeyT mismatched;
    ASSERT_TRUE(mismatched.LoadPublicKeyFromString(TextOf(otherPair).c_str()));
    ASSERT_TRUE(mismatched.LoadPrivateKeyFromString(pem.c_str(), nullptr, nullptr));
    EXPECT_EQ(BlobOf(mismatched), BlobOf(otherPair));  // the public part loaded first stays
    EXPECT_FALSE(mismatched.IsValidPair()) << algorithm.name;

    PublicKeyT alone;
    ASSERT_TRUE(alone.LoadPrivateKeyFromString(pem.c_str(), nullptr, nullptr));
    EXPECT_TRUE(alone.IsValidPair());
    // Loading the matching public key again keeps the private part.
    BlockPtr blob = NewBlock(BlobOf(pair));
    ASSERT_TRUE(alone.LoadPublicKeyFromBlob(blob.get()));
    EXPECT_TRUE(alone.IsValidPair());
  }
  PublicKeyT key;
  EXPECT_FALSE(key.LoadPrivateKeyFromString("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                            nullptr, nullptr));
  EXPECT_FALSE(key.LoadPrivateKeyFromString("", nullptr, nullptr));
}

TEST(PublicKeyTest, PrivatePemIsEncryptedOnlyUnderAPassphrase) {
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& pair = Generated(algorithm.name);
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
      std::string plain = PemOf(pair, none);
      EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << plain;
      PublicKeyT loaded;
      ASSERT_TRUE(loaded.LoadPrivateKeyFromString(plain.c_str(), nullptr, nullptr));
      EXPECT_EQ(BlobOf(loaded), BlobOf(pair));
    }

    std::string sealed = PemOf(pair, "correct horse");
    EXPECT_EQ(sealed.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << sealed;
    PublicKeyT loaded;
    EXPECT_FALSE(loaded.LoadPrivateKeyFromString(sealed.c_str(), nullptr, nullptr));
    char wrong[] = "wrong horse";
    EXPECT_FALSE(loaded.LoadPrivateKeyFromString(sealed.c_str(), SupplyPassphrase, wrong));
    char right[] = "correct horse";
    ASSERT_TRUE(loaded.LoadPrivateKeyFromString(sealed.c_str(), SupplyPassphrase, right));
    EXPECT_EQ(BlobOf(loaded), BlobOf(pair));
    EXPECT_TRUE(loaded.IsValidPair());

    // A PEM that does not fit is not cut into a broken key.
    char small[100] = "x";
    int size = sizeof small;
    EXPECT_FALSE(pair.SavePrivateKeyToString(small, &size, nullptr));
    EXPECT_EQ(size, 100);
    EXPECT_STREQ(small, "");
  }
}

TEST(PublicKeyTest, PrivateKeyFilesAreOwnerOnly) {
  PublicKeyT& pair = Generated("ssh-rsa");
  std::string directory = MakeTempDirectory("privfile");
  std::string path = directory + "/id";
  WriteFileText(path, "old contents");
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(pair.SavePrivateKeyToFile(path.c_str(), nullptr));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileText(path), PemOf(pair, nullptr));

  std::string fresh = directory + "/fresh";
  ASSERT_TRUE(pair.SavePrivateKeyToFile(fresh.c_str(), "pass"));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PublicKeyT loaded;
  char passphrase[] = "pass";
  ASSERT_TRUE(loaded.LoadPrivateKeyFromFile(fresh.c_str(), SupplyPassphrase, passphrase));
  EXPECT_TRUE(loaded.IsValidPair());
  EXPECT_EQ(BlobOf(loaded), BlobOf(pair));

  // A key without a private part cannot be exported; the file it would replace stays.
  PublicKeyT publicOnly;
  ASSERT_TRUE(publicOnly.LoadPublicKeyFromString(TextOf(pair).c_str()));
  EXPECT_FALSE(publicOnly.SavePrivateKeyToFile(path.c_str(), nullptr));
  EXPECT_EQ(ReadFileText(path), PemOf(pair, nullptr));

  std::string empty = directory + "/empty";
  WriteFileText(empty, "");
  EXPECT_FALSE(loaded.LoadPrivateKeyFromFile(empty.c_str(), nullptr, nullptr));
  EXPECT_FALSE(loaded.LoadPrivateKeyFromFile((directory + "/missing").c_str(), nullptr, nullptr));
}

TEST(PublicKeyTest, RsaSignatureShortOfTheModulusVerifiesLongerFails) {
  PublicKeyT& key = Generated("ssh-rsa");
  std::string data, raw;
  // About one signature in 128 to 256 starts with a zero byte.
  for (int i = 0; i < 4000; ++i) {
    data = "message " + std::to_string(i);
    raw = SignRaw(key, data);
    ASSERT_EQ(raw.size(), 128u);
    if (raw[0] == '\0') break;
  }
  ASSERT_EQ(raw[0], '\0') << "no signature with a leading zero byte found";
  EXPECT_TRUE(VerifyContent(key, data, SignatureContent("ssh-rsa", raw)));
  EXPECT_TRUE(VerifyContent(key, data, SignatureContent("ssh-rsa", raw.substr(1))));
  EXPECT_FALSE(VerifyContent(key, data, SignatureContent("ssh-rsa", std::string(1, '\0') + raw)));
  EXPECT_FALSE(VerifyContent(key, data, SignatureContent("ssh-dss", raw)));
  EXPECT_FALSE(VerifyContent(key, data + ".", SignatureContent("ssh-rsa", raw)));
}

TEST(PublicKeyTest, DssSignatureIsFortyBytesWithRightAlignedHalves) {
  PublicKeyT& key = Generated("ssh-dss");
  BlockPtr data = NewBlock("payload");
  BlockPtr output = NewBlock();
  ASSERT_TRUE(key.GeneratePublicKeySignature(data.get(), output.get()));
  ASSERT_EQ(output->length, 4 + 55);
  uint32_t outer = 0;
  ASSERT_TRUE(BlockGetUint32(output.get(), &outer));
  EXPECT_EQ(outer, 55u);
  std::string content = Unread(output.get());
  EXPECT_TRUE(VerifyContent(key, "payload", content));

  std::string raw = SignRaw(key, "payload");
  ASSERT_EQ(raw.size(), 40u);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"41 bytes", SignatureContent("ssh-dss", raw + "x")},
      {"39 bytes", SignatureContent("ssh-dss", raw.substr(1))},
      {"rsa name", SignatureContent("ssh-rsa", raw)},
      {"halves swapped", SignatureContent("ssh-dss", raw.substr(20) + raw.substr(0, 20))},
      {"name only", std::string("\0\0\0\7ssh-dss", 11)},
  };
  for (const Case& c : cases) EXPECT_FALSE(VerifyContent(key, "payload", c.content)) << c.name;

  // About one r in 128 to 256 has a zero top byte; it must still take 20 bytes.
  std::string message;
  for (int i = 0; i < 4000; ++i) {
    message = "message " + std::to_string(i);
    raw = SignRaw(key, message);
    ASSERT_EQ(raw.size(), 40u);
    if (raw[0] == '\0') break;
  }
  ASSERT_EQ(raw[0], '\0') << "no signature with a short r found";
  EXPECT_TRUE(VerifyContent(key, message, SignatureContent("ssh-dss", raw)));
  // Checked independently: r and s as OpenSSL's DER signature over SHA-1.
  DSA_SIG* sig = DSA_SIG_new();
  ASSERT_TRUE(DSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 20, nullptr),
                           BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 20, 20, nullptr)));
  const BIGNUM* r = nullptr;
  DSA_SIG_get0(sig, &r, nullptr);
  EXPECT_LT(BN_num_bytes(r), 20);
  unsigned char* der = nullptr;
  int derSize = i2d_DSA_SIG(sig, &der);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha1(), nullptr,
                                 GetPublicKeyMethodKey(key.GetCurrentMethod())),
            1);
  EXPECT_EQ(EVP_DigestVerify(context, der, static_cast<size_t>(derSize),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  DSA_SIG_free(sig);
}

TEST(PublicKeyTest, CopiesOwnTheirKeys) {
  for (const Algorithm& algorithm : kAlgorithms) {
    auto original = std::make_unique<PublicKeyT>();
    original->CopyPublicKey(&Generated(algorithm.name));
    ASSERT_TRUE(original->IsValidPair());
    std::string blob = BlobOf(*original);

    PublicKeyT copied;
    copied.CopyPublicKey(original.get());
    PublicKeyT constructed(*original);
    PublicKeyT assigned;
    assigned = *original;
    assigned = assigned;
    original.reset();  // the copies must not depend on it
    for (PublicKeyT* copy : {&copied, &constructed, &assigned}) {
      EXPECT_STREQ(copy->GetPublicKeyMethod(), algorithm.name);
      EXPECT_TRUE(copy->IsValidPair());
      EXPECT_EQ(BlobOf(*copy), blob);
    }
    copied.ResetPublicKeyMethod();
    EXPECT_STREQ(copied.GetPublicKeyMethod(), algorithm.name);
    EXPECT_FALSE(copied.IsValidPair());
    EXPECT_TRUE(constructed.IsValidPair());
    PublicKeyT empty;
    constructed.CopyPublicKey(&empty);
    EXPECT_STREQ(constructed.GetPublicKeyMethod(), "");
  }
}

// Random and truncated input from the network never crashes a key and never
// verifies.
TEST(PublicKeyTest, DamagedBlobsAndSignaturesFailSafely) {
  std::mt19937 random(7031);
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& key = Generated(algorithm.name);
    std::string blob = BlobOf(key);
    for (size_t length = 0; length < blob.size(); ++length) {
      PublicKeyT loaded;
      BlockPtr cut = NewBlock(blob.substr(0, length));
      EXPECT_FALSE(loaded.LoadPublicKeyFromBlob(cut.get())) << algorithm.name << " prefix " << length;
    }
    for (int round = 0; round < 300; ++round) {
      std::string damaged = blob;
      for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
        damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
      PublicKeyT loaded;
      BlockPtr block = NewBlock(damaged);
      if (loaded.LoadPublicKeyFromBlob(block.get())) {
        std::string noise(static_cast<size_t>(algorithm.signatureSize), '\0');
        for (char& c : noise) c = static_cast<char>(random());
        EXPECT_FALSE(VerifyContent(loaded, "data", SignatureContent(algorithm.name, noise)));
      }
    }

    std::string content = SignatureContent(algorithm.name, SignRaw(key, "data"));
    ASSERT_TRUE(VerifyContent(key, "data", content));
    for (size_t length = 0; length < content.size(); ++length)
      EXPECT_FALSE(VerifyContent(key, "data", content.substr(0, length))) << algorithm.name << " " << length;
    for (int round = 0; round < 300; ++round) {
      std::string damaged = content;
      damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
      EXPECT_FALSE(VerifyContent(key, "data", damaged)) << algorithm.name << " round " << round;
    }
    for (int round = 0; round < 100; ++round) {
      std::string noise(random() % 300, '\0');
      for (char& c : noise) c = static_cast<char>(random() % 3 == 0 ? 0 : random());
      PublicKeyT loaded;
      BlockPtr block = NewBlock(noise);
      EXPECT_FALSE(loaded.LoadPublicKeyFromBlob(block.get()));
      EXPECT_FALSE(VerifyContent(key, "data", noise));
      EXPECT_FALSE(loaded.LoadPrivateKeyFromString(noise.c_str(), nullptr, nullptr));
      EXPECT_FALSE(loaded.LoadPublicKeyFromString(noise.c_str()));
    }
  }
}

TEST(PublicKeyDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        _PublicKeyMethod* prototype = CreateRsaPublicKeyMethod();
        _Block* data = BlockNew();
        prototype->Sign(prototype, data, data);  // a prototype has no key state
      },
      "");
  EXPECT_DEATH(
      {
        PublicKeyT key;
        key.VerifyPublicKeySignature(nullptr, nullptr);
      },
      "");
}

}  // namespace
