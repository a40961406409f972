// Keys and signatures against the real tools: ssh-keygen and openssl.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection/PublicKey.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::MakeTempDirectory;
using testsupport::ReadFileText;
using testsupport::RunCommand;
using testsupport::WriteFileText;

struct Algorithm {
  const char* name;     // SSH name
  int bits;
  const char* keygen;   // ssh-keygen -t
  const char* label;    // ssh-keygen -l key type
};
const Algorithm kAlgorithms[] = {{"ssh-rsa", 2048, "rsa", "(RSA)"}, {"ssh-dss", 1024, "dsa", "(DSA)"}};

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

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

CommandResult RunTool(const std::vector<std::string>& argv) {
  CommandResult result = RunCommand(argv);
  std::string command;
  for (const std::string& a : argv) command += a + " ";
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
  return result;
}

// Pairs generated here once per test process.
PublicKeyT& Ours(const Algorithm& algorithm) {
  static std::unique_ptr<PublicKeyT> keys[2];
  std::unique_ptr<PublicKeyT>& key = keys[&algorithm - kAlgorithms];
  if (!key) {
    key = std::make_unique<PublicKeyT>();
    EXPECT_TRUE(key->GeneratePublicKey(algorithm.name, algorithm.bits));
  }
  return *key;
}

std::string Fingerprint(PublicKeyT& key) {
  char fingerprint[kFingerprintSize];
  EXPECT_TRUE(key.GeneratePublicKeyFingerprint(fingerprint, sizeof fingerprint));
  return fingerprint;
}

std::string PublicLine(PublicKeyT& key) {
  std::vector<char> text(kKeyTextSize);
  int size = kKeyTextSize;
  EXPECT_TRUE(key.SavePublicKeyToString(text.data(), &size));
  return std::string(key.GetPublicKeyMethod()) + " " + text.data();
}

// ssh-keygen's MD5 fingerprint of a key file, without its "MD5:" prefix.
std::string KeygenFingerprint(const std::string& path, const Algorithm& algorithm) {
  std::vector<std::string> fields = Fields(Trim(RunTool({"ssh-keygen", "-l", "-E", "md5", "-f", path}).out));
  EXPECT_GE(fields.size(), 3u);
  if (fields.size() < 3) return "";
  EXPECT_EQ(fields[0], std::to_string(algorithm.bits));
  EXPECT_EQ(fields.back(), algorithm.label);
  EXPECT_EQ(fields[1].rfind("MD5:", 0), 0u) << fields[1];
  return fields[1].substr(4);
}

int SupplyPassphrase(char* buffer, int size, int, void* data) {
  const char* passphrase = static_cast<const char*>(data);
  int length = static_cast<int>(strlen(passphrase));
  if (length > size) return -1;
  memcpy(buffer, passphrase, static_cast<size_t>(length));
  return length;
}

// The raw signature inside the signature string a key appends.
std::string SignRaw(PublicKeyT& key, const std::string& data) {
  BlockPtr input = NewBlock(data);
  BlockPtr output = NewBlock();
  EXPECT_TRUE(key.GeneratePublicKeySignature(input.get(), output.get()));
  uint32_t outer = 0;
  char name[33] = "";
  _Block* raw = nullptr;
  EXPECT_TRUE(BlockGetUint32(output.get(), &outer) && BlockGetText(output.get(), name, sizeof name) &&
              BlockGetStringBlock(output.get(), &raw));
  EXPECT_EQ(outer, static_cast<uint32_t>(output->length - 4));
  EXPECT_STREQ(name, key.GetPublicKeyMethod());
  if (!raw) return "";
  BlockPtr owned(raw);
  return Unread(raw);
}

bool VerifyRaw(PublicKeyT& key, const std::string& data, const std::string& raw) {
  BlockPtr input = NewBlock(data);
  BlockPtr signature = NewBlock();
  BlockPutCString(signature.get(), key.GetPublicKeyMethod());
  BlockPutString(signature.get(), raw.data(), static_cast<int32_t>(raw.size()));
  return key.VerifyPublicKeySignature(input.get(), signature.get());
}

// DSA signatures: r||s of 20 bytes each here, DER for openssl.
std::string RawToDer(const std::string& raw) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  DSA_SIG* sig = DSA_SIG_new();
  DSA_SIG_set0(sig, BN_bin2bn(bytes, 20, nullptr), BN_bin2bn(bytes + 20, 20, nullptr));
  unsigned char* der = nullptr;
  int size = i2d_DSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  DSA_SIG_free(sig);
  return out;
}

std::string DerToRaw(const std::string& der) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  if (!sig) return "";
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  DSA_SIG_get0(sig, &r, &s);
  unsigned char raw[40];
  EXPECT_EQ(BN_bn2binpad(r, raw, 20), 20);
  EXPECT_EQ(BN_bn2binpad(s, raw + 20, 20), 20);
  DSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

std::string RandomData(size_t size) {
  std::string data(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(size));
  return data;
}

// Signatures cross between this code and openssl over one private key file.
void CheckSignaturesWithOpenssl(PublicKeyT& key, const std::string& keyFile, const std::string& directory,
                                bool dsa) {
  std::string data = RandomData(1000);
  std::string dataFile = directory + "/data";
  WriteFileText(dataFile, data);
  std::string publicPem = directory + "/public.pem";
  RunTool({"openssl", "pkey", "-in", keyFile, "-pubout", "-out", publicPem});

  std::string ours = SignRaw(key, data);
  std::string ourFile = directory + "/ours.sig";
  WriteFileText(ourFile, dsa ? RawToDer(ours) : ours);
  CommandResult verified =
      RunTool({"openssl", "dgst", "-sha1", "-verify", publicPem, "-signature", ourFile, dataFile});
  EXPECT_NE(verified.out.find("Verified OK"), std::string::npos) << verified.out;
  CommandResult pkeyutl = RunTool({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publicPem, "-rawin",
                               "-digest", "sha1", "-in", dataFile, "-sigfile", ourFile});
  EXPECT_NE(pkeyutl.out.find("Signature Verified Successfully"), std::string::npos) << pkeyutl.out;
  // A damaged signature is refused by openssl as well: the check can fail.
  std::string damaged = ours;
  damaged[damaged.size() / 2] ^= 0x01;
  WriteFileText(ourFile, dsa ? RawToDer(damaged) : damaged);
  EXPECT_NE(RunCommand({"openssl", "dgst", "-sha1", "-verify", publicPem, "-signature", ourFile, dataFile})
                .exitCode,
            0);

  std::string theirFile = directory + "/theirs.sig";
  RunTool({"openssl", "dgst", "-sha1", "-sign", keyFile, "-out", theirFile, dataFile});
  std::string theirs = ReadFileText(theirFile);
  std::string raw = dsa ? DerToRaw(theirs) : theirs;
  // Verified by a key that holds only the public part.
  BlockPtr blob = NewBlock();
  ASSERT_TRUE(key.SavePublicKeyToBlob(blob.get()));
  PublicKeyT publicOnly;
  ASSERT_TRUE(publicOnly.LoadPublicKeyFromBlob(blob.get()));
  EXPECT_TRUE(VerifyRaw(publicOnly, data, raw));
  EXPECT_FALSE(VerifyRaw(publicOnly, data + "x", raw));
}

TEST(KeyInteropTest, KeysSavedHereAreReadBySshKeygen) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    PublicKeyT& key = Ours(algorithm);
    std::string directory = MakeTempDirectory(algorithm.keygen);
    std::string publicFile = directory + "/id.pub";
    std::string privateFile = directory + "/id";
    std::string sealedFile = directory + "/id-sealed";
    ASSERT_TRUE(key.SavePublicKeyToFile(publicFile.c_str(), "user@quillmere"));
    ASSERT_TRUE(key.SavePrivateKeyToFile(privateFile.c_str(), nullptr));
    ASSERT_TRUE(key.SavePrivateKeyToFile(sealedFile.c_str(), "open sesame"));

    std::string line = PublicLine(key);
    EXPECT_EQ(Trim(RunTool({"ssh-keygen", "-y", "-f", privateFile}).out), line);
    EXPECT_EQ(Trim(RunTool({"ssh-keygen", "-y", "-P", "open sesame", "-f", sealedFile}).out), line);
    EXPECT_NE(RunCommand({"ssh-keygen", "-y", "-P", "wrong", "-f", sealedFile}).exitCode, 0);

    EXPECT_EQ(KeygenFingerprint(publicFile, algorithm), Fingerprint(key));
    EXPECT_EQ(KeygenFingerprint(privateFile, algorithm), Fingerprint(key));

    // The passphrase protects the key with AES-256-CBC.
    CommandResult parsed = RunTool({"openssl", "asn1parse", "-in", sealedFile});
    EXPECT_NE(parsed.out.find("aes-256-cbc"), std::string::npos) << parsed.out;
    CommandResult plain = RunTool({"openssl", "pkey", "-in", sealedFile, "-passin", "pass:open sesame", "-pubout"});
    EXPECT_EQ(plain.out, RunTool({"openssl", "pkey", "-in", privateFile, "-pubout"}).out);
  }
}

TEST(KeyInteropTest, SshKeygenPemKeysLoadSignAndVerify) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    std::string directory = MakeTempDirectory(std::string("keygen-") + algorithm.keygen);
    for (const char* passphrase : {"", "keygen pass"}) {
      std::string path = directory + "/id" + (*passphrase ? "-sealed" : "");
      RunTool({"ssh-keygen", "-q", "-t", algorithm.keygen, "-b", std::to_string(algorithm.bits), "-m", "PEM", "-N",
           passphrase, "-C", "made@keygen", "-f", path});

      PublicKeyT key;
      ASSERT_TRUE(key.LoadPublicKeyFromFile((path + ".pub").c_str()));
      EXPECT_EQ(PublicLine(key) + " made@keygen", Trim(ReadFileText(path + ".pub")));
      EXPECT_EQ(Fingerprint(key), KeygenFingerprint(path + ".pub", algorithm));
      char supplied[32];
      snprintf(supplied, sizeof supplied, "%s", passphrase);
      ASSERT_TRUE(key.LoadPrivateKeyFromFile(path.c_str(), *passphrase ? SupplyPassphrase : nullptr, supplied));
      EXPECT_TRUE(key.IsValidPair());

      std::string data = RandomData(300);
      EXPECT_TRUE(VerifyRaw(key, data, SignRaw(key, data)));
    }
    PublicKeyT sealed;
    EXPECT_FALSE(sealed.LoadPrivateKeyFromFile((directory + "/id-sealed").c_str(), nullptr, nullptr));
  }
}

TEST(KeyInteropTest, SignaturesCrossWithOpensslBothWays) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    bool dsa = strcmp(algorithm.name, "ssh-dss") == 0;
    std::string directory = MakeTempDirectory(std::string("openssl-") + algorithm.keygen);

    // A key made by openssl genpkey.
    std::string theirs = directory + "/theirs.pem";
    if (dsa) {
      std::string parameters = directory + "/dsa-params.pem";
      RunTool({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-pkeyopt",
           "dsa_paramgen_q_bits:160", "-out", parameters});
      RunTool({"openssl", "genpkey", "-paramfile", parameters, "-out", theirs});
    } else {
      RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", theirs});
    }
    PublicKeyT loaded;
    ASSERT_TRUE(loaded.LoadPrivateKeyFromFile(theirs.c_str(), nullptr, nullptr));
    EXPECT_STREQ(loaded.GetPublicKeyMethod(), algorithm.name);
    EXPECT_TRUE(loaded.IsValidPair());
    CheckSignaturesWithOpenssl(loaded, theirs, directory, dsa);

    // A key made here.
    std::string ours = directory + "/ours.pem";
    ASSERT_TRUE(Ours(algorithm).SavePrivateKeyToFile(ours.c_str(), nullptr));
    std::string ourDirectory = MakeTempDirectory(std::string("ours-") + algorithm.keygen);
    CheckSignaturesWithOpenssl(Ours(algorithm), ours, ourDirectory, dsa);
  }
}

TEST(KeyInteropTest, PassphraseProtectedPemCrossesWithOpenssl) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    std::string directory = MakeTempDirectory(std::string("sealed-") + algorithm.keygen);
    std::string plain = directory + "/plain.pem";
    ASSERT_TRUE(Ours(algorithm).SavePrivateKeyToFile(plain.c_str(), nullptr));
    std::string sealed = directory + "/sealed.pem";
    RunTool({"openssl", "pkey", "-in", plain, "-aes256", "-passout", "pass:their secret", "-out", sealed});

    PublicKeyT key;
    EXPECT_FALSE(key.LoadPrivateKeyFromFile(sealed.c_str(), nullptr, nullptr));
    char passphrase[] = "their secret";
    ASSERT_TRUE(key.LoadPrivateKeyFromFile(sealed.c_str(), SupplyPassphrase, passphrase));
    EXPECT_TRUE(key.IsValidPair());
    EXPECT_EQ(PublicLine(key), PublicLine(Ours(algorithm)));

    // Sealed again here, opened by openssl.
    std::string again = directory + "/again.pem";
    ASSERT_TRUE(key.SavePrivateKeyToFile(again.c_str(), "our secret"));
    EXPECT_EQ(RunTool({"openssl", "pkey", "-in", again, "-passin", "pass:our secret", "-pubout"}).out,
              RunTool({"openssl", "pkey", "-in", plain, "-pubout"}).out);
    EXPECT_NE(RunCommand({"openssl", "pkey", "-in", again, "-passin", "pass:not it", "-noout"}).exitCode, 0);
  }
}

}  // namespace
