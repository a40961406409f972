#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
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
  int bits;           // asked of GeneratePublicKey
  int keyBits;        // as OpenSSL counts them
  int signatureSize;  // GetPublicKeySignatureSize
};
const Algorithm kAlgorithms[] = {
    {"ssh-rsa", 1024, 1024, 128},           {"ssh-dss", 1024, 1024, 40},
    {"ssh-ed25519", 256, 256, 64},          {"ecdsa-sha2-nistp256", 256, 256, 64},
    {"ecdsa-sha2-nistp384", 384, 384, 96},  {"ecdsa-sha2-nistp521", 521, 521, 132},
};

const Algorithm& AlgorithmNamed(const std::string& name) {
  for (const Algorithm& algorithm : kAlgorithms)
    if (name == algorithm.name) return algorithm;
  ADD_FAILURE() << "no algorithm " << name;
  return kAlgorithms[0];
}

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
    EXPECT_TRUE(key->GeneratePublicKey(algorithm, AlgorithmNamed(algorithm).bits)) << id;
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

std::string OpenSshOf(PublicKeyT& key, const char* passphrase, const char* comment) {
  std::vector<char> text(kKeyTextSize);
  int size = kKeyTextSize;
  EXPECT_TRUE(key.SavePrivateKeyToOpenSshString(text.data(), &size, passphrase, comment));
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

// A loaded private key's private part lives in OpenSSL's secure heap, which
// is locked and left out of core dumps, and goes from it with the key.
TEST(PublicKeyTest, PrivateKeysLiveInTheSecureHeap) {
  ASSERT_EQ(1, CRYPTO_secure_malloc_initialized());
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    std::string pem(kKeyTextSize, '\0');
    int size = kKeyTextSize;
    ASSERT_TRUE(Generated(algorithm.name).SavePrivateKeyToString(pem.data(), &size, nullptr));
    size_t before = CRYPTO_secure_used();
    {
      PublicKeyT loaded;
      ASSERT_TRUE(loaded.LoadPrivateKeyFromString(pem.c_str(), nullptr, nullptr));
      EXPECT_GT(CRYPTO_secure_used(), before);
    }
    EXPECT_EQ(before, CRYPTO_secure_used());
  }
}

TEST(PublicKeyTest, WithoutAMethodEveryOperationFails) {
  PublicKeyT key;
  EXPECT_STREQ(key.GetPublicKeyMethod(), "");
  EXPECT_EQ(key.GetPublicKeySignatureSize(), 0);
  EXPECT_FALSE(key.GeneratePublicKey("ssh-unknown", 256));
  EXPECT_STREQ(key.GetPublicKeyMethod(), "");
  EXPECT_EQ(key.GetPublicKeySignatureAlgorithms()[0], nullptr);
  EXPECT_FALSE(key.SupportsPublicKeySignatureAlgorithm("ssh-rsa"));
  BlockPtr data = NewBlock("abc");
  BlockPtr out = NewBlock();
  EXPECT_FALSE(key.SavePublicKeyToBlob(out.get()));
  EXPECT_FALSE(key.GeneratePublicKeySignature(data.get(), out.get()));
  EXPECT_FALSE(key.GeneratePublicKeySignatureWith(data.get(), out.get(), "ssh-rsa"));
  EXPECT_FALSE(key.VerifyPublicKeySignature(data.get(), out.get()));
  EXPECT_FALSE(key.VerifyPublicKeySignatureWith(data.get(), out.get(), nullptr));
  EXPECT_EQ(out->length, 0);
  EXPECT_FALSE(key.IsValidPair());
  EXPECT_EQ(key.PublicKeyPreferredHash(data.get(), true), nullptr);
  char buffer[64] = "x";
  int size = sizeof buffer;
  EXPECT_FALSE(key.GeneratePublicKeyFingerprint(buffer, size));
  EXPECT_FALSE(key.GeneratePublicKeyFingerprintSha256(buffer, size));
  EXPECT_FALSE(key.SavePublicKeyToString(buffer, &size));
  EXPECT_FALSE(key.SavePrivateKeyToString(buffer, &size, nullptr));
  EXPECT_FALSE(key.SavePrivateKeyToOpenSshString(buffer, &size, nullptr, ""));
  std::string directory = MakeTempDirectory("nomethod");
  EXPECT_FALSE(key.SavePublicKeyToFile((directory + "/k.pub").c_str(), ""));
  EXPECT_FALSE(key.SavePrivateKeyToFile((directory + "/k").c_str(), nullptr));
  EXPECT_FALSE(key.SavePrivateKeyToOpenSshFile((directory + "/o").c_str(), nullptr, ""));
  EXPECT_FALSE(FileExists(directory + "/k.pub"));
  EXPECT_FALSE(FileExists(directory + "/k"));
  EXPECT_FALSE(FileExists(directory + "/o"));
}

// The curve or the fixed size decides; 0 stands for it.
TEST(PublicKeyTest, GenerationTakesOnlyTheSizesOfTheKeyType) {
  struct Case {
    const char* algorithm;
    int bits;
    bool made;
  };
  const Case cases[] = {
      {"ssh-ed25519", 0, true},           {"ssh-ed25519", 256, true},          {"ssh-ed25519", 255, false},
      {"ecdsa-sha2-nistp256", 0, true},   {"ecdsa-sha2-nistp256", 384, false}, {"ecdsa-sha2-nistp384", 384, true},
      {"ecdsa-sha2-nistp521", 521, true}, {"ecdsa-sha2-nistp521", 512, false}, {"ssh-rsa", 0, false},
  };
  for (const Case& c : cases) {
    PublicKeyT key;
    EXPECT_EQ(key.GeneratePublicKey(c.algorithm, c.bits), c.made) << c.algorithm << " " << c.bits;
    EXPECT_EQ(key.IsValidPair(), c.made) << c.algorithm << " " << c.bits;
  }
}

TEST(PublicKeyTest, GeneratedKeysHaveTheirAlgorithmsShape) {
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& key = Generated(algorithm.name);
    EXPECT_STREQ(key.GetPublicKeyMethod(), algorithm.name);
    EXPECT_EQ(key.GetPublicKeySignatureSize(), algorithm.signatureSize) << algorithm.name;
    EXPECT_TRUE(key.IsValidPair()) << algorithm.name;
    EVP_PKEY* pkey = GetPublicKeyMethodKey(key.GetCurrentMethod());
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), algorithm.keyBits) << algorithm.name;
    std::string blob = BlobOf(key);
    std::string name = algorithm.name;
    EXPECT_EQ(blob.substr(0, 4 + name.size()), std::string("\0\0\0", 3) + static_cast<char>(name.size()) + name);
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
  std::string other = std::string("\0\0\0\x0bssh-unknown", 15) + blob.substr(11);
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
    for (const std::string& text : {PemOf(pair, nullptr), OpenSshOf(pair, nullptr, "")}) {
      SCOPED_TRACE(std::string(algorithm.name) + "\n" + text);
      PublicKeyT matching;
      ASSERT_TRUE(matching.LoadPublicKeyFromString(TextOf(pair).c_str()));
      ASSERT_TRUE(matching.LoadPrivateKeyFromString(text.c_str(), nullptr, nullptr));
      EXPECT_TRUE(matching.IsValidPair());
      EXPECT_EQ(BlobOf(matching), BlobOf(pair));

      PublicKeyT mismatched;
      ASSERT_TRUE(mismatched.LoadPublicKeyFromString(TextOf(otherPair).c_str()));
      ASSERT_TRUE(mismatched.LoadPrivateKeyFromString(text.c_str(), nullptr, nullptr));
      EXPECT_EQ(BlobOf(mismatched), BlobOf(otherPair));  // the public part loaded first stays
      EXPECT_FALSE(mismatched.IsValidPair());

      PublicKeyT alone;
      ASSERT_TRUE(alone.LoadPrivateKeyFromString(text.c_str(), nullptr, nullptr));
      EXPECT_TRUE(alone.IsValidPair());
      // Loading the matching public key again keeps the private part.
      BlockPtr blob = NewBlock(BlobOf(pair));
      ASSERT_TRUE(alone.LoadPublicKeyFromBlob(blob.get()));
      EXPECT_TRUE(alone.IsValidPair());
    }
  }
  PublicKeyT key;
  EXPECT_FALSE(key.LoadPrivateKeyFromString("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                            nullptr, nullptr));
  EXPECT_FALSE(key.LoadPrivateKeyFromString("", nullptr, nullptr));
  // An EC key on a curve without an SSH name.
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
  ASSERT_NE(other, nullptr);
  BIO* pem = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(pem, other, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* text = nullptr;
  long length = BIO_get_mem_data(pem, &text);
  EXPECT_FALSE(key.LoadPrivateKeyFromString(std::string(text, static_cast<size_t>(length)).c_str(), nullptr, nullptr));
  EXPECT_STREQ(key.GetPublicKeyMethod(), "");
  BIO_free(pem);
  EVP_PKEY_free(other);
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

// The signature string a key appends under the named algorithm: its name
// and raw signature.
struct _Signed {
  std::string name;
  std::string raw;
  std::string content;  // what a verifier gets
};

_Signed SignWith(PublicKeyT& key, const std::string& data, const char* algorithm) {
  BlockPtr input = NewBlock(data);
  BlockPtr output = NewBlock();
  _Signed result;
  EXPECT_TRUE(key.GeneratePublicKeySignatureWith(input.get(), output.get(), algorithm)) << algorithm;
  _Block* content = nullptr;
  EXPECT_TRUE(BlockGetStringBlock(output.get(), &content));
  EXPECT_EQ(BlockRemaining(output.get()), 0);
  if (!content) return result;
  BlockPtr owned(content);
  result.content = Unread(content);
  char name[33];
  _Block* raw = nullptr;
  EXPECT_TRUE(BlockGetText(content, name, sizeof name) && BlockGetStringBlock(content, &raw));
  EXPECT_EQ(BlockRemaining(content), 0);
  BlockPtr rawOwned(raw);
  result.name = name;
  if (raw) result.raw = Unread(raw);
  return result;
}

bool VerifyWith(PublicKeyT& key, const std::string& data, const std::string& content, const char* expected) {
  BlockPtr input = NewBlock(data);
  BlockPtr signature = NewBlock(content);
  return key.VerifyPublicKeySignatureWith(input.get(), signature.get(), expected);
}

// An independent check of a raw signature with OpenSSL's one-shot verifier
// (digest null for Ed25519, which signs the message itself).
bool OpensslVerifies(PublicKeyT& key, const EVP_MD* digest, const std::string& data, const std::string& signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool verified = EVP_DigestVerifyInit(context, nullptr, digest, nullptr, GetPublicKeyMethodKey(key.GetCurrentMethod())) == 1 &&
                  EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(context);
  return verified;
}

TEST(PublicKeyTest, EachKeyTypeSignsUnderItsAlgorithms) {
  struct Case {
    const char* type;
    std::vector<std::string> algorithms;  // in preference order
    std::vector<const EVP_MD*> digests;
  };
  const Case cases[] = {
      {"ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}, {EVP_sha512(), EVP_sha256(), EVP_sha1()}},
      {"ssh-dss", {"ssh-dss"}, {EVP_sha1()}},
      {"ssh-ed25519", {"ssh-ed25519"}, {nullptr}},
      {"ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}, {EVP_sha256()}},
      {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}, {EVP_sha384()}},
      {"ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521"}, {EVP_sha512()}},
  };
  const std::string data = "session identifier and request";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    PublicKeyT& key = Generated(c.type);
    std::vector<std::string> listed;
    for (const char* const* name = key.GetPublicKeySignatureAlgorithms(); *name; ++name) listed.push_back(*name);
    EXPECT_EQ(listed, c.algorithms);

    for (size_t i = 0; i < c.algorithms.size(); ++i) {
      const char* algorithm = c.algorithms[i].c_str();
      SCOPED_TRACE(algorithm);
      EXPECT_TRUE(key.SupportsPublicKeySignatureAlgorithm(algorithm));
      EXPECT_STREQ(key.GetPublicKeyTypeOfAlgorithm(algorithm), c.type);
      _Signed made = SignWith(key, data, algorithm);
      EXPECT_EQ(made.name, c.algorithms[i]);
      EXPECT_TRUE(VerifyWith(key, data, made.content, nullptr));
      EXPECT_TRUE(VerifyWith(key, data, made.content, algorithm));
      EXPECT_FALSE(VerifyWith(key, data + "!", made.content, nullptr));
      // The plain calls keep the key type's own name.
      EXPECT_EQ(VerifyContent(key, data, made.content), c.algorithms[i] == c.type);
      for (const std::string& other : c.algorithms) {
        if (other == c.algorithms[i]) continue;
        EXPECT_FALSE(VerifyWith(key, data, made.content, other.c_str())) << other;
      }
      // Another digest under this name fails: the name picks the digest.
      if (c.algorithms.size() > 1) {
        std::string renamed = SignatureContent(c.algorithms[(i + 1) % c.algorithms.size()], made.raw);
        EXPECT_FALSE(VerifyWith(key, data, renamed, nullptr));
      }
      // Raw signatures as OpenSSL takes them (DSA and ECDSA are re-encoded elsewhere).
      if (strncmp(c.type, "ecdsa", 5) != 0 && strcmp(c.type, "ssh-dss") != 0) {
        EXPECT_TRUE(OpensslVerifies(key, c.digests[i], data, made.raw));
      }
    }
    // A name of another key type signs nothing.
    BlockPtr input = NewBlock(data);
    BlockPtr output = NewBlock();
    for (const char* foreign : {"rsa-sha2-256", "ssh-ed25519", "ecdsa-sha2-nistp384", "ssh-unknown"}) {
      if (std::find(c.algorithms.begin(), c.algorithms.end(), foreign) != c.algorithms.end()) continue;
      EXPECT_FALSE(key.GeneratePublicKeySignatureWith(input.get(), output.get(), foreign)) << foreign;
      EXPECT_FALSE(key.SupportsPublicKeySignatureAlgorithm(foreign)) << foreign;
    }
    EXPECT_EQ(output->length, 0);
  }
  PublicKeyT key;
  EXPECT_EQ(key.GetPublicKeyTypeOfAlgorithm("ssh-unknown"), nullptr);
  EXPECT_EQ(key.GetPublicKeyTypeOfAlgorithm("rsa-sha2-256@example"), nullptr);
}

// RFC 5656: string Q of the uncompressed point in the blob; mpint r and
// mpint s, nothing more, in the signature.
TEST(PublicKeyTest, EcdsaBlobsAndSignaturesFollowTheirWireForm) {
  struct Curve {
    const char* name;
    const char* identifier;
    size_t field;
    const EVP_MD* digest;
  };
  const Curve curves[] = {{"ecdsa-sha2-nistp256", "nistp256", 32, EVP_sha256()},
                          {"ecdsa-sha2-nistp384", "nistp384", 48, EVP_sha384()},
                          {"ecdsa-sha2-nistp521", "nistp521", 66, EVP_sha512()}};
  for (const Curve& curve : curves) {
    SCOPED_TRACE(curve.name);
    PublicKeyT& key = Generated(curve.name);
    BlockPtr blob = NewBlock(BlobOf(key));
    char text[33];
    ASSERT_TRUE(BlockGetText(blob.get(), text, sizeof text));
    EXPECT_STREQ(text, curve.name);
    ASSERT_TRUE(BlockGetText(blob.get(), text, sizeof text));
    EXPECT_STREQ(text, curve.identifier);
    _Block* point = nullptr;
    ASSERT_TRUE(BlockGetStringBlock(blob.get(), &point));
    BlockPtr pointOwned(point);
    EXPECT_EQ(BlockRemaining(blob.get()), 0);
    std::string q = Unread(point);
    ASSERT_EQ(q.size(), 1 + 2 * curve.field);
    EXPECT_EQ(q[0], '\x04');

    auto blobWith = [&](const char* identifier, const std::string& encoded) {
      BlockPtr built = NewBlock();
      BlockPutCString(built.get(), curve.name);
      BlockPutCString(built.get(), identifier);
      BlockPutString(built.get(), encoded.data(), static_cast<int32_t>(encoded.size()));
      return Unread(built.get());
    };
    std::string offCurve = q;
    offCurve.back() ^= 0x01;
    std::string compressed = std::string(1, static_cast<char>(0x02 + (q.back() & 1))) + q.substr(1, curve.field);
    const std::pair<const char*, std::string> badBlobs[] = {
        {"other curve identifier", blobWith(curve.name == std::string("ecdsa-sha2-nistp256") ? "nistp384" : "nistp256", q)},
        {"point off the curve", blobWith(curve.identifier, offCurve)},
        {"compressed point", blobWith(curve.identifier, compressed)},
        {"point cut", blobWith(curve.identifier, q.substr(0, q.size() - 1))},
    };
    for (const auto& [what, bad] : badBlobs) {
      PublicKeyT loaded;
      BlockPtr block = NewBlock(bad);
      EXPECT_FALSE(loaded.LoadPublicKeyFromBlob(block.get())) << what;
    }

    const std::string data = "exchange hash";
    _Signed made = SignWith(key, data, curve.name);
    BlockPtr inner = NewBlock(made.raw);
    BIGNUM* r = nullptr;
    BIGNUM* s = nullptr;
    ASSERT_TRUE(BlockGetMpint(inner.get(), &r) && BlockGetMpint(inner.get(), &s));
    EXPECT_EQ(BlockRemaining(inner.get()), 0);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ASSERT_EQ(ECDSA_SIG_set0(sig, BN_dup(r), BN_dup(s)), 1);
    unsigned char* der = nullptr;
    int derSize = i2d_ECDSA_SIG(sig, &der);
    EXPECT_TRUE(OpensslVerifies(key, curve.digest, data, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(derSize))));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);

    auto pairOf = [](const BIGNUM* first, const BIGNUM* second, const std::string& tail) {
      BlockPtr pair = NewBlock();
      BlockPutMpint(pair.get(), first);
      BlockPutMpint(pair.get(), second);
      return Unread(pair.get()) + tail;
    };
    BIGNUM* negative = BN_dup(r);
    BN_set_negative(negative, 1);
    BIGNUM* zero = BN_new();
    BN_zero(zero);
    const std::pair<const char*, std::string> badSignatures[] = {
        {"trailing byte", SignatureContent(curve.name, pairOf(r, s, std::string(1, '\0')))},
        {"swapped", SignatureContent(curve.name, pairOf(s, r, ""))},
        {"negative r", SignatureContent(curve.name, pairOf(negative, s, ""))},
        {"zero s", SignatureContent(curve.name, pairOf(r, zero, ""))},
        {"r only", SignatureContent(curve.name, pairOf(r, s, "").substr(0, made.raw.size() - 1))},
        {"other curve's name", SignatureContent(curve.name == std::string("ecdsa-sha2-nistp256") ? "ecdsa-sha2-nistp384" : "ecdsa-sha2-nistp256", made.raw)},
    };
    EXPECT_TRUE(VerifyContent(key, data, SignatureContent(curve.name, pairOf(r, s, ""))));
    for (const auto& [what, bad] : badSignatures) EXPECT_FALSE(VerifyContent(key, data, bad)) << what;
    BN_free(negative);
    BN_free(zero);
    BN_free(r);
    BN_free(s);
  }
}

// RFC 8709: the raw 32-byte key and the raw 64-byte signature.
TEST(PublicKeyTest, Ed25519BlobsAndSignaturesAreRawBytes) {
  PublicKeyT& key = Generated("ssh-ed25519");
  std::string blob = BlobOf(key);
  ASSERT_EQ(blob.size(), 4 + 11 + 4 + 32u);
  EXPECT_EQ(blob.substr(15, 4), std::string("\0\0\0\x20", 4));
  unsigned char raw[32];
  size_t size = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(GetPublicKeyMethodKey(key.GetCurrentMethod()), raw, &size), 1);
  EXPECT_EQ(blob.substr(19), std::string(reinterpret_cast<char*>(raw), sizeof raw));
  for (const std::string& bad : {blob.substr(0, 15) + std::string("\0\0\0\x1f", 4) + blob.substr(19, 31),
                                 blob.substr(0, 15) + std::string("\0\0\0\x21", 4) + blob.substr(19) + "x"}) {
    PublicKeyT loaded;
    BlockPtr block = NewBlock(bad);
    EXPECT_FALSE(loaded.LoadPublicKeyFromBlob(block.get()));
  }

  _Signed made = SignWith(key, "message", "ssh-ed25519");
  ASSERT_EQ(made.raw.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(key, nullptr, "message", made.raw));
  EXPECT_FALSE(VerifyContent(key, "message", SignatureContent("ssh-ed25519", made.raw.substr(1))));
  EXPECT_FALSE(VerifyContent(key, "message", SignatureContent("ssh-ed25519", made.raw + "x")));
  EXPECT_FALSE(VerifyContent(key, "message", SignatureContent("ssh-rsa", made.raw)));
  // Ed25519 signatures are deterministic.
  EXPECT_EQ(SignWith(key, "message", "ssh-ed25519").raw, made.raw);
}

TEST(PublicKeyTest, Sha256FingerprintIsUnpaddedBase64OfTheBlobDigest) {
  for (const Algorithm& algorithm : kAlgorithms) {
    PublicKeyT& key = Generated(algorithm.name);
    char full[kFingerprintSha256Size];
    ASSERT_TRUE(key.GeneratePublicKeyFingerprintSha256(full, sizeof full));
    EXPECT_TRUE(std::regex_match(full, std::regex("SHA256:[A-Za-z0-9+/]{43}"))) << full;

    std::string blob = BlobOf(key);
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_sha256(), nullptr), 1);
    unsigned char encoded[45];
    ASSERT_EQ(EVP_EncodeBlock(encoded, digest, sizeof digest), 44);
    EXPECT_EQ(std::string(full), "SHA256:" + std::string(reinterpret_cast<char*>(encoded), 43));

    char cut[12];
    ASSERT_TRUE(key.GeneratePublicKeyFingerprintSha256(cut, sizeof cut));
    EXPECT_EQ(std::string(cut), std::string(full, sizeof cut - 1));
  }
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
