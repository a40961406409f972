// OpenSSH's private key format and bcrypt_pbkdf: known answers, the layout of
// written keys, the ciphers read, and damaged or wrongly unlocked key files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connection/BcryptPbkdf.h"
#include "connection/PublicKey.h"
#include "platform/securememory.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::MakeTempDirectory;
using testsupport::ReadFileText;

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

std::string String(const std::string& bytes) {
  BlockPtr block = NewBlock();
  BlockPutString(block.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
  return Unread(block.get());
}

std::string Uint32(uint32_t value) {
  BlockPtr block = NewBlock();
  BlockPutUint32(block.get(), value);
  return Unread(block.get());
}

std::string TakeString(_Block* block) {
  _Block* taken = nullptr;
  EXPECT_TRUE(BlockGetStringBlock(block, &taken));
  if (!taken) return "";
  BlockPtr owned(taken);
  return Unread(taken);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) hex += std::string{kDigits[c >> 4], kDigits[c & 15]};
  return hex;
}

PublicKeyT& Generated(const std::string& type) {
  static std::map<std::string, std::unique_ptr<PublicKeyT>> keys;
  std::unique_ptr<PublicKeyT>& key = keys[type];
  if (!key) {
    key = std::make_unique<PublicKeyT>();
    EXPECT_TRUE(key->GeneratePublicKey(type.c_str(), type == "ssh-rsa" || type == "ssh-dss" ? 1024 : 0)) << type;
  }
  return *key;
}

std::string BlobOf(PublicKeyT& key) {
  BlockPtr blob = NewBlock();
  EXPECT_TRUE(key.SavePublicKeyToBlob(blob.get()));
  return Unread(blob.get());
}

std::string OpenSshOf(PublicKeyT& key, const char* passphrase, const char* comment) {
  std::vector<char> text(kKeyTextSize);
  int size = kKeyTextSize;
  EXPECT_TRUE(key.SavePrivateKeyToOpenSshString(text.data(), &size, passphrase, comment));
  return text.data();
}

int SupplyPassphrase(char* buffer, int size, int, void* data) {
  const char* passphrase = static_cast<const char*>(data);
  int length = static_cast<int>(strlen(passphrase));
  if (length > size) return -1;
  memcpy(buffer, passphrase, static_cast<size_t>(length));
  return length;
}

// Loads a key text; the comment read, or null when it does not load.
std::unique_ptr<std::string> Load(PublicKeyT& key, const std::string& text, const char* passphrase = nullptr) {
  char comment[256];
  std::string copy = passphrase ? passphrase : "";
  if (!key.LoadPrivateKeyFromString(text.c_str(), passphrase ? SupplyPassphrase : nullptr, copy.data(), comment,
                                    sizeof comment))
    return nullptr;
  return std::make_unique<std::string>(comment);
}

bool Loads(const std::string& text, const char* passphrase = nullptr) {
  PublicKeyT key;
  return Load(key, text, passphrase) != nullptr;
}

// A key file taken apart into the fields of its binary, and put together
// again the way OpenSSH writes it.
struct _KeyFile {
  std::string magic;
  std::string cipher;
  std::string kdf;
  std::string options;
  uint32_t keys = 0;
  std::string publicBlob;
  std::string section;
  std::string trailing;
};

const char kBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
const char kEnd[] = "-----END OPENSSH PRIVATE KEY-----\n";

std::string Base64Body(const std::string& text) {
  EXPECT_EQ(text.rfind(kBegin, 0), 0u) << text;
  size_t end = text.find(kEnd);
  EXPECT_NE(end, std::string::npos) << text;
  if (end == std::string::npos) return "";
  EXPECT_EQ(end + strlen(kEnd), text.size());
  std::string body = text.substr(strlen(kBegin), end - strlen(kBegin));
  std::string letters;
  size_t lineStart = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\n') {
      letters += body[i];
      continue;
    }
    EXPECT_LE(i - lineStart, 70u);  // ssh-keygen's line length
    lineStart = i + 1;
  }
  return letters;
}

std::string Decode(const std::string& letters) {
  std::string binary(letters.size() / 4 * 3, '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(binary.data()),
                             reinterpret_cast<const unsigned char*>(letters.data()), static_cast<int>(letters.size()));
  EXPECT_GE(size, 0);
  size_t padding = (letters.size() >= 1 && letters.back() == '=') + (letters.size() >= 2 && letters[letters.size() - 2] == '=');
  binary.resize(static_cast<size_t>(size) - padding);
  return binary;
}

std::string Armour(const std::string& binary) {
  std::string letters(4 * ((binary.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(letters.data()),
                             reinterpret_cast<const unsigned char*>(binary.data()), static_cast<int>(binary.size()));
  letters.resize(static_cast<size_t>(size));
  std::string text = kBegin;
  for (size_t at = 0; at < letters.size(); at += 70) text += letters.substr(at, 70) + "\n";
  return text + kEnd;
}

_KeyFile Parse(const std::string& text) {
  std::string binary = Decode(Base64Body(text));
  _KeyFile file;
  file.magic = binary.substr(0, 15);
  BlockPtr block = NewBlock(binary.substr(std::min<size_t>(15, binary.size())));
  file.cipher = TakeString(block.get());
  file.kdf = TakeString(block.get());
  file.options = TakeString(block.get());
  EXPECT_TRUE(BlockGetUint32(block.get(), &file.keys));
  file.publicBlob = TakeString(block.get());
  file.section = TakeString(block.get());
  file.trailing = Unread(block.get());
  return file;
}

std::string Binary(const _KeyFile& file) {
  return file.magic + String(file.cipher) + String(file.kdf) + String(file.options) + Uint32(file.keys) +
         String(file.publicBlob) + String(file.section) + file.trailing;
}

std::string Build(const _KeyFile& file) { return Armour(Binary(file)); }

// A plain private section's fields: the check numbers, the key's fields and
// comment (kept as bytes), and the padding.
struct _Section {
  std::string checks;
  std::string keyAndComment;
  std::string padding;
};

_Section SplitSection(const std::string& section, const std::string& comment) {
  _Section parts;
  parts.checks = section.substr(0, 8);
  size_t end = section.rfind(String(comment)) + 4 + comment.size();
  parts.keyAndComment = section.substr(8, end - 8);
  parts.padding = section.substr(end);
  return parts;
}

std::string Padded(std::string section, size_t blockSize) {
  for (char pad = 1; section.size() % blockSize != 0; ++pad) section += pad;
  return section;
}

// Runs an AES mode over data with the bcrypt_pbkdf key and IV of the passphrase.
std::string Crypt(const EVP_CIPHER* cipher, const std::string& passphrase, const std::string& salt, unsigned rounds,
                  const std::string& data, bool encrypt) {
  size_t keySize = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  std::vector<uint8_t> keyAndIv(keySize + 16);
  EXPECT_TRUE(BcryptPbkdf(passphrase.data(), passphrase.size(), reinterpret_cast<const uint8_t*>(salt.data()),
                          salt.size(), rounds, keyAndIv.data(), keyAndIv.size()));
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int written = 0;
  int finished = 0;
  EXPECT_EQ(EVP_CipherInit_ex(context, cipher, nullptr, keyAndIv.data(), keyAndIv.data() + keySize, encrypt), 1);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EXPECT_EQ(EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                             reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())),
            1);
  EXPECT_EQ(EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finished), 1);
  EXPECT_EQ(static_cast<size_t>(written + finished), data.size());
  EVP_CIPHER_CTX_free(context);
  return out;
}

TEST(BcryptPbkdfTest, KnownAnswers) {
  // Computed with pyca/bcrypt's kdf(), an implementation of its own.
  struct Case {
    std::string passphrase;
    std::string salt;
    unsigned rounds;
    const char* key;
  };
  std::string counting;
  for (int i = 0; i < 16; ++i) counting += static_cast<char>(i);
  const Case cases[] = {
      {"password", "salt", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
      {"password", "salt", 16,
       "c339d704ec235f27690d3f12167c05a55bf86d572f270adbf9fe04c379da5f8c7942a939245dbb39ebe26fc2bd19b88b"},
      {"open sesame", counting, 16,
       "d3ccd46d942d97136f5d9eb6e58f590ffaae9c6c10dede38f897be010cc9c241a77cc75b975b29d70acd0e02cd0d6c98"},
      {std::string("\0\xffpass", 6), "\x01", 1,
       "babea3bc8c6b3c3e5757b929ec36033be758d3943a76476de3a6095fc385c62c"
       "6dc7fde7c6d6d1800eda2b8635eef2310636ca4b5ad5624614debf89b5107e30"},
      {std::string(100, 'x'), std::string(40, 'y'), 3, "54"},
      {"pw", "NaCl", 2,
       "9cf04ea33aee4d09b3f7c68442e513ccf5b5b2e2149c09b2681633ec9c19d06b6eb01a0adcbf025ac07137d0eee4d198b8bb5f66cf32"
       "1844780d4ac6a240d361efe4e44438080bb095f98c52207ca53b2e08bf7b0c309719c9097b470f73a1d8e578d0b3"},
  };
  for (const Case& c : cases) {
    std::string key(strlen(c.key) / 2, '\0');
    ASSERT_TRUE(BcryptPbkdf(c.passphrase.data(), c.passphrase.size(), reinterpret_cast<const uint8_t*>(c.salt.data()),
                            c.salt.size(), c.rounds, reinterpret_cast<uint8_t*>(key.data()), key.size()));
    EXPECT_EQ(Hex(key), c.key) << Hex(c.passphrase) << " " << c.rounds;
  }

  uint8_t key[kBcryptPbkdfMaxKey + 1];
  const uint8_t salt[] = {1, 2, 3};
  EXPECT_TRUE(BcryptPbkdf("p", 1, salt, sizeof salt, 1, key, kBcryptPbkdfMaxKey));
  EXPECT_FALSE(BcryptPbkdf("p", 1, salt, sizeof salt, 1, key, kBcryptPbkdfMaxKey + 1));
  EXPECT_FALSE(BcryptPbkdf("p", 1, salt, sizeof salt, 1, key, 0));
  EXPECT_FALSE(BcryptPbkdf("p", 1, salt, sizeof salt, 0, key, 32));
  EXPECT_FALSE(BcryptPbkdf("", 0, salt, sizeof salt, 1, key, 32));
  EXPECT_FALSE(BcryptPbkdf("p", 1, salt, 0, 1, key, 32));
}

const char* const kTypes[] = {"ssh-rsa", "ssh-dss", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                              "ecdsa-sha2-nistp521"};

TEST(OpenSshKeyFormatTest, UnencryptedKeysRoundTripForEveryType) {
  std::string directory = MakeTempDirectory("openssh");
  for (const char* type : kTypes) {
    SCOPED_TRACE(type);
    PublicKeyT& key = Generated(type);
    std::string text = OpenSshOf(key, nullptr, "user@host");
    EXPECT_EQ(OpenSshOf(key, "", "user@host").substr(0, 100), text.substr(0, 100));  // "" is no passphrase

    _KeyFile file = Parse(text);
    EXPECT_EQ(file.magic, std::string("openssh-key-v1\0", 15));
    EXPECT_EQ(file.cipher, "none");
    EXPECT_EQ(file.kdf, "none");
    EXPECT_EQ(file.options, "");
    EXPECT_EQ(file.keys, 1u);
    EXPECT_EQ(file.publicBlob, BlobOf(key));
    EXPECT_EQ(file.trailing, "");
    ASSERT_EQ(file.section.size() % 8, 0u);
    _Section section = SplitSection(file.section, "user@host");
    EXPECT_EQ(section.checks.substr(0, 4), section.checks.substr(4));
    EXPECT_EQ(section.keyAndComment.rfind(String(type), 0), 0u);
    EXPECT_LT(section.padding.size(), 8u);
    EXPECT_EQ(section.padding, std::string("\1\2\3\4\5\6\7", section.padding.size()));

    PublicKeyT loaded;
    std::unique_ptr<std::string> comment = Load(loaded, text);
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(*comment, "user@host");
    EXPECT_STREQ(loaded.GetPublicKeyMethod(), type);
    EXPECT_EQ(BlobOf(loaded), BlobOf(key));
    EXPECT_TRUE(loaded.IsValidPair());
    char cut[5];
    ASSERT_TRUE(loaded.LoadPrivateKeyFromString(text.c_str(), nullptr, nullptr, cut, sizeof cut));
    EXPECT_STREQ(cut, "user");

    std::string path = directory + "/" + type;
    ASSERT_TRUE(key.SavePrivateKeyToOpenSshFile(path.c_str(), nullptr, "in a file"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char fromFile[32];
    PublicKeyT again;
    ASSERT_TRUE(again.LoadPrivateKeyFromFile(path.c_str(), nullptr, nullptr, fromFile, sizeof fromFile));
    EXPECT_STREQ(fromFile, "in a file");
    EXPECT_EQ(BlobOf(again), BlobOf(key));
  }

  // Only a whole key is written, and only whole.
  PublicKeyT publicOnly;
  BlockPtr blob = NewBlock(BlobOf(Generated("ssh-ed25519")));
  ASSERT_TRUE(publicOnly.LoadPublicKeyFromBlob(blob.get()));
  char buffer[600] = "x";
  int size = sizeof buffer;
  EXPECT_FALSE(publicOnly.SavePrivateKeyToOpenSshString(buffer, &size, nullptr, ""));
  EXPECT_FALSE(publicOnly.SavePrivateKeyToOpenSshFile((directory + "/none").c_str(), nullptr, ""));
  EXPECT_FALSE(FileExists(directory + "/none"));
  size = 100;
  EXPECT_FALSE(Generated("ssh-ed25519").SavePrivateKeyToOpenSshString(buffer, &size, nullptr, ""));
  EXPECT_EQ(size, 100);
  EXPECT_STREQ(buffer, "");
  size = sizeof buffer;
  ASSERT_TRUE(Generated("ssh-ed25519").SavePrivateKeyToOpenSshString(buffer, &size, nullptr, ""));
  EXPECT_EQ(size, static_cast<int>(strlen(buffer)) + 1);
}

// Written with aes256-ctr under bcrypt_pbkdf (16 rounds, a 16-byte salt);
// checked here by decrypting the section independently.
TEST(OpenSshKeyFormatTest, EncryptedKeysNeedTheirPassphrase) {
  PublicKeyT& key = Generated("ssh-ed25519");
  std::string text = OpenSshOf(key, "correct horse", "sealed");
  _KeyFile file = Parse(text);
  EXPECT_EQ(file.cipher, "aes256-ctr");
  EXPECT_EQ(file.kdf, "bcrypt");
  EXPECT_EQ(file.publicBlob, BlobOf(key));
  BlockPtr options = NewBlock(file.options);
  std::string salt = TakeString(options.get());
  uint32_t rounds = 0;
  ASSERT_TRUE(BlockGetUint32(options.get(), &rounds));
  EXPECT_EQ(BlockRemaining(options.get()), 0);
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(rounds, 16u);
  ASSERT_EQ(file.section.size() % 16, 0u);
  std::string plain = Crypt(EVP_aes_256_ctr(), "correct horse", salt, rounds, file.section, false);
  _Section section = SplitSection(plain, "sealed");
  EXPECT_EQ(section.checks.substr(0, 4), section.checks.substr(4));
  EXPECT_EQ(section.keyAndComment.rfind(String("ssh-ed25519"), 0), 0u);
  EXPECT_EQ(section.padding, std::string("\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", section.padding.size()));
  EXPECT_NE(Parse(OpenSshOf(key, "correct horse", "sealed")).options, file.options);  // a fresh salt

  EXPECT_FALSE(Loads(text));
  EXPECT_FALSE(Loads(text, "wrong horse"));
  PublicKeyT loaded;
  std::unique_ptr<std::string> comment = Load(loaded, text, "correct horse");
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(*comment, "sealed");
  EXPECT_EQ(BlobOf(loaded), BlobOf(key));
  EXPECT_TRUE(loaded.IsValidPair());
  // A changed byte of the check numbers: the decryption no longer shows a pair.
  _KeyFile damaged = file;
  damaged.section[5] ^= 0x01;
  EXPECT_FALSE(Loads(Build(damaged), "correct horse"));
}

// How many secret blocks were released, and whether all were wiped.
struct _SecretReleases {
  int count = 0;
  bool wiped = true;
} gSecretReleases;

void CountRelease(const unsigned char* block, size_t size) {
  ++gSecretReleases.count;
  for (size_t i = 0; i < size; ++i) gSecretReleases.wiped = gSecretReleases.wiped && block[i] == 0;
}

// The key in the clear (the Base64 text, the binary, the decrypted section,
// the bcrypt working state) passes only through secret memory, which is
// wiped when it goes.
TEST(OpenSshKeyFormatTest, KeyMaterialPassesThroughSecretMemory) {
  PublicKeyT& key = Generated("ssh-ed25519");
  for (const char* passphrase : {static_cast<const char*>(nullptr), "correct horse"}) {
    SCOPED_TRACE(passphrase ? "encrypted" : "plain");
    gSecretReleases = {};
    SetSecureMemoryReleaseHook(CountRelease);
    std::string text = OpenSshOf(key, passphrase, "c");
    int written = gSecretReleases.count;
    PublicKeyT loaded;
    bool read = Load(loaded, text, passphrase) != nullptr;
    SetSecureMemoryReleaseHook(nullptr);
    ASSERT_TRUE(read);
    EXPECT_GE(written, passphrase ? 4 : 3);  // section, binary, Base64 (, bcrypt); the text itself comes back
    EXPECT_GE(gSecretReleases.count - written, passphrase ? 4 : 3);  // Base64, binary, section (, bcrypt)
    EXPECT_TRUE(gSecretReleases.wiped);
  }
}

TEST(OpenSshKeyFormatTest, ReadsTheAesCiphersOfSshKeygen) {
  PublicKeyT& key = Generated("ecdsa-sha2-nistp256");
  _KeyFile plainFile = Parse(OpenSshOf(key, nullptr, "c"));
  _Section section = SplitSection(plainFile.section, "c");
  std::string unpadded = section.checks + section.keyAndComment;
  std::string salt = "0123456789abcdef";
  struct Case {
    const char* name;
    const EVP_CIPHER* cipher;  // null: not read
  };
  const Case cases[] = {
      {"aes256-ctr", EVP_aes_256_ctr()}, {"aes192-ctr", EVP_aes_192_ctr()},     {"aes128-ctr", EVP_aes_128_ctr()},
      {"aes256-cbc", EVP_aes_256_cbc()}, {"aes192-cbc", EVP_aes_192_cbc()},     {"aes128-cbc", EVP_aes_128_cbc()},
      {"aes256-gcm@openssh.com", nullptr}, {"chacha20-poly1305@openssh.com", nullptr}, {"3des-cbc", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _KeyFile file = plainFile;
    file.cipher = c.name;
    file.kdf = "bcrypt";
    file.options = String(salt) + Uint32(2);
    const EVP_CIPHER* cipher = c.cipher ? c.cipher : EVP_aes_256_ctr();
    file.section = Crypt(cipher, "pass", salt, 2, Padded(unpadded, 16), true);
    PublicKeyT loaded;
    std::unique_ptr<std::string> comment = Load(loaded, Build(file), "pass");
    EXPECT_EQ(comment != nullptr, c.cipher != nullptr);
    if (comment) {
      EXPECT_EQ(*comment, "c");
      EXPECT_EQ(BlobOf(loaded), BlobOf(key));
    }
  }
}

TEST(OpenSshKeyFormatTest, DamagedKeyFilesFailCleanly) {
  PublicKeyT& key = Generated("ssh-ed25519");
  std::string text = OpenSshOf(key, nullptr, "user@host");
  const _KeyFile good = Parse(text);
  ASSERT_TRUE(Loads(Build(good)));
  const _Section section = SplitSection(good.section, "user@host");
  ASSERT_GT(section.padding.size(), 0u);

  // An Ed25519 section whose seed belongs to another pair.
  PublicKeyT other;
  ASSERT_TRUE(other.GeneratePublicKey("ssh-ed25519", 0));
  auto rawKey = [](PublicKeyT& pair, bool secret) {
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY* pkey = GetPublicKeyMethodKey(pair.GetCurrentMethod());
    EXPECT_EQ(secret ? EVP_PKEY_get_raw_private_key(pkey, raw, &size) : EVP_PKEY_get_raw_public_key(pkey, raw, &size), 1);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw);
  };
  std::string mixed = section.checks + String("ssh-ed25519") + String(rawKey(key, false)) +
                      String(rawKey(other, true) + rawKey(key, false)) + String("user@host");

  struct Case {
    const char* what;
    std::function<void(_KeyFile&)> damage;
  };
  const Case cases[] = {
      {"check numbers differ", [](_KeyFile& f) { f.section[6] ^= 0x01; }},
      {"padding wrong", [](_KeyFile& f) { f.section.back() ^= 0x10; }},
      {"padding missing", [&](_KeyFile& f) { f.section = section.checks + section.keyAndComment; }},
      {"section cut inside the comment", [&](_KeyFile& f) { f.section = f.section.substr(0, f.section.size() - 8); }},
      {"unknown key type", [](_KeyFile& f) { f.section[8 + 4 + 10] = '8'; }},
      {"seed of another pair", [&](_KeyFile& f) { f.section = Padded(mixed, 8); }},
      {"public key of another pair", [&](_KeyFile& f) { f.publicBlob = BlobOf(other); }},
      {"two keys", [](_KeyFile& f) { f.keys = 2; }},
      {"no keys", [](_KeyFile& f) { f.keys = 0; }},
      {"wrong magic", [](_KeyFile& f) { f.magic[7] = 'V'; }},
      {"bytes after the section", [](_KeyFile& f) { f.trailing = std::string(1, '\0'); }},
      {"unknown cipher", [](_KeyFile& f) { f.cipher = "rot13"; }},
      {"derivation without a cipher", [](_KeyFile& f) {
         f.kdf = "bcrypt";
         f.options = String("salt") + Uint32(16);
       }},
      {"options without a derivation", [](_KeyFile& f) { f.options = "x"; }},
      {"cipher without a derivation", [](_KeyFile& f) { f.cipher = "aes256-ctr"; }},
      {"too many rounds", [](_KeyFile& f) {
         f.cipher = "aes256-ctr";
         f.kdf = "bcrypt";
         f.options = String("salt") + Uint32(1u << 20);
         f.section = Padded(f.section, 16);
       }},
      {"no rounds", [](_KeyFile& f) {
         f.cipher = "aes256-ctr";
         f.kdf = "bcrypt";
         f.options = String("salt") + Uint32(0);
       }},
      {"empty salt", [](_KeyFile& f) {
         f.cipher = "aes256-ctr";
         f.kdf = "bcrypt";
         f.options = String("") + Uint32(1);
       }},
  };
  for (const Case& c : cases) {
    _KeyFile file = good;
    c.damage(file);
    EXPECT_FALSE(Loads(Build(file), "pass")) << c.what;
  }

  // Every cut of the binary, and damaged armour.
  std::string binary = Binary(good);
  for (size_t length = 0; length < binary.size(); ++length)
    EXPECT_FALSE(Loads(Armour(binary.substr(0, length)))) << "cut to " << length;
  std::string body = text.substr(strlen(kBegin), text.size() - strlen(kBegin) - strlen(kEnd));
  const std::pair<const char*, std::string> texts[] = {
      {"no end line", text.substr(0, text.size() - strlen(kEnd))},
      {"letter outside Base64", kBegin + std::string("*") + body.substr(1) + kEnd},
      {"letters missing", kBegin + body.substr(3) + kEnd},
      {"no body", std::string(kBegin) + kEnd},
      {"begin line only", kBegin},
      {"more than any key", kBegin + std::string(2 << 20, 'A') + "\n" + kEnd},
  };
  for (const auto& [what, damaged] : texts) EXPECT_FALSE(Loads(damaged)) << what;
  // White space and line ends of any kind are no damage.
  std::string spaced = "\n  " + text;
  for (size_t at = spaced.find('\n', 40); at != std::string::npos; at = spaced.find('\n', at + 3))
    spaced.replace(at, 1, "\r\n");
  EXPECT_TRUE(Loads(spaced));

  // Random damage to an RSA key never crashes; what still loads is the key.
  PublicKeyT& rsa = Generated("ssh-rsa");
  std::string rsaBinary = Binary(Parse(OpenSshOf(rsa, nullptr, "comment")));
  std::mt19937 random(4711);
  for (int round = 0; round < 200; ++round) {
    std::string damagedBinary = rsaBinary;
    damagedBinary[random() % damagedBinary.size()] ^= static_cast<char>(1 + random() % 255);
    PublicKeyT loaded;
    if (Load(loaded, Armour(damagedBinary))) {
      EXPECT_EQ(BlobOf(loaded), BlobOf(rsa)) << "round " << round;
      EXPECT_TRUE(loaded.IsValidPair()) << "round " << round;
    }
  }
}

}  // namespace
