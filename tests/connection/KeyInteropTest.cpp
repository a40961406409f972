// Keys and signatures against the real tools: ssh-keygen and openssl.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <cstring>
#include <iterator>
#include <map>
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
  const char* genpkey;  // openssl genpkey options
};
const Algorithm kAlgorithms[] = {
    {"ssh-rsa", 2048, "rsa", "(RSA)", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
    {"ssh-dss", 1024, "dsa", "(DSA)", nullptr},
    {"ssh-ed25519", 256, "ed25519", "(ED25519)", "-algorithm ED25519"},
    {"ecdsa-sha2-nistp256", 256, "ecdsa", "(ECDSA)", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
    {"ecdsa-sha2-nistp384", 384, "ecdsa", "(ECDSA)", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
    {"ecdsa-sha2-nistp521", 521, "ecdsa", "(ECDSA)", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521"},
};

bool IsEd25519(const Algorithm& algorithm) { return strcmp(algorithm.name, "ssh-ed25519") == 0; }

// OpenSSL's digest name for each signature algorithm; Ed25519 signs the
// message itself.
std::string DigestOf(const std::string& signatureAlgorithm) {
  const std::map<std::string, std::string> digests = {
      {"ssh-rsa", "sha1"},
      {"rsa-sha2-256", "sha256"},
      {"rsa-sha2-512", "sha512"},
      {"ssh-dss", "sha1"},
      {"ecdsa-sha2-nistp256", "sha256"},
      {"ecdsa-sha2-nistp384", "sha384"},
      {"ecdsa-sha2-nistp521", "sha512"},
      {"ssh-ed25519", ""},
  };
  auto found = digests.find(signatureAlgorithm);
  EXPECT_NE(found, digests.end()) << signatureAlgorithm;
  return found == digests.end() ? "" : found->second;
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
  static std::unique_ptr<PublicKeyT> keys[std::size(kAlgorithms)];
  std::unique_ptr<PublicKeyT>& key = keys[&algorithm - kAlgorithms];
  if (!key) {
    key = std::make_unique<PublicKeyT>();
    EXPECT_TRUE(key->GeneratePublicKey(algorithm.name, algorithm.bits));
  }
  return *key;
}

std::string Fingerprint(PublicKeyT& key, bool sha256) {
  char fingerprint[kFingerprintSha256Size];
  EXPECT_TRUE(sha256 ? key.GeneratePublicKeyFingerprintSha256(fingerprint, sizeof fingerprint)
                     : key.GeneratePublicKeyFingerprint(fingerprint, sizeof fingerprint));
  return fingerprint;
}

std::string PublicLine(PublicKeyT& key) {
  std::vector<char> text(kKeyTextSize);
  int size = kKeyTextSize;
  EXPECT_TRUE(key.SavePublicKeyToString(text.data(), &size));
  return std::string(key.GetPublicKeyMethod()) + " " + text.data();
}

// ssh-keygen's fingerprint of a key file (MD5 without its "MD5:" prefix, as
// the MD5 form here has none; SHA256 with its prefix, as here).
std::string KeygenFingerprint(const std::string& path, const Algorithm& algorithm, bool sha256) {
  std::vector<std::string> argv = {"ssh-keygen", "-l", "-f", path};
  if (!sha256) argv.insert(argv.begin() + 2, {"-E", "md5"});
  std::vector<std::string> fields = Fields(Trim(RunTool(argv).out));
  EXPECT_GE(fields.size(), 3u);
  if (fields.size() < 3) return "";
  EXPECT_EQ(fields[0], std::to_string(algorithm.bits));
  EXPECT_EQ(fields.back(), algorithm.label);
  if (sha256) return fields[1];
  EXPECT_EQ(fields[1].rfind("MD5:", 0), 0u) << fields[1];
  return fields[1].substr(4);
}

void ExpectKeygenFingerprints(PublicKeyT& key, const std::string& path, const Algorithm& algorithm) {
  EXPECT_EQ(KeygenFingerprint(path, algorithm, false), Fingerprint(key, false)) << path;
  EXPECT_EQ(KeygenFingerprint(path, algorithm, true), Fingerprint(key, true)) << path;
}

int SupplyPassphrase(char* buffer, int size, int, void* data) {
  const char* passphrase = static_cast<const char*>(data);
  int length = static_cast<int>(strlen(passphrase));
  if (length > size) return -1;
  memcpy(buffer, passphrase, static_cast<size_t>(length));
  return length;
}

// The raw signature inside the signature string a key appends.
std::string SignRaw(PublicKeyT& key, const std::string& data, const std::string& algorithm) {
  BlockPtr input = NewBlock(data);
  BlockPtr output = NewBlock();
  EXPECT_TRUE(key.GeneratePublicKeySignatureWith(input.get(), output.get(), algorithm.c_str()));
  uint32_t outer = 0;
  char name[33] = "";
  _Block* raw = nullptr;
  EXPECT_TRUE(BlockGetUint32(output.get(), &outer) && BlockGetText(output.get(), name, sizeof name) &&
              BlockGetStringBlock(output.get(), &raw));
  EXPECT_EQ(outer, static_cast<uint32_t>(output->length - 4));
  EXPECT_EQ(name, algorithm);
  if (!raw) return "";
  BlockPtr owned(raw);
  return Unread(raw);
}

bool VerifyRaw(PublicKeyT& key, const std::string& data, const std::string& raw, const std::string& algorithm) {
  BlockPtr input = NewBlock(data);
  BlockPtr signature = NewBlock();
  BlockPutCString(signature.get(), algorithm.c_str());
  BlockPutString(signature.get(), raw.data(), static_cast<int32_t>(raw.size()));
  return key.VerifyPublicKeySignatureWith(input.get(), signature.get(), algorithm.c_str());
}

// DSA signatures are r||s of 20 bytes each here, ECDSA signatures mpint r and
// mpint s; OpenSSL has both as DER. RSA and Ed25519 signatures are the same.
std::string ToOpenssl(const std::string& algorithm, const std::string& raw) {
  bool dsa = algorithm == "ssh-dss";
  if (!dsa && algorithm.rfind("ecdsa-", 0) != 0) return raw;
  BIGNUM* r = nullptr;
  BIGNUM* s = nullptr;
  if (dsa) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    r = BN_bin2bn(bytes, 20, nullptr);
    s = BN_bin2bn(bytes + 20, 20, nullptr);
  } else {
    BlockPtr pair = NewBlock(raw);
    EXPECT_TRUE(BlockGetMpint(pair.get(), &r) && BlockGetMpint(pair.get(), &s));
  }
  if (!r || !s) {
    BN_free(r);
    BN_free(s);
    return "";
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();  // the same DER sequence of r and s as DSA's
  EXPECT_EQ(ECDSA_SIG_set0(sig, r, s), 1);
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

std::string FromOpenssl(const std::string& algorithm, const std::string& signature) {
  bool dsa = algorithm == "ssh-dss";
  if (!dsa && algorithm.rfind("ecdsa-", 0) != 0) return signature;
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size()));
  EXPECT_NE(sig, nullptr);
  if (!sig) return "";
  BlockPtr out = NewBlock();
  if (dsa) {
    unsigned char raw[40];
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 20), 20);
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 20, 20), 20);
    BlockPutBytes(out.get(), raw, sizeof raw);
  } else {
    BlockPutMpint(out.get(), ECDSA_SIG_get0_r(sig));
    BlockPutMpint(out.get(), ECDSA_SIG_get0_s(sig));
  }
  ECDSA_SIG_free(sig);
  return Unread(out.get());
}

std::string RandomData(size_t size) {
  std::string data(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(size));
  return data;
}

// Signatures cross between this code and openssl over one private key file,
// under every signature algorithm of the key.
void CheckSignaturesWithOpenssl(PublicKeyT& key, const std::string& keyFile, const std::string& directory) {
  std::string data = RandomData(1000);
  std::string dataFile = directory + "/data";
  WriteFileText(dataFile, data);
  std::string publicPem = directory + "/public.pem";
  RunTool({"openssl", "pkey", "-in", keyFile, "-pubout", "-out", publicPem});
  BlockPtr blob = NewBlock();
  ASSERT_TRUE(key.SavePublicKeyToBlob(blob.get()));
  PublicKeyT publicOnly;
  ASSERT_TRUE(publicOnly.LoadPublicKeyFromBlob(blob.get()));

  for (const char* const* name = key.GetPublicKeySignatureAlgorithms(); *name; ++name) {
    std::string algorithm = *name;
    SCOPED_TRACE(algorithm);
    std::string digest = DigestOf(algorithm);
    auto verifyArgs = [&](const std::string& signatureFile) {
      std::vector<std::string> argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publicPem, "-rawin",
                                       "-in", dataFile, "-sigfile", signatureFile};
      if (!digest.empty()) argv.insert(argv.end(), {"-digest", digest});
      return argv;
    };

    std::string ours = SignRaw(key, data, algorithm);
    std::string ourFile = directory + "/ours.sig";
    WriteFileText(ourFile, ToOpenssl(algorithm, ours));
    if (!digest.empty()) {
      CommandResult verified =
          RunTool({"openssl", "dgst", "-" + digest, "-verify", publicPem, "-signature", ourFile, dataFile});
      EXPECT_NE(verified.out.find("Verified OK"), std::string::npos) << verified.out;
    }
    CommandResult pkeyutl = RunTool(verifyArgs(ourFile));
    EXPECT_NE(pkeyutl.out.find("Signature Verified Successfully"), std::string::npos) << pkeyutl.out;
    // A damaged signature is refused by openssl as well: the check can fail.
    std::string damaged = ours;
    damaged.back() ^= 0x01;  // inside s for DSA and ECDSA
    WriteFileText(ourFile, ToOpenssl(algorithm, damaged));
    EXPECT_NE(RunCommand(verifyArgs(ourFile)).exitCode, 0);

    std::string theirFile = directory + "/theirs.sig";
    if (digest.empty()) {
      RunTool({"openssl", "pkeyutl", "-sign", "-inkey", keyFile, "-rawin", "-in", dataFile, "-out", theirFile});
    } else {
      RunTool({"openssl", "dgst", "-" + digest, "-sign", keyFile, "-out", theirFile, dataFile});
    }
    std::string theirs = FromOpenssl(algorithm, ReadFileText(theirFile));
    // Verified by a key that holds only the public part.
    EXPECT_TRUE(VerifyRaw(publicOnly, data, theirs, algorithm));
    EXPECT_FALSE(VerifyRaw(publicOnly, data + "x", theirs, algorithm));
  }
}

TEST(KeyInteropTest, KeysSavedHereAreReadBySshKeygen) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    PublicKeyT& key = Ours(algorithm);
    std::string directory = MakeTempDirectory(algorithm.name);
    std::string publicFile = directory + "/id.pub";
    ASSERT_TRUE(key.SavePublicKeyToFile(publicFile.c_str(), "user@quillmere"));
    std::string line = PublicLine(key);
    ExpectKeygenFingerprints(key, publicFile, algorithm);

    // PKCS#8 PEM, the default form. ssh-keygen 9 reads it for every type but
    // Ed25519; OpenSSL reads all.
    std::string privateFile = directory + "/id";
    std::string sealedFile = directory + "/id-sealed";
    ASSERT_TRUE(key.SavePrivateKeyToFile(privateFile.c_str(), nullptr));
    ASSERT_TRUE(key.SavePrivateKeyToFile(sealedFile.c_str(), "open sesame"));
    if (!IsEd25519(algorithm)) {
      EXPECT_EQ(Trim(RunTool({"ssh-keygen", "-y", "-f", privateFile}).out), line);
      EXPECT_EQ(Trim(RunTool({"ssh-keygen", "-y", "-P", "open sesame", "-f", sealedFile}).out), line);
      EXPECT_NE(RunCommand({"ssh-keygen", "-y", "-P", "wrong", "-f", sealedFile}).exitCode, 0);
    }
    // The passphrase protects the key with AES-256-CBC.
    CommandResult parsed = RunTool({"openssl", "asn1parse", "-in", sealedFile});
    EXPECT_NE(parsed.out.find("aes-256-cbc"), std::string::npos) << parsed.out;
    CommandResult plain = RunTool({"openssl", "pkey", "-in", sealedFile, "-passin", "pass:open sesame", "-pubout"});
    EXPECT_EQ(plain.out, RunTool({"openssl", "pkey", "-in", privateFile, "-pubout"}).out);

    // OpenSSH's own format; ssh-keygen shows the comment stored with the key.
    std::string ownFile = directory + "/id-openssh";
    std::string ownSealedFile = directory + "/id-openssh-sealed";
    ASSERT_TRUE(key.SavePrivateKeyToOpenSshFile(ownFile.c_str(), nullptr, "made@here"));
    ASSERT_TRUE(key.SavePrivateKeyToOpenSshFile(ownSealedFile.c_str(), "open sesame", "sealed@here"));
    EXPECT_EQ(Trim(RunTool({"ssh-keygen", "-y", "-f", ownFile}).out), line + " made@here");
    EXPECT_EQ(Trim(RunTool({"ssh-keygen", "-y", "-P", "open sesame", "-f", ownSealedFile}).out),
              line + " sealed@here");
    EXPECT_NE(RunCommand({"ssh-keygen", "-y", "-P", "wrong", "-f", ownSealedFile}).exitCode, 0);
    EXPECT_NE(RunCommand({"ssh-keygen", "-y", "-P", "", "-f", ownSealedFile}).exitCode, 0);
    ExpectKeygenFingerprints(key, ownFile, algorithm);
  }
}

// ssh-keygen's keys in each form it writes: its own format for every type,
// PEM and PKCS#8 for all but Ed25519 (whose keys it writes in its own format
// whatever the form asked).
void CheckKeygenKeys(const char* form) {
  for (const Algorithm& algorithm : kAlgorithms) {
    if (form && IsEd25519(algorithm)) continue;
    SCOPED_TRACE(algorithm.name);
    std::string directory = MakeTempDirectory(std::string("keygen-") + algorithm.keygen);
    for (const char* passphrase : {"", "keygen pass"}) {
      std::string path = directory + "/id" + (*passphrase ? "-sealed" : "");
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", algorithm.keygen, "-b", std::to_string(algorithm.bits),
                                       "-N", passphrase, "-a", "16", "-C", "made@keygen", "-f", path};
      if (form) argv.insert(argv.end(), {"-m", form});
      RunTool(argv);
      if (form) {
        EXPECT_EQ(ReadFileText(path).find("OPENSSH"), std::string::npos) << ReadFileText(path);
      }

      PublicKeyT key;
      ASSERT_TRUE(key.LoadPublicKeyFromFile((path + ".pub").c_str()));
      EXPECT_EQ(PublicLine(key) + " made@keygen", Trim(ReadFileText(path + ".pub")));
      ExpectKeygenFingerprints(key, path + ".pub", algorithm);
      char supplied[32];
      snprintf(supplied, sizeof supplied, "%s", passphrase);
      char comment[64] = "x";
      ASSERT_TRUE(key.LoadPrivateKeyFromFile(path.c_str(), *passphrase ? SupplyPassphrase : nullptr, supplied,
                                             comment, sizeof comment));
      EXPECT_STREQ(comment, form ? "" : "made@keygen");
      EXPECT_TRUE(key.IsValidPair());
      EXPECT_STREQ(key.GetPublicKeyMethod(), algorithm.name);

      std::string data = RandomData(300);
      for (const char* const* name = key.GetPublicKeySignatureAlgorithms(); *name; ++name)
        EXPECT_TRUE(VerifyRaw(key, data, SignRaw(key, data, *name), *name)) << *name;
    }
    PublicKeyT sealed;
    EXPECT_FALSE(sealed.LoadPrivateKeyFromFile((directory + "/id-sealed").c_str(), nullptr, nullptr));
    // A wrong passphrase costs a whole key derivation: one type shows it.
    char wrong[] = "not the pass";
    if (&algorithm == kAlgorithms) {
      EXPECT_FALSE(sealed.LoadPrivateKeyFromFile((directory + "/id-sealed").c_str(), SupplyPassphrase, wrong));
    }
  }
}

TEST(KeyInteropTest, SshKeygenOpenSshKeysLoadSignAndVerify) { CheckKeygenKeys(nullptr); }
TEST(KeyInteropTest, SshKeygenPemKeysLoadSignAndVerify) { CheckKeygenKeys("PEM"); }
TEST(KeyInteropTest, SshKeygenPkcs8KeysLoadSignAndVerify) { CheckKeygenKeys("PKCS8"); }

TEST(KeyInteropTest, SignaturesCrossWithOpensslBothWays) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    std::string directory = MakeTempDirectory(std::string("openssl-") + algorithm.keygen);

    // A key made by openssl genpkey.
    std::string theirs = directory + "/theirs.pem";
    if (!algorithm.genpkey) {
      std::string parameters = directory + "/dsa-params.pem";
      RunTool({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-pkeyopt",
           "dsa_paramgen_q_bits:160", "-out", parameters});
      RunTool({"openssl", "genpkey", "-paramfile", parameters, "-out", theirs});
    } else {
      std::vector<std::string> argv = {"openssl", "genpkey", "-out", theirs};
      for (const std::string& option : Fields(algorithm.genpkey)) argv.push_back(option);
      RunTool(argv);
    }
    PublicKeyT loaded;
    ASSERT_TRUE(loaded.LoadPrivateKeyFromFile(theirs.c_str(), nullptr, nullptr));
    EXPECT_STREQ(loaded.GetPublicKeyMethod(), algorithm.name);
    EXPECT_TRUE(loaded.IsValidPair());
    CheckSignaturesWithOpenssl(loaded, theirs, directory);

    // A key made here.
    std::string ours = directory + "/ours.pem";
    ASSERT_TRUE(Ours(algorithm).SavePrivateKeyToFile(ours.c_str(), nullptr));
    std::string ourDirectory = MakeTempDirectory(std::string("ours-") + algorithm.keygen);
    CheckSignaturesWithOpenssl(Ours(algorithm), ours, ourDirectory);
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
