#include "connection/PuttyKeyFormat.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Fatal.h"
#include "connection/OpenSshKeyFormat.h"

namespace {

const char kVersion2[] = "PuTTY-User-Key-File-2: ";
const char kVersion3[] = "PuTTY-User-Key-File-3: ";
const char kNone[] = "none";
const char kAes256Cbc[] = "aes256-cbc";
const char kMacKeyPrefix[] = "putty-private-key-file-mac-key";
// Base64 lines in one section: more than any key needs.
constexpr long kMaxLines = 1024;
constexpr int kCipherKeySize = 32;
constexpr int kCipherBlockSize = 16;
constexpr int kMacKeySize = 32;
constexpr int kMaxSaltSize = 1024;
constexpr int kNameRoom = 64;

const char* SkipSpace(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  return text;
}

// Reads the file line by line; every line is a "Name: value" header or a
// line of Base64 that a Public-Lines or Private-Lines header announced.
struct _Reader {
  const char* at;
};

// The next line without its end (CR LF or LF); false at the end of the text.
bool NextLine(_Reader* reader, std::string* line) {
  if (!*reader->at) return false;
  const char* end = strchr(reader->at, '\n');
  if (!end) end = reader->at + strlen(reader->at);
  const char* stop = end;
  if (stop > reader->at && stop[-1] == '\r') --stop;
  line->assign(reader->at, static_cast<size_t>(stop - reader->at));
  reader->at = *end ? end + 1 : end;
  return true;
}

// The next line must be the header of that name; its value into value.
bool ReadHeader(_Reader* reader, const char* name, std::string* value) {
  std::string line;
  if (!NextLine(reader, &line)) return false;
  size_t length = strlen(name);
  if (line.compare(0, length, name) != 0 || line.compare(length, 2, ": ") != 0) return false;
  *value = line.substr(length + 2);
  return true;
}

bool ParseCount(const std::string& text, long limit, long* value) {
  char* end = nullptr;
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  *value = strtol(text.c_str(), &end, 10);
  return *end == '\0' && *value >= 0 && *value <= limit;
}

// A header's value as a number, 0..limit.
bool ReadCount(_Reader* reader, const char* name, long limit, long* value) {
  std::string text;
  return ReadHeader(reader, name, &text) && ParseCount(text, limit, value);
}

// The lines a "NAME-Lines: N" header announces, decoded from Base64 into a
// secret block.
_Block* ReadBase64Section(_Reader* reader, const char* name) {
  long lines = 0;
  if (!ReadCount(reader, name, kMaxLines, &lines)) return nullptr;
  std::string letters;
  std::string line;
  for (long i = 0; i < lines; ++i) {
    if (!NextLine(reader, &line)) {
      OPENSSL_cleanse(&letters[0], letters.size());
      return nullptr;
    }
    letters += line;
    OPENSSL_cleanse(&line[0], line.size());
  }
  _Block* binary = BlockNewSecret(static_cast<int32_t>(letters.size() / 4 * 3 + 3));
  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  FATAL_UNLESS(context != nullptr);
  int written = 0;
  int finished = 0;
  EVP_DecodeInit(context);
  bool decoded = letters.size() % 4 == 0 &&
                 EVP_DecodeUpdate(context, binary->data, &written, reinterpret_cast<const unsigned char*>(letters.data()),
                                  static_cast<int>(letters.size())) >= 0 &&
                 EVP_DecodeFinal(context, binary->data + written, &finished) == 1;
  EVP_ENCODE_CTX_free(context);
  if (!letters.empty()) OPENSSL_cleanse(&letters[0], letters.size());
  if (!decoded) {
    WipeAndFreeBlock(binary);
    return nullptr;
  }
  BlockExtend(binary, written + finished);
  return binary;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text into bytes; false when it is not an exact byte string.
bool DecodeHex(const std::string& text, uint8_t* bytes, int room, int* size) {
  if (text.size() % 2 != 0 || static_cast<int>(text.size() / 2) > room) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  *size = static_cast<int>(text.size() / 2);
  return true;
}

// What the headers say.
struct _PuttyKey {
  int version;
  std::string algorithm;
  std::string encryption;
  std::string comment;
  _Block* publicBlob;
  _Block* privateBlob;
  // Version 3 with encryption: the Argon2 parameters.
  argon2_type argon2Type;
  long memoryKiB;
  long passes;
  long lanes;
  uint8_t salt[kMaxSaltSize];
  int saltSize;
  uint8_t mac[EVP_MAX_MD_SIZE];
  int macSize;
};

bool ReadArgon2Headers(_Reader* reader, _PuttyKey* key) {
  std::string text;
  if (!ReadHeader(reader, "Key-Derivation", &text)) return false;
  if (text == "Argon2id") key->argon2Type = Argon2_id;
  else if (text == "Argon2i") key->argon2Type = Argon2_i;
  else if (text == "Argon2d") key->argon2Type = Argon2_d;
  else return false;
  return ReadCount(reader, "Argon2-Memory", kPuttyMaxArgon2MemoryKiB, &key->memoryKiB) && key->memoryKiB >= 8 &&
         ReadCount(reader, "Argon2-Passes", kPuttyMaxArgon2Passes, &key->passes) && key->passes >= 1 &&
         ReadCount(reader, "Argon2-Parallelism", kPuttyMaxArgon2Lanes, &key->lanes) && key->lanes >= 1 &&
         ReadHeader(reader, "Argon2-Salt", &text) && DecodeHex(text, key->salt, kMaxSaltSize, &key->saltSize);
}

bool ReadHeaders(const char* text, _PuttyKey* key) {
  _Reader reader = {SkipSpace(text)};
  std::string line;
  if (!NextLine(&reader, &line)) return false;
  if (line.compare(0, sizeof kVersion2 - 1, kVersion2) == 0) key->version = 2;
  else if (line.compare(0, sizeof kVersion3 - 1, kVersion3) == 0) key->version = 3;
  else return false;
  key->algorithm = line.substr(sizeof kVersion2 - 1);
  if (key->algorithm.size() >= kNameRoom || !ReadHeader(&reader, "Encryption", &key->encryption) ||
      (key->encryption != kNone && key->encryption != kAes256Cbc) || !ReadHeader(&reader, "Comment", &key->comment))
    return false;
  key->publicBlob = ReadBase64Section(&reader, "Public-Lines");
  if (!key->publicBlob) return false;
  if (key->version == 3 && key->encryption != kNone && !ReadArgon2Headers(&reader, key)) return false;
  key->privateBlob = ReadBase64Section(&reader, "Private-Lines");
  std::string mac;
  return key->privateBlob && ReadHeader(&reader, "Private-MAC", &mac) &&
         DecodeHex(mac, key->mac, sizeof key->mac, &key->macSize);
}

bool Sha1(const void* first, size_t firstSize, const void* second, size_t secondSize, uint8_t* digest) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  FATAL_UNLESS(context != nullptr);
  bool made = EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(context, first, firstSize) == 1 && EVP_DigestUpdate(context, second, secondSize) == 1 &&
              EVP_DigestFinal_ex(context, digest, nullptr) == 1;
  EVP_MD_CTX_free(context);
  return made;
}

// The cipher key, IV and MAC key from the passphrase. Version 2: the key is
// SHA-1(0,0,0,0 passphrase) SHA-1(0,0,0,1 passphrase) cut to 32 bytes, the IV
// zero, the MAC key SHA-1 of the fixed prefix and the passphrase (empty for an
// unencrypted key). Version 3: Argon2 gives all three; an unencrypted key's
// MAC key is empty.
enum { kSecretsRoom = kCipherKeySize + kCipherBlockSize + kMacKeySize };

bool DeriveSecrets(const _PuttyKey& key, const char* passphrase, size_t length, uint8_t* secrets, int* macKeySize) {
  memset(secrets, 0, kSecretsRoom);
  uint8_t* macKey = secrets + kCipherKeySize + kCipherBlockSize;
  if (key.version == 2) {
    uint8_t digest[2 * 20];
    static const uint8_t kCounters[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}};
    bool made = Sha1(kCounters[0], 4, passphrase, length, digest) && Sha1(kCounters[1], 4, passphrase, length, digest + 20) &&
                Sha1(kMacKeyPrefix, sizeof kMacKeyPrefix - 1, passphrase, length, macKey);
    memcpy(secrets, digest, kCipherKeySize);
    OPENSSL_cleanse(digest, sizeof digest);
    *macKeySize = 20;
    return made;
  }
  if (key.encryption == kNone) {
    *macKeySize = 0;
    return true;
  }
  *macKeySize = kMacKeySize;
  return argon2_hash(static_cast<uint32_t>(key.passes), static_cast<uint32_t>(key.memoryKiB),
                     static_cast<uint32_t>(key.lanes), passphrase, length, key.salt, static_cast<size_t>(key.saltSize),
                     secrets, kSecretsRoom, nullptr, 0, key.argon2Type, ARGON2_VERSION_13) == ARGON2_OK;
}

bool DecryptPrivate(const uint8_t* secrets, _Block* block) {
  if (block->length % kCipherBlockSize != 0) return false;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  FATAL_UNLESS(context != nullptr);
  int written = 0;
  int finished = 0;
  bool done = EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, secrets, secrets + kCipherKeySize) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
              EVP_DecryptUpdate(context, block->data, &written, block->data, block->length) == 1 &&
              EVP_DecryptFinal_ex(context, block->data + written, &finished) == 1 &&
              written + finished == block->length;
  EVP_CIPHER_CTX_free(context);
  return done;
}

// The MAC covers the key type, encryption, comment, public blob and the
// decrypted private blob, each as an SSH string.
bool CheckMac(const _PuttyKey& key, const uint8_t* macKey, int macKeySize) {
  _Block* covered = BlockNewSecret(key.publicBlob->length + key.privateBlob->length + 1024);
  BlockPutCString(covered, key.algorithm.c_str());
  BlockPutCString(covered, key.encryption.c_str());
  BlockPutCString(covered, key.comment.c_str());
  BlockPutString(covered, key.publicBlob->data, key.publicBlob->length);
  BlockPutString(covered, key.privateBlob->data, key.privateBlob->length);
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t macSize = 0;
  static const uint8_t kNoKey[1] = {0};
  bool made = EVP_Q_mac(nullptr, "HMAC", nullptr, key.version == 2 ? "SHA1" : "SHA256", nullptr,
                        macKeySize > 0 ? macKey : kNoKey, static_cast<size_t>(macKeySize), covered->data,
                        static_cast<size_t>(covered->length), mac, sizeof mac, &macSize) != nullptr;
  WipeAndFreeBlock(covered);
  return made && macSize == static_cast<size_t>(key.macSize) && CRYPTO_memcmp(mac, key.mac, macSize) == 0;
}

// One SSH string of a block: where its bytes are and how many.
bool TakeString(_Block* block, const uint8_t** data, int32_t* size) {
  uint32_t length = 0;
  if (!BlockGetUint32(block, &length) || length > static_cast<uint32_t>(BlockRemaining(block))) return false;
  *data = BlockReadPointer(block);
  *size = static_cast<int32_t>(length);
  return BlockSkip(block, *size);
}

// The fields OpenSSH's private key format holds for the key type, made from
// the public blob (past its name) and PuTTY's private fields. RSA: PuTTY has
// e n / d p q iqmp, OpenSSH n e d iqmp p q. DSA: p q g y / x, the same order.
// ECDSA: curve point / d, the same. Ed25519: PuTTY keeps the 32-byte seed,
// OpenSSH the seed followed by the public key.
bool BuildOpenSshFields(const std::string& algorithm, _Block* publicPart, _Block* privatePart, _Block* fields) {
  enum { kMaxParts = 6 };
  const uint8_t* data[kMaxParts];
  int32_t size[kMaxParts];
  if (algorithm == "ssh-rsa") {
    // e n d p q iqmp
    for (int i = 0; i < 2; ++i)
      if (!TakeString(publicPart, &data[i], &size[i])) return false;
    for (int i = 2; i < 6; ++i)
      if (!TakeString(privatePart, &data[i], &size[i])) return false;
    static const int kOrder[] = {1, 0, 2, 5, 3, 4};
    for (int i : kOrder) BlockPutString(fields, data[i], size[i]);
    return BlockRemaining(publicPart) == 0;
  }
  if (algorithm == "ssh-ed25519") {
    if (!TakeString(publicPart, &data[0], &size[0]) || !TakeString(privatePart, &data[1], &size[1]) ||
        size[0] != 32 || size[1] != 32)
      return false;
    BlockPutString(fields, data[0], size[0]);
    BlockPutUint32(fields, 64);
    BlockPutBytes(fields, data[1], size[1]);
    BlockPutBytes(fields, data[0], size[0]);
    return BlockRemaining(publicPart) == 0;
  }
  // DSA and ECDSA: the public fields, then the private one.
  BlockPutBytes(fields, BlockReadPointer(publicPart), BlockRemaining(publicPart));
  if (!TakeString(privatePart, &data[0], &size[0])) return false;
  BlockPutString(fields, data[0], size[0]);
  return true;
}

_PublicKeyMethod* BuildKey(const _PuttyKey& key, _PublicKeyMethod* const* prototypes, int count) {
  const _PublicKeyMethod* prototype = nullptr;
  for (int i = 0; i < count; ++i)
    if (key.algorithm == prototypes[i]->name) prototype = prototypes[i];
  char name[kNameRoom];
  if (!prototype || !BlockGetText(key.publicBlob, name, sizeof name) || key.algorithm != name) return nullptr;
  _Block* fields = BlockNewSecret(key.publicBlob->length + key.privateBlob->length + 64);
  bool built = BuildOpenSshFields(key.algorithm, key.publicBlob, key.privateBlob, fields);
  key.publicBlob->readPosition = 0;
  _PublicKeyMethod* instance = nullptr;
  if (built) {
    instance = prototype->Create(prototype);
    instance->Initialize(instance);
    built = instance->LoadOpenSsh(instance, fields);
  }
  // The key must be a pair, and its public part the one in the file.
  if (built) {
    _Block* blob = BlockNew();
    built = instance->SaveBlob(instance, blob) && blob->length == key.publicBlob->length &&
            memcmp(blob->data, key.publicBlob->data, static_cast<size_t>(blob->length)) == 0 &&
            CheckPublicKeyPair(GetPublicKeyMethodKey(instance));
    BlockFree(blob);
  }
  WipeAndFreeBlock(fields);
  if (!built && instance) {
    instance->Release(instance);
    instance = nullptr;
  }
  return instance;
}

}  // namespace

bool IsPuttyPrivateKeyText(const char* text) {
  FATAL_UNLESS(text != nullptr);
  text = SkipSpace(text);
  return strncmp(text, kVersion2, sizeof kVersion2 - 1) == 0 || strncmp(text, kVersion3, sizeof kVersion3 - 1) == 0;
}

bool IsPuttyPrivateKeyEncrypted(const char* text) {
  FATAL_UNLESS(text != nullptr);
  _Reader reader = {SkipSpace(text)};
  std::string line;
  std::string encryption;
  return NextLine(&reader, &line) && ReadHeader(&reader, "Encryption", &encryption) && encryption != kNone;
}

_PublicKeyMethod* ReadPuttyPrivateKey(const char* text, _PublicKeyMethod* const* prototypes, int count,
                                      PassphraseCallback callback, void* callbackData, char* comment,
                                      int commentSize) {
  FATAL_UNLESS(text != nullptr && prototypes != nullptr && (!comment || commentSize > 0));
  _PuttyKey key = {};
  bool read = ReadHeaders(text, &key);
  bool encrypted = read && key.encryption != kNone;
  char* passphrase = static_cast<char*>(OPENSSL_secure_zalloc(kOpenSshPassphraseRoom));
  FATAL_UNLESS(passphrase != nullptr);
  int length = 0;
  if (read && encrypted) {
    length = callback ? callback(passphrase, kOpenSshPassphraseRoom, 0, callbackData) : -1;
    read = length > 0 && length <= kOpenSshPassphraseRoom;
  }
  uint8_t secrets[kSecretsRoom];
  int macKeySize = 0;
  read = read && DeriveSecrets(key, passphrase, static_cast<size_t>(length), secrets, &macKeySize) &&
         (!encrypted || DecryptPrivate(secrets, key.privateBlob)) &&
         CheckMac(key, secrets + kCipherKeySize + kCipherBlockSize, macKeySize);
  OPENSSL_cleanse(secrets, sizeof secrets);
  OPENSSL_secure_clear_free(passphrase, kOpenSshPassphraseRoom);
  _PublicKeyMethod* instance = read ? BuildKey(key, prototypes, count) : nullptr;
  if (instance && comment) {
    size_t copied = key.comment.size() < static_cast<size_t>(commentSize - 1) ? key.comment.size()
                                                                                : static_cast<size_t>(commentSize - 1);
    memcpy(comment, key.comment.data(), copied);
    comment[copied] = '\0';
  }
  WipeAndFreeBlock(key.publicBlob);
  WipeAndFreeBlock(key.privateBlob);
  return instance;
}
