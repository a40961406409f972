#include "connection/PublicKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/params.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/SecretBuffer.h"
#include "common/Strings.h"
#include "connection/KeyFile.h"
#include "connection/OpenSshKeyFormat.h"
#include "connection/PuttyKeyFormat.h"

// ---------------------------------------------------------------------------
// Operations shared by the algorithm tables.

_PublicKeyState* PublicKeyMethodState(const _PublicKeyMethod* self) {
  FATAL_UNLESS(self != nullptr && self->state != nullptr);
  return static_cast<_PublicKeyState*>(self->state);
}

EVP_PKEY* GetPublicKeyMethodKey(const _PublicKeyMethod* self) {
  if (!self || !self->state) return nullptr;
  return static_cast<const _PublicKeyState*>(self->state)->key;
}

_PublicKeyMethod* CreatePublicKeyMethodTable(const _PublicKeyMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  _PublicKeyMethod* table = static_cast<_PublicKeyMethod*>(MemAlloc(sizeof(_PublicKeyMethod)));
  *table = *prototype;
  table->state = nullptr;
  return table;
}

bool AdoptPublicKeyMethodKey(_PublicKeyMethod* self, EVP_PKEY* key) {
  if (!EVP_PKEY_up_ref(key)) return false;
  SetPublicKeyMethodKey(self, key);
  return true;
}

bool CopyPublicKeyMethodKey(_PublicKeyMethod* self, const _PublicKeyMethod* other) {
  PublicKeyMethodState(self);
  const _PublicKeyState* from = PublicKeyMethodState(other);
  if (strcmp(self->name, other->name) != 0 || !from->key) return false;
  EVP_PKEY* copy = EVP_PKEY_dup(from->key);
  if (!copy) return false;
  SetPublicKeyMethodKey(self, copy);
  return true;
}

bool SavePublicKeyMethodKey(_PublicKeyMethod* self, EVP_PKEY** key, bool (*hasPrivatePart)(const EVP_PKEY* key)) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  FATAL_UNLESS(key != nullptr && hasPrivatePart != nullptr);
  if (!state->key || !hasPrivatePart(state->key) || !EVP_PKEY_up_ref(state->key)) return false;
  *key = state->key;
  return true;
}

void InitializePublicKeyMethod(_PublicKeyMethod* self) {
  FATAL_UNLESS(self != nullptr && self->state == nullptr);
  _PublicKeyState* state = static_cast<_PublicKeyState*>(MemAlloc(sizeof(_PublicKeyState)));
  memset(state, 0, sizeof *state);
  state->digestContext = EVP_MD_CTX_new();
  FATAL_UNLESS(state->digestContext != nullptr);
  self->state = state;
}

void ResetPublicKeyMethodKey(_PublicKeyMethod* self) { SetPublicKeyMethodKey(self, nullptr); }

void ReleasePublicKeyMethod(_PublicKeyMethod* self) {
  FATAL_UNLESS(self != nullptr);
  if (self->state) {
    _PublicKeyState* state = static_cast<_PublicKeyState*>(self->state);
    EVP_MD_CTX_free(state->digestContext);
    EVP_PKEY_free(state->key);
    OPENSSL_cleanse(state, sizeof *state);
    MemFree(state);
  }
  MemFree(self);
}

void SetPublicKeyMethodKey(_PublicKeyMethod* self, EVP_PKEY* key) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (state->key != key) EVP_PKEY_free(state->key);
  state->key = key;
}

bool DigestPublicKeyMethodData(_PublicKeyMethod* self, _Block* data, const EVP_MD* type) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  FATAL_UNLESS(type != nullptr && EVP_MD_get_size(type) <= kPublicKeyDigestRoom);
  unsigned int length = 0;
  bool done = EVP_DigestInit_ex(state->digestContext, type, nullptr) > 0 &&
              EVP_DigestUpdate(state->digestContext, BlockReadPointer(data),
                               static_cast<size_t>(BlockRemaining(data))) > 0 &&
              EVP_DigestFinal_ex(state->digestContext, state->digest, &length) > 0;
  state->digestLength = done ? length : 0;
  return done;
}

_Block* HashPublicKeyMethodData(_PublicKeyMethod* self, _Block* data, bool md5) {
  if (!DigestPublicKeyMethodData(self, data, md5 ? EVP_md5() : EVP_sha1())) return nullptr;
  _PublicKeyState* state = PublicKeyMethodState(self);
  _Block* digest = BlockNew();
  BlockPutBytes(digest, state->digest, static_cast<int32_t>(state->digestLength));
  return digest;
}

namespace {

// Digest bytes as "%02x" pairs joined by ':', cut when the buffer is full.
void FormatHexPairs(const uint8_t* bytes, int length, char* buffer, int size) {
  int used = 0;
  for (int i = 0; i < length && used < size - 1; ++i) {
    int room = size - used;
    int written = FormatString(buffer + used, static_cast<size_t>(room), "%02x%s", bytes[i], i + 1 < length ? ":" : "");
    // A cut write fills the room left; nothing more fits.
    used = written < room ? used + written : size - 1;
  }
}

// A public-key operation context for the instance's key with the digest type
// of the signature set (and PKCS#1 v1.5 padding for RSA).
EVP_PKEY_CTX* SignatureContext(_PublicKeyState* state, const EVP_MD* type, bool signing) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, state->key, nullptr);
  if (!context) return nullptr;
  bool ready = (signing ? EVP_PKEY_sign_init(context) : EVP_PKEY_verify_init(context)) > 0 &&
               (!EVP_PKEY_is_a(state->key, "RSA") || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0) &&
               EVP_PKEY_CTX_set_signature_md(context, type) > 0;
  if (!ready) {
    EVP_PKEY_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

bool SignPublicKeyMethodDigest(_PublicKeyMethod* self, const EVP_MD* type, _Block* out) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  EVP_PKEY_CTX* context = SignatureContext(state, type, true);
  size_t size = 0;
  bool done = context && EVP_PKEY_sign(context, nullptr, &size, state->digest, state->digestLength) > 0 &&
              size <= INT32_MAX;
  if (done) {
    BlockReserve(out, static_cast<int32_t>(size));
    done = EVP_PKEY_sign(context, BlockWritePointer(out), &size, state->digest, state->digestLength) > 0;
    if (done) BlockExtend(out, static_cast<int32_t>(size));
  }
  EVP_PKEY_CTX_free(context);
  return done;
}

bool VerifyPublicKeyMethodDigest(_PublicKeyMethod* self, const EVP_MD* type, const unsigned char* signature,
                                 size_t size) {
  _PublicKeyState* state = PublicKeyMethodState(self);
  if (!state->key) return false;
  EVP_PKEY_CTX* context = SignatureContext(state, type, false);
  bool verified =
      context && EVP_PKEY_verify(context, signature, size, state->digest, state->digestLength) == 1;
  EVP_PKEY_CTX_free(context);
  return verified;
}

const char* ReadPublicKeySignatureName(const _PublicKeyMethod* self, _Block* signature, const char* expected) {
  FATAL_UNLESS(self != nullptr && self->signatureAlgorithms != nullptr);
  char text[kPublicKeyMethodNameSize - 1];
  int32_t size = sizeof text;
  if (!BlockGetStringInto(signature, text, &size) || size > static_cast<int32_t>(sizeof text)) return nullptr;
  for (const char* const* name = self->signatureAlgorithms; *name; ++name) {
    size_t length = strlen(*name);
    if (static_cast<size_t>(size) == length && memcmp(text, *name, length) == 0)
      return !expected || strcmp(expected, *name) == 0 ? *name : nullptr;
  }
  return nullptr;
}

bool IsPublicKeySignatureAlgorithm(const _PublicKeyMethod* self, const char* algorithm) {
  FATAL_UNLESS(self != nullptr && self->signatureAlgorithms != nullptr);
  if (!algorithm) return false;
  for (const char* const* name = self->signatureAlgorithms; *name; ++name)
    if (strcmp(*name, algorithm) == 0) return true;
  return false;
}

void PutPublicKeySignature(_Block* output, const char* name, const uint8_t* raw, int32_t size) {
  FATAL_UNLESS(name != nullptr && size >= 0);
  size_t nameLength = strlen(name);
  FATAL_UNLESS(nameLength < kPublicKeyMethodNameSize);
  BlockPutUint32(output, static_cast<uint32_t>(4 + nameLength + 4 + static_cast<size_t>(size)));
  BlockPutCString(output, name);
  BlockPutString(output, raw, size);
}

bool GetPublicKeyPrivateMpint(_Block* block, BIGNUM** out) {
  FATAL_UNLESS(out != nullptr);
  *out = nullptr;
  uint32_t size = 0;
  if (!BlockGetUint32(block, &size) || size > static_cast<uint32_t>(BlockRemaining(block))) return false;
  const uint8_t* bytes = BlockReadPointer(block);
  // A set top bit makes an mpint negative.
  if (size > 0 && (bytes[0] & 0x80)) return false;
  BIGNUM* number = BN_secure_new();
  FATAL_UNLESS(number != nullptr);
  if (!BN_bin2bn(bytes, static_cast<int>(size), number)) {
    BN_clear_free(number);
    return false;
  }
  BlockSkip(block, static_cast<int32_t>(size));
  *out = number;
  return true;
}

bool CheckPublicKeyPair(EVP_PKEY* key) {
  if (!key) return false;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool paired = context && EVP_PKEY_pairwise_check(context) == 1;
  EVP_PKEY_CTX_free(context);
  return paired;
}

void WipeAndFreeBlock(_Block* block) {
  if (!block) return;
  OPENSSL_cleanse(block->data, static_cast<size_t>(block->capacity));
  BlockFree(block);
}

BIGNUM* GetPublicKeyNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key, name, &number) <= 0) {
    BN_clear_free(number);
    return nullptr;
  }
  // Numbers may be private: keep them in secure memory, which is wiped when
  // freed and which a parameter builder keeps apart and wipes as well.
  BIGNUM* secure = BN_secure_new();
  FATAL_UNLESS(secure != nullptr);
  bool copied = BN_copy(secure, number) != nullptr;
  BN_clear_free(number);
  if (!copied) {
    BN_clear_free(secure);
    return nullptr;
  }
  return secure;
}

EVP_PKEY* BuildPublicKeyFromNumbers(const char* type, OSSL_PARAM_BLD* builder, bool withPrivate) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  OSSL_PARAM_BLD_free(builder);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  bool built = params && context && EVP_PKEY_fromdata_init(context) > 0 &&
               EVP_PKEY_fromdata(context, &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(context);
  // Numbers held in secure memory went into a part that is wiped here.
  OSSL_PARAM_free(params);
  if (!built) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// ---------------------------------------------------------------------------
// PublicKeyT

namespace {

// The list of a key without a method.
const char* const kNoSignatureAlgorithms[] = {nullptr};

// Stands in when the caller gives no passphrase callback: OpenSSL would
// otherwise ask on the terminal. An encrypted key then fails to load.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// Failures leave OpenSSL's error queue of this thread empty for the next user.
bool Failed() {
  ERR_clear_error();
  return false;
}

bool WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

PublicKeyT::PublicKeyT() : methods_{}, methodCount_(0), current_(nullptr) {
  FATAL_UNLESS(AddPublicKeyMethod(CreateDssPublicKeyMethod()));
  FATAL_UNLESS(AddPublicKeyMethod(CreateRsaPublicKeyMethod()));
  FATAL_UNLESS(AddPublicKeyMethod(CreateEd25519PublicKeyMethod()));
  for (int bits : {256, 384, 521}) FATAL_UNLESS(AddPublicKeyMethod(CreateEcdsaPublicKeyMethod(bits)));
}

// A copy has its own prototypes and its own instance: sharing the instance
// would free it twice.
PublicKeyT::PublicKeyT(const PublicKeyT& other) : PublicKeyT() { CopyPublicKey(&other); }

PublicKeyT& PublicKeyT::operator=(const PublicKeyT& other) {
  CopyPublicKey(&other);
  return *this;
}

PublicKeyT::~PublicKeyT() {
  if (current_) current_->Release(current_);
  for (int i = 0; i < methodCount_; ++i) methods_[i]->Release(methods_[i]);
}

bool PublicKeyT::AddPublicKeyMethod(_PublicKeyMethod* prototype) {
  FATAL_UNLESS(prototype != nullptr);
  if (methodCount_ >= kPublicKeyMethodRoom) return false;
  methods_[methodCount_++] = prototype;
  return true;
}

bool PublicKeyT::SelectPublicKeyMethod(const char* name, bool reset) {
  FATAL_UNLESS(name != nullptr);
  if (current_ && strcmp(current_->name, name) == 0) {
    if (reset) current_->Reset(current_);
    return true;
  }
  if (current_) {
    current_->Release(current_);
    current_ = nullptr;
  }
  for (int i = 0; i < methodCount_; ++i) {
    if (strcmp(methods_[i]->name, name) == 0) {
      current_ = methods_[i]->Create(methods_[i]);
      current_->Initialize(current_);
      return true;
    }
  }
  return false;
}

void PublicKeyT::CopyPublicKey(const PublicKeyT* other) {
  FATAL_UNLESS(other != nullptr);
  if (other == this) return;
  if (current_) {
    current_->Release(current_);
    current_ = nullptr;
  }
  if (other->current_ && SelectPublicKeyMethod(other->current_->name, true))
    current_->Copy(current_, other->current_);
}

const char* PublicKeyT::GetPublicKeyMethod() const { return current_ ? current_->name : ""; }

int PublicKeyT::GetPublicKeySignatureSize() const { return current_ ? current_->SignatureSize(current_) : 0; }

void PublicKeyT::ResetPublicKeyMethod() {
  if (current_) current_->Reset(current_);
}

bool PublicKeyT::GeneratePublicKey(const char* algorithm, int bits) {
  FATAL_UNLESS(algorithm != nullptr);
  return (SelectPublicKeyMethod(algorithm, true) && current_->Generate(current_, bits)) || Failed();
}

bool PublicKeyT::TakePrivateKey(EVP_PKEY* key) {
  const char* method = nullptr;
  for (int i = 0; i < methodCount_ && !method; ++i)
    if (methods_[i]->Matches(methods_[i], key)) method = methods_[i]->name;
  // The method keeps a key already loaded in it: its public part stays.
  return method && SelectPublicKeyMethod(method, false) && current_->LoadPrivate(current_, key);
}

bool PublicKeyT::LoadPrivateKeyFromString(const char* text, PassphraseCallback callback, void* callbackData,
                                          char* comment, int commentSize) {
  FATAL_UNLESS(text != nullptr && (!comment || commentSize > 0));
  if (comment) comment[0] = '\0';
  if (IsPuttyPrivateKeyText(text)) {
    _PublicKeyMethod* loaded =
        ReadPuttyPrivateKey(text, methods_, methodCount_, callback, callbackData, comment, commentSize);
    bool taken = loaded && TakePrivateKey(GetPublicKeyMethodKey(loaded));
    if (loaded) loaded->Release(loaded);
    return taken || Failed();
  }
  if (IsOpenSshPrivateKeyText(text)) {
    _PublicKeyMethod* loaded =
        ReadOpenSshPrivateKey(text, methods_, methodCount_, callback, callbackData, comment, commentSize);
    bool taken = loaded && TakePrivateKey(GetPublicKeyMethodKey(loaded));
    if (loaded) loaded->Release(loaded);
    return taken || Failed();
  }
  BIO* input = BIO_new_mem_buf(text, -1);
  FATAL_UNLESS(input != nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(input, nullptr, callback ? callback : RefusePassphrase, callbackData);
  BIO_free(input);
  if (!key) return Failed();
  bool taken = TakePrivateKey(key);
  EVP_PKEY_free(key);
  return taken || Failed();
}

bool PublicKeyT::SavePrivateKeyToString(char* buffer, int* size, const char* passphrase) {
  FATAL_UNLESS(buffer != nullptr && size != nullptr && *size > 0);
  buffer[0] = '\0';
  EVP_PKEY* key = nullptr;
  if (!current_ || !current_->SavePrivate(current_, &key)) return Failed();

  size_t passphraseLength = passphrase ? strlen(passphrase) : 0;
  bool encrypt = passphraseLength > 0;
  FATAL_UNLESS(passphraseLength <= INT_MAX);
  // The secure-memory buffer is wiped when it grows and when it is freed.
  BIO* output = BIO_new(BIO_s_secmem());
  FATAL_UNLESS(output != nullptr);
  bool written = PEM_write_bio_PrivateKey(output, key, encrypt ? EVP_aes_256_cbc() : nullptr,
                                          encrypt ? reinterpret_cast<const unsigned char*>(passphrase) : nullptr,
                                          static_cast<int>(passphraseLength), nullptr, nullptr) > 0;
  char* text = nullptr;
  long length = written ? BIO_get_mem_data(output, &text) : 0;
  // A cut PEM would be a broken key: it must fit whole.
  bool fits = written && text && length > 0 && length < *size;
  if (fits) {
    memcpy(buffer, text, static_cast<size_t>(length));
    buffer[length] = '\0';
    *size = static_cast<int>(length) + 1;
  }
  BIO_free(output);
  EVP_PKEY_free(key);
  return fits || Failed();
}

bool PublicKeyT::LoadPrivateKeyFromFile(const char* path, PassphraseCallback callback, void* callbackData,
                                        char* comment, int commentSize) {
  FATAL_UNLESS(path != nullptr && (!comment || commentSize > 0));
  _KeyFileResult result;
  return LoadPrivateKeyFile(this, path, false, callback, callbackData, comment, commentSize, &result);
}

namespace {

// Writes a private key text to a file only its owner may read, also one that
// existed before.
bool WritePrivateFile(const char* path, const char* text, size_t length) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && fchmod(fd, 0600) == 0 && WriteAll(fd, text, length);
  if (fd >= 0 && close(fd) != 0) written = false;
  return written;
}

}  // namespace

bool PublicKeyT::SavePrivateKeyToFile(const char* path, const char* passphrase) {
  FATAL_UNLESS(path != nullptr);
  if (!current_) return false;
  // The PEM is made before the file is touched, so a key that cannot be
  // exported never empties an existing file.
  SecretBufferT text(kKeyTextSize);
  int size = kKeyTextSize;
  return SavePrivateKeyToString(text.Get(), &size, passphrase) &&
         WritePrivateFile(path, text.Get(), static_cast<size_t>(size - 1));
}

bool PublicKeyT::SavePrivateKeyToOpenSshString(char* buffer, int* size, const char* passphrase, const char* comment) {
  FATAL_UNLESS(buffer != nullptr && size != nullptr && *size > 0);
  buffer[0] = '\0';
  if (!current_) return false;
  _Block* text = WriteOpenSshPrivateKey(current_, passphrase, comment);
  // A cut key would be a broken key: it must fit whole.
  bool fits = text && text->length <= *size;
  if (fits) {
    memcpy(buffer, text->data, static_cast<size_t>(text->length));
    *size = text->length;
  }
  WipeAndFreeBlock(text);
  return fits || Failed();
}

bool PublicKeyT::SavePrivateKeyToOpenSshFile(const char* path, const char* passphrase, const char* comment) {
  FATAL_UNLESS(path != nullptr);
  if (!current_) return false;
  _Block* text = WriteOpenSshPrivateKey(current_, passphrase, comment);
  bool saved = text && WritePrivateFile(path, reinterpret_cast<const char*>(text->data),
                                        static_cast<size_t>(text->length - 1));
  WipeAndFreeBlock(text);
  return saved || Failed();
}

bool PublicKeyT::LoadPublicKeyFromBlob(_Block* blob) {
  FATAL_UNLESS(blob != nullptr);
  char name[kPublicKeyMethodNameSize];
  int32_t size = kPublicKeyMethodNameSize - 1;
  if (!BlockGetStringInto(blob, name, &size)) return false;
  // A name that is too long or holds a NUL names no method.
  if (size > kPublicKeyMethodNameSize - 1 || memchr(name, '\0', static_cast<size_t>(size))) size = 0;
  name[size] = '\0';
  // The method keeps a key already loaded in it.
  return (SelectPublicKeyMethod(name, false) && current_->LoadBlob(current_, blob)) || Failed();
}

bool PublicKeyT::SavePublicKeyToBlob(_Block* blob) {
  FATAL_UNLESS(blob != nullptr);
  return current_ && current_->SaveBlob(current_, blob);
}

bool PublicKeyT::VerifyPublicKeySignature(_Block* data, _Block* signature) {
  FATAL_UNLESS(data != nullptr && signature != nullptr);
  return (current_ && current_->Verify(current_, data, signature)) || Failed();
}

bool PublicKeyT::GeneratePublicKeySignature(_Block* data, _Block* output) {
  FATAL_UNLESS(data != nullptr && output != nullptr);
  return (current_ && current_->Sign(current_, data, output)) || Failed();
}

bool PublicKeyT::IsValidPair() {
  if (!current_) return false;
  enum { kProbeSize = 4096 };
  _Block* data = BlockNew(kProbeSize);
  FATAL_UNLESS(RAND_bytes(BlockWritePointer(data), kProbeSize) == 1);
  BlockExtend(data, kProbeSize);
  _Block* signature = BlockNew();
  // Signing checks its own signature with the public part.
  bool valid = GeneratePublicKeySignature(data, signature);
  BlockFree(signature);
  BlockFree(data);
  return valid;
}

_Block* PublicKeyT::PublicKeyPreferredHash(_Block* data, bool md5) {
  FATAL_UNLESS(data != nullptr);
  return current_ ? current_->Hash(current_, data, md5) : nullptr;
}

const char* const* PublicKeyT::GetPublicKeySignatureAlgorithms() const {
  return current_ ? current_->signatureAlgorithms : kNoSignatureAlgorithms;
}

bool PublicKeyT::SupportsPublicKeySignatureAlgorithm(const char* algorithm) const {
  FATAL_UNLESS(algorithm != nullptr);
  return current_ && IsPublicKeySignatureAlgorithm(current_, algorithm);
}

const char* PublicKeyT::GetPublicKeyTypeOfAlgorithm(const char* algorithm) const {
  FATAL_UNLESS(algorithm != nullptr);
  for (int i = 0; i < methodCount_; ++i)
    if (IsPublicKeySignatureAlgorithm(methods_[i], algorithm)) return methods_[i]->name;
  return nullptr;
}

bool PublicKeyT::GeneratePublicKeySignatureWith(_Block* data, _Block* output, const char* algorithm) {
  FATAL_UNLESS(data != nullptr && output != nullptr && algorithm != nullptr);
  return (current_ && current_->SignWith(current_, data, output, algorithm)) || Failed();
}

bool PublicKeyT::VerifyPublicKeySignatureWith(_Block* data, _Block* signature, const char* expected) {
  FATAL_UNLESS(data != nullptr && signature != nullptr);
  return (current_ && current_->VerifyWith(current_, data, signature, expected)) || Failed();
}

bool PublicKeyT::LoadPublicKeyFromString(const char* text) {
  FATAL_UNLESS(text != nullptr);
  size_t length = strlen(text);
  if (length >= kKeyTextSize) return false;
  BIO* decoder = BIO_new(BIO_f_base64());
  BIO* input = BIO_new_mem_buf(text, static_cast<int>(length));
  FATAL_UNLESS(decoder != nullptr && input != nullptr);
  BIO_set_flags(decoder, BIO_FLAGS_BASE64_NO_NL);
  BIO_push(decoder, input);
  int32_t room = static_cast<int32_t>(2 * length);
  _Block* blob = BlockNew(room);
  while (blob->length < room) {
    int read = BIO_read(decoder, BlockWritePointer(blob), room - blob->length);
    if (read <= 0) break;
    BlockExtend(blob, read);
  }
  BIO_free_all(decoder);
  bool loaded = LoadPublicKeyFromBlob(blob);
  BlockFree(blob);
  return loaded || Failed();
}

bool PublicKeyT::SavePublicKeyToString(char* buffer, int* size) {
  FATAL_UNLESS(buffer != nullptr && size != nullptr && *size > 0);
  buffer[0] = '\0';
  if (!current_) return false;
  _Block* blob = BlockNew();
  bool saved = current_->SaveBlob(current_, blob) && 2 * static_cast<int64_t>(blob->length) + 1 < *size;
  if (saved) {
    BIO* encoder = BIO_new(BIO_f_base64());
    BIO* output = BIO_new(BIO_s_mem());
    FATAL_UNLESS(encoder != nullptr && output != nullptr);
    BIO_set_flags(encoder, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(encoder, output);
    char* text = nullptr;
    long length = 0;
    saved = BIO_write(encoder, blob->data, blob->length) == blob->length && BIO_flush(encoder) > 0;
    if (saved) length = BIO_get_mem_data(output, &text);
    saved = saved && text && length > 0 && length < *size;
    if (saved) {
      memcpy(buffer, text, static_cast<size_t>(length));
      buffer[length] = '\0';
      *size = static_cast<int>(length) + 1;
    }
    BIO_free_all(encoder);
  }
  BlockFree(blob);
  return saved;
}

bool PublicKeyT::SeekToNextSpace(FILE* file) {
  for (;;) {
    int c = fgetc(file);
    if (c == EOF) return false;
    if (c == ' ') return true;
  }
}

bool PublicKeyT::ReadStringToNextSpace(FILE* file, char* buffer, int size) {
  FATAL_UNLESS(buffer != nullptr && size > 0);
  int used = 0;
  for (;;) {
    int c = fgetc(file);
    // The text must be followed by a space: the end of the file or of the
    // line before one means the text is incomplete.
    if (c == EOF || c == '\n' || c == '\r') return false;
    if (c == ' ') {
      buffer[used] = '\0';
      return true;
    }
    if (used == size - 1) return false;
    buffer[used++] = static_cast<char>(c);
  }
}

bool PublicKeyT::LoadPublicKeyFromFile(const char* path) {
  FATAL_UNLESS(path != nullptr);
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  char* text = static_cast<char*>(MemAlloc(kKeyTextSize));
  bool read = SeekToNextSpace(file) && ReadStringToNextSpace(file, text, kKeyTextSize);
  fclose(file);
  bool loaded = read && LoadPublicKeyFromString(text);
  MemFree(text);
  return loaded;
}

bool PublicKeyT::SavePublicKeyToFile(const char* path, const char* comment) {
  FATAL_UNLESS(path != nullptr);
  if (!current_) return false;
  char* text = static_cast<char*>(MemAlloc(kKeyTextSize));
  int size = kKeyTextSize;
  bool saved = SavePublicKeyToString(text, &size);
  if (saved) {
    FILE* file = fopen(path, "w");
    saved = file && fprintf(file, "%s ", current_->name) >= 0 && fprintf(file, "%s ", text) >= 0 &&
            fprintf(file, "%s", comment ? comment : "") >= 0;
    if (file && fclose(file) != 0) saved = false;
  }
  MemFree(text);
  return saved;
}

bool PublicKeyT::ConstructFingerprint(_Block* blob, char* buffer, int size) {
  FATAL_UNLESS(buffer != nullptr && size > 0);
  buffer[0] = '\0';
  _Block* digest = PublicKeyPreferredHash(blob, true);
  if (!digest) return false;
  FormatHexPairs(digest->data, digest->length, buffer, size);
  BlockFree(digest);
  return true;
}

bool PublicKeyT::GeneratePublicKeyFingerprintSha256(char* buffer, int size) {
  FATAL_UNLESS(buffer != nullptr && size > 0);
  buffer[0] = '\0';
  if (!current_) return false;
  _Block* blob = BlockNew();
  bool made = current_->SaveBlob(current_, blob) && FormatBlobFingerprintSha256(blob->data, blob->length, buffer, size);
  BlockFree(blob);
  return made;
}

namespace {

// The digest of a blob for a fingerprint, into room for expected bytes;
// false when the buffer is not usable or the digest cannot be made.
bool DigestForFingerprint(const uint8_t* blob, int length, const EVP_MD* md, unsigned char* digest,
                          unsigned int expected, char* buffer, int size) {
  FATAL_UNLESS(buffer != nullptr && size > 0 && length >= 0 && (blob != nullptr || length == 0));
  buffer[0] = '\0';
  unsigned int digestLength = 0;
  return EVP_Digest(blob, static_cast<size_t>(length), digest, &digestLength, md, nullptr) == 1 &&
         digestLength == expected;
}

}  // namespace

bool FormatBlobFingerprintSha256(const uint8_t* blob, int length, char* buffer, int size) {
  unsigned char digest[32];
  if (!DigestForFingerprint(blob, length, EVP_sha256(), digest, sizeof digest, buffer, size)) return false;
  // Base64 of 32 bytes: 43 characters and one padding "=", which is dropped.
  unsigned char encoded[45];
  FATAL_UNLESS(EVP_EncodeBlock(encoded, digest, sizeof digest) == 44);
  encoded[43] = '\0';
  FormatString(buffer, static_cast<size_t>(size), "SHA256:%s", reinterpret_cast<const char*>(encoded));
  return true;
}

bool FormatBlobFingerprintMd5(const uint8_t* blob, int length, char* buffer, int size) {
  unsigned char digest[16];
  if (!DigestForFingerprint(blob, length, EVP_md5(), digest, sizeof digest, buffer, size)) return false;
  FormatHexPairs(digest, static_cast<int>(sizeof digest), buffer, size);
  return true;
}

bool PublicKeyT::GeneratePublicKeyFingerprint(char* buffer, int size) {
  FATAL_UNLESS(buffer != nullptr && size > 0);
  buffer[0] = '\0';
  if (!current_) return false;
  _Block* blob = BlockNew();
  bool made = current_->SaveBlob(current_, blob) && ConstructFingerprint(blob, buffer, size);
  BlockFree(blob);
  return made;
}
