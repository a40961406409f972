#include "connection/OpenSshKeyFormat.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstring>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/BcryptPbkdf.h"

namespace {

const char kBeginLine[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
const char kEndLine[] = "-----END OPENSSH PRIVATE KEY-----";
// The magic, terminator included.
const char kMagic[] = "openssh-key-v1";
constexpr int32_t kMagicSize = sizeof kMagic;
const char kNone[] = "none";
const char kBcrypt[] = "bcrypt";
const char kWrittenCipher[] = "aes256-ctr";
// Base64 characters per line, as ssh-keygen writes them.
constexpr int kLineLength = 70;
// Block size of the unencrypted private section.
constexpr int kPlainBlockSize = 8;
constexpr int kMaxSaltSize = 1024;
// Enough for the fields of the largest key, so that a section never moves
// (and leaves a copy of its secrets behind) while it is written.
constexpr int32_t kSectionRoom = 32768;
// Names in the header are short; this bounds what is read for one.
constexpr int32_t kNameRoom = 32;
// More Base64 than any key takes is refused before anything is allocated.
constexpr ptrdiff_t kMaxArmourSize = 1 << 20;

struct _KeyCipher {
  const char* name;
  const EVP_CIPHER* (*cipher)();  // null for "none"
  int keySize;
  int ivSize;
  int blockSize;
};

const _KeyCipher kCiphers[] = {
    {kNone, nullptr, 0, 0, kPlainBlockSize},        {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16},    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16},    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16},
};

const _KeyCipher* FindCipher(const char* name) {
  for (const _KeyCipher& cipher : kCiphers)
    if (strcmp(cipher.name, name) == 0) return &cipher;
  return nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* SkipSpace(const char* text) {
  while (IsSpace(*text)) ++text;
  return text;
}

// The binary between the armour lines; white space in the Base64 is skipped,
// anything else that is not Base64 fails.
_Block* DecodeArmour(const char* text) {
  text = SkipSpace(text);
  if (strncmp(text, kBeginLine, sizeof kBeginLine - 1) != 0) return nullptr;
  text += sizeof kBeginLine - 1;
  const char* end = strstr(text, kEndLine);
  if (!end || end - text > kMaxArmourSize) return nullptr;
  int32_t room = static_cast<int32_t>(end - text);
  // An unencrypted key is in the clear here and below: secret memory.
  char* letters = static_cast<char*>(MemAllocSecret(static_cast<size_t>(room) + 1));
  int32_t count = 0;
  bool clean = true;
  for (const char* c = text; c < end && clean; ++c) {
    if (IsSpace(*c)) continue;
    clean = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '+' ||
            *c == '/' || *c == '=';
    letters[count++] = *c;
  }
  _Block* binary = nullptr;
  if (clean && count > 0 && count % 4 == 0) {
    int32_t padding = (letters[count - 1] == '=') + (letters[count - 2] == '=');
    binary = BlockNewSecret(count / 4 * 3);
    int decoded = EVP_DecodeBlock(binary->data, reinterpret_cast<unsigned char*>(letters), count);
    if (decoded >= padding) {
      BlockExtend(binary, decoded - padding);
    } else {
      WipeAndFreeBlock(binary);
      binary = nullptr;
    }
  }
  MemFreeSecret(letters);  // wipes
  return binary;
}

// Reads a short name string into a terminated buffer of kNameRoom + 1 bytes.
bool GetName(_Block* block, char* name) {
  int32_t size = kNameRoom;
  if (!BlockGetStringInto(block, name, &size) || size > kNameRoom || memchr(name, '\0', static_cast<size_t>(size)))
    return false;
  name[size] = '\0';
  return true;
}

bool EqualBytes(const _Block* a, const _Block* b) {
  return BlockRemaining(a) == BlockRemaining(b) &&
         memcmp(BlockReadPointer(a), BlockReadPointer(b), static_cast<size_t>(BlockRemaining(a))) == 0;
}

// Runs the cipher over the whole block in place; the length is a multiple of
// the block size.
bool Transform(const _KeyCipher& cipher, const uint8_t* keyAndIv, _Block* block, bool encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  FATAL_UNLESS(context != nullptr);
  int written = 0;
  int finished = 0;
  bool done = EVP_CipherInit_ex(context, cipher.cipher(), nullptr, keyAndIv, keyAndIv + cipher.keySize,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
              EVP_CipherUpdate(context, block->data, &written, block->data, block->length) == 1 &&
              EVP_CipherFinal_ex(context, block->data + written, &finished) == 1 &&
              written + finished == block->length;
  EVP_CIPHER_CTX_free(context);
  return done;
}

// The cipher key and IV from the passphrase, salt and rounds.
bool DeriveKey(const _KeyCipher& cipher, const char* passphrase, size_t length, const uint8_t* salt,
               size_t saltSize, unsigned rounds, uint8_t* keyAndIv) {
  return BcryptPbkdf(passphrase, length, salt, saltSize, rounds, keyAndIv,
                     static_cast<size_t>(cipher.keySize + cipher.ivSize));
}

enum { kKeyAndIvRoom = 64 };

// Decrypts the private section in place, asking the callback for the passphrase.
bool Decrypt(const _KeyCipher& cipher, _Block* options, _Block* section, PassphraseCallback callback,
             void* callbackData) {
  uint32_t saltSize = 0;
  uint32_t rounds = 0;
  if (!BlockGetUint32(options, &saltSize) || saltSize == 0 || saltSize > kMaxSaltSize ||
      saltSize > static_cast<uint32_t>(BlockRemaining(options)))
    return false;
  const uint8_t* salt = BlockReadPointer(options);
  BlockSkip(options, static_cast<int32_t>(saltSize));
  if (!BlockGetUint32(options, &rounds) || rounds == 0 || rounds > kOpenSshMaxKdfRounds ||
      BlockRemaining(options) != 0 || !callback)
    return false;

  char* passphrase = static_cast<char*>(OPENSSL_secure_zalloc(kOpenSshPassphraseRoom));
  FATAL_UNLESS(passphrase != nullptr);
  int length = callback(passphrase, kOpenSshPassphraseRoom, 0, callbackData);
  uint8_t keyAndIv[kKeyAndIvRoom];
  bool done = length > 0 && length <= kOpenSshPassphraseRoom &&
              DeriveKey(cipher, passphrase, static_cast<size_t>(length), salt, saltSize, rounds, keyAndIv) &&
              Transform(cipher, keyAndIv, section, false);
  OPENSSL_cleanse(keyAndIv, sizeof keyAndIv);
  OPENSSL_secure_clear_free(passphrase, kOpenSshPassphraseRoom);
  return done;
}

// Reads the decrypted section: check numbers, the key, the comment, padding.
_PublicKeyMethod* ReadSection(_Block* section, _PublicKeyMethod* const* prototypes, int count,
                              const _Block* publicBlob, char* comment, int commentSize) {
  uint32_t check = 0;
  uint32_t again = 0;
  char type[kNameRoom + 1];
  if (!BlockGetUint32(section, &check) || !BlockGetUint32(section, &again) || check != again ||
      !GetName(section, type))
    return nullptr;
  const _PublicKeyMethod* prototype = nullptr;
  for (int i = 0; i < count; ++i)
    if (strcmp(prototypes[i]->name, type) == 0) prototype = prototypes[i];
  if (!prototype) return nullptr;

  _PublicKeyMethod* instance = prototype->Create(prototype);
  instance->Initialize(instance);
  bool read = instance->LoadOpenSsh(instance, section);
  if (read && comment) {
    read = BlockGetText(section, comment, commentSize);
  } else if (read) {
    int32_t skipped = 0;
    read = BlockGetStringInto(section, nullptr, &skipped);
  }
  // The padding is 1, 2, 3, ... up to the end.
  for (uint8_t expected = 1; read && BlockRemaining(section) > 0; ++expected) {
    uint8_t pad = 0;
    read = BlockGetByte(section, &pad) && pad == expected;
  }
  // The key must be a pair, and its public part the one in the clear.
  if (read) {
    _Block* blob = BlockNew();
    read = instance->SaveBlob(instance, blob) && EqualBytes(blob, publicBlob) &&
           CheckPublicKeyPair(GetPublicKeyMethodKey(instance));
    BlockFree(blob);
  }
  if (!read) {
    instance->Release(instance);
    if (comment && commentSize > 0) comment[0] = '\0';
    return nullptr;
  }
  return instance;
}

void PutBase64Lines(_Block* text, const _Block* binary) {
  int32_t encodedSize = 4 * ((binary->length + 2) / 3);
  unsigned char* encoded = static_cast<unsigned char*>(MemAllocSecret(static_cast<size_t>(encodedSize) + 1));
  FATAL_UNLESS(EVP_EncodeBlock(encoded, binary->data, binary->length) == encodedSize);
  for (int32_t at = 0; at < encodedSize; at += kLineLength) {
    int32_t line = encodedSize - at < kLineLength ? encodedSize - at : kLineLength;
    BlockPutBytes(text, encoded + at, line);
    BlockPutByte(text, '\n');
  }
  MemFreeSecret(encoded);  // wipes
}

}  // namespace

bool IsOpenSshPrivateKeyText(const char* text) {
  FATAL_UNLESS(text != nullptr);
  return strncmp(SkipSpace(text), kBeginLine, sizeof kBeginLine - 1) == 0;
}

_PublicKeyMethod* ReadOpenSshPrivateKey(const char* text, _PublicKeyMethod* const* prototypes, int count,
                                        PassphraseCallback callback, void* callbackData, char* comment,
                                        int commentSize) {
  FATAL_UNLESS(text != nullptr && prototypes != nullptr && (!comment || commentSize > 0));
  if (comment) comment[0] = '\0';
  _Block* binary = DecodeArmour(text);
  if (!binary) return nullptr;

  char cipherName[kNameRoom + 1];
  char kdfName[kNameRoom + 1];
  _Block* options = nullptr;
  _Block* publicBlob = nullptr;
  _Block* section = nullptr;
  uint32_t keys = 0;
  const _KeyCipher* cipher = nullptr;
  bool parsed = BlockRemaining(binary) >= kMagicSize && memcmp(binary->data, kMagic, kMagicSize) == 0 &&
                BlockSkip(binary, kMagicSize) && GetName(binary, cipherName) && GetName(binary, kdfName) &&
                BlockGetStringBlock(binary, &options) && BlockGetUint32(binary, &keys) && keys == 1 &&
                BlockGetStringBlock(binary, &publicBlob) && BlockGetStringBlock(binary, &section) &&
                BlockRemaining(binary) == 0;
  if (parsed) {
    // Decrypted in place: the section moves into secret memory first.
    _Block* secret = BlockNewSecret(section->length);
    BlockPutBytes(secret, section->data, section->length);
    WipeAndFreeBlock(section);
    section = secret;
    cipher = FindCipher(cipherName);
    bool plain = cipher && !cipher->cipher;
    // An unencrypted key has no key derivation; an encrypted one uses bcrypt.
    parsed = cipher && (plain ? strcmp(kdfName, kNone) == 0 && options->length == 0 : strcmp(kdfName, kBcrypt) == 0) &&
             section->length % cipher->blockSize == 0;
    if (parsed && !plain) parsed = Decrypt(*cipher, options, section, callback, callbackData);
  }
  _PublicKeyMethod* instance =
      parsed ? ReadSection(section, prototypes, count, publicBlob, comment, commentSize) : nullptr;

  if (options) BlockFree(options);
  if (publicBlob) BlockFree(publicBlob);
  WipeAndFreeBlock(section);
  WipeAndFreeBlock(binary);
  return instance;
}

_Block* WriteOpenSshPrivateKey(_PublicKeyMethod* instance, const char* passphrase, const char* comment) {
  FATAL_UNLESS(instance != nullptr);
  size_t passphraseLength = passphrase ? strlen(passphrase) : 0;
  const _KeyCipher& cipher = *FindCipher(passphraseLength > 0 ? kWrittenCipher : kNone);
  _Block* publicBlob = BlockNew();
  // The private section, and everything made of it, is secret memory.
  _Block* section = BlockNewSecret(kSectionRoom);
  uint32_t check = 0;
  FATAL_UNLESS(RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) == 1);
  BlockPutUint32(section, check);
  BlockPutUint32(section, check);
  bool made = instance->SaveBlob(instance, publicBlob) && instance->SaveOpenSsh(instance, section);
  BlockPutCString(section, comment ? comment : "");
  for (uint8_t pad = 1; section->length % cipher.blockSize != 0; ++pad) BlockPutByte(section, pad);

  _Block* options = BlockNew();
  if (made && cipher.cipher) {
    uint8_t salt[kOpenSshSaltSize];
    uint8_t keyAndIv[kKeyAndIvRoom];
    FATAL_UNLESS(RAND_bytes(salt, sizeof salt) == 1);
    made = DeriveKey(cipher, passphrase, passphraseLength, salt, sizeof salt, kOpenSshKdfRounds, keyAndIv) &&
           Transform(cipher, keyAndIv, section, true);
    OPENSSL_cleanse(keyAndIv, sizeof keyAndIv);
    BlockPutString(options, salt, sizeof salt);
    BlockPutUint32(options, kOpenSshKdfRounds);
  }

  _Block* text = nullptr;
  if (made) {
    _Block* binary = BlockNewSecret(kSectionRoom + 1024);
    BlockPutBytes(binary, kMagic, kMagicSize);
    BlockPutCString(binary, cipher.name);
    BlockPutCString(binary, cipher.cipher ? kBcrypt : kNone);
    BlockPutString(binary, options->data, options->length);
    BlockPutUint32(binary, 1);
    BlockPutString(binary, publicBlob->data, publicBlob->length);
    BlockPutString(binary, section->data, section->length);

    text = BlockNewSecret(2 * binary->capacity);
    BlockPutBytes(text, kBeginLine, sizeof kBeginLine - 1);
    BlockPutByte(text, '\n');
    PutBase64Lines(text, binary);
    BlockPutBytes(text, kEndLine, sizeof kEndLine - 1);
    BlockPutByte(text, '\n');
    BlockPutByte(text, '\0');
    WipeAndFreeBlock(binary);
  }
  BlockFree(options);
  BlockFree(publicBlob);
  WipeAndFreeBlock(section);
  return text;
}

bool IsOpenSshPrivateKeyEncrypted(const char* text) {
  FATAL_UNLESS(text != nullptr);
  _Block* binary = DecodeArmour(text);
  if (!binary) return false;
  char cipher[kNameRoom + 1];
  bool encrypted = BlockRemaining(binary) >= kMagicSize && memcmp(binary->data, kMagic, kMagicSize) == 0 &&
                   BlockSkip(binary, kMagicSize) && GetName(binary, cipher) && strcmp(cipher, kNone) != 0;
  WipeAndFreeBlock(binary);
  return encrypted;
}
