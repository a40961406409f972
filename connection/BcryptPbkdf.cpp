// bcrypt_pbkdf over SHA-512 and Blowfish's expensive key schedule. OpenSSL
// offers Blowfish only behind its fixed key schedule, so the cipher's rounds
// and schedule are here; everything else is OpenSSL's.
#include "connection/BcryptPbkdf.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/Fatal.h"
#include "common/SecretBuffer.h"

namespace {

enum {
  kBlowfishRounds = 16,
  kBlowfishSubkeys = kBlowfishRounds + 2,
  kBlowfishBoxes = 4,
  kBlowfishBoxSize = 256,
  kBlowfishStateWords = kBlowfishSubkeys + kBlowfishBoxes * kBlowfishBoxSize,
  kSha512Size = 64,
  // One bcrypt hash: 8 words of cipher text.
  kHashWords = 8,
  kHashSize = 4 * kHashWords,
  kHashRounds = 64,
};

struct _BlowfishState {
  uint32_t p[kBlowfishSubkeys];
  uint32_t s[kBlowfishBoxes][kBlowfishBoxSize];
};

// The text every bcrypt hash encrypts.
const char kHashText[] = "OxychromaticBlowfishSwatDynamite";
static_assert(sizeof kHashText - 1 == kHashSize, "the hash text is one hash long");

// atan(1 / x) in fixed point with the given fraction bits, from its series
// x^-1 - x^-3 / 3 + x^-5 / 5 - ...; each truncated term is off by less than
// one unit, so a few guard bits keep the sum exact where it is used.
BIGNUM* ArctanOfInverse(BN_ULONG x, int bits) {
  BIGNUM* sum = BN_new();
  BIGNUM* power = BN_new();
  BIGNUM* term = BN_new();
  FATAL_UNLESS(sum && power && term && BN_set_word(power, 1) && BN_lshift(power, power, bits));
  BN_zero(sum);
  FATAL_UNLESS(BN_div_word(power, x) != static_cast<BN_ULONG>(-1));
  for (BN_ULONG k = 0; !BN_is_zero(power); ++k) {
    FATAL_UNLESS(BN_copy(term, power) != nullptr && BN_div_word(term, 2 * k + 1) != static_cast<BN_ULONG>(-1));
    FATAL_UNLESS((k % 2 == 0 ? BN_add(sum, sum, term) : BN_sub(sum, sum, term)) == 1);
    FATAL_UNLESS(BN_div_word(power, x * x) != static_cast<BN_ULONG>(-1));
  }
  BN_free(power);
  BN_free(term);
  return sum;
}

// Blowfish starts from the fraction digits of pi, taken in order as 32-bit
// words for the subkeys and then the four boxes. Pi comes from Machin's
// formula, pi = 16 atan(1/5) - 4 atan(1/239).
_BlowfishState MakeInitialState() {
  constexpr int kBits = 32 * kBlowfishStateWords;
  constexpr int kGuardBits = 64;
  constexpr int kFixedBits = kBits + kGuardBits;
  BIGNUM* pi = ArctanOfInverse(5, kFixedBits);
  BIGNUM* small = ArctanOfInverse(239, kFixedBits);
  BIGNUM* three = BN_new();
  FATAL_UNLESS(three && BN_mul_word(pi, 16) && BN_mul_word(small, 4) && BN_sub(pi, pi, small) &&
               BN_set_word(three, 3) && BN_lshift(three, three, kFixedBits) && BN_sub(pi, pi, three) &&
               BN_rshift(pi, pi, kGuardBits));
  unsigned char digits[kBits / 8];
  FATAL_UNLESS(BN_bn2binpad(pi, digits, sizeof digits) == static_cast<int>(sizeof digits));
  BN_free(pi);
  BN_free(small);
  BN_free(three);

  _BlowfishState state;
  static_assert(sizeof state == sizeof(uint32_t) * kBlowfishStateWords, "the state is its words");
  for (int i = 0; i < kBlowfishStateWords; ++i) {
    const unsigned char* word = digits + 4 * i;
    uint32_t value = static_cast<uint32_t>(word[0]) << 24 | static_cast<uint32_t>(word[1]) << 16 |
                     static_cast<uint32_t>(word[2]) << 8 | word[3];
    if (i < kBlowfishSubkeys) state.p[i] = value;
    else state.s[(i - kBlowfishSubkeys) / kBlowfishBoxSize][(i - kBlowfishSubkeys) % kBlowfishBoxSize] = value;
  }
  // The first and last words of Blowfish's published tables.
  FATAL_UNLESS(state.p[0] == 0x243f6a88u && state.s[3][255] == 0x3ac372e6u);
  return state;
}

const _BlowfishState& InitialState() {
  static const _BlowfishState state = MakeInitialState();
  return state;
}

uint32_t Mix(const _BlowfishState& state, uint32_t x) {
  return ((state.s[0][x >> 24] + state.s[1][(x >> 16) & 0xff]) ^ state.s[2][(x >> 8) & 0xff]) + state.s[3][x & 0xff];
}

void Encipher(const _BlowfishState& state, uint32_t* left, uint32_t* right) {
  uint32_t l = *left;
  uint32_t r = *right;
  for (int i = 0; i < kBlowfishRounds; i += 2) {
    l ^= state.p[i];
    r ^= Mix(state, l) ^ state.p[i + 1];
    l ^= Mix(state, r);
  }
  *left = r ^ state.p[kBlowfishRounds + 1];
  *right = l ^ state.p[kBlowfishRounds];
}

// The next big-endian word of bytes taken cyclically from data.
uint32_t NextWord(const uint8_t* data, size_t size, size_t* position) {
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    if (*position >= size) *position = 0;
    word = word << 8 | data[(*position)++];
  }
  return word;
}

// The expensive key schedule: the key is folded into the subkeys, then the
// whole state is rewritten by encrypting a chain that takes in the salt.
// Without a salt this is Blowfish's own key schedule run on the current state.
void ExpandState(_BlowfishState& state, const uint8_t* salt, size_t saltSize, const uint8_t* key, size_t keySize) {
  size_t position = 0;
  for (uint32_t& subkey : state.p) subkey ^= NextWord(key, keySize, &position);
  uint32_t left = 0;
  uint32_t right = 0;
  position = 0;
  auto next = [&](uint32_t* first, uint32_t* second) {
    if (salt) {
      left ^= NextWord(salt, saltSize, &position);
      right ^= NextWord(salt, saltSize, &position);
    }
    Encipher(state, &left, &right);
    *first = left;
    *second = right;
  };
  for (int i = 0; i < kBlowfishSubkeys; i += 2) next(&state.p[i], &state.p[i + 1]);
  for (auto& box : state.s)
    for (int i = 0; i < kBlowfishBoxSize; i += 2) next(&box[i], &box[i + 1]);
}

// The working values of one derivation, all of them made from the
// passphrase: kept in secret memory rather than on the stack.
struct _BcryptWork {
  _BlowfishState state;
  uint32_t text[kHashWords];
  uint8_t passDigest[kSha512Size];
  uint8_t saltDigest[kSha512Size];
  uint8_t hash[kHashSize];
  uint8_t block[kHashSize];
};

// work->hash from work->passDigest and work->saltDigest.
void BcryptHash(_BcryptWork* work) {
  _BlowfishState& state = work->state;
  state = InitialState();
  ExpandState(state, work->saltDigest, kSha512Size, work->passDigest, kSha512Size);
  for (int i = 0; i < kHashRounds; ++i) {
    ExpandState(state, nullptr, 0, work->saltDigest, kSha512Size);
    ExpandState(state, nullptr, 0, work->passDigest, kSha512Size);
  }
  uint32_t* text = work->text;
  size_t position = 0;
  for (int i = 0; i < kHashWords; ++i)
    text[i] = NextWord(reinterpret_cast<const uint8_t*>(kHashText), kHashSize, &position);
  for (int i = 0; i < kHashRounds; ++i)
    for (int j = 0; j < kHashWords; j += 2) Encipher(state, &text[j], &text[j + 1]);
  // The words leave in little-endian order.
  for (int i = 0; i < kHashWords; ++i)
    for (int b = 0; b < 4; ++b) work->hash[4 * i + b] = static_cast<uint8_t>(text[i] >> (8 * b));
}

void Sha512(const void* data, size_t size, uint8_t* digest) {
  unsigned int length = 0;
  FATAL_UNLESS(EVP_Digest(data, size, digest, &length, EVP_sha512(), nullptr) == 1 && length == kSha512Size);
}

}  // namespace

bool BcryptPbkdf(const char* passphrase, size_t passphraseLength, const uint8_t* salt, size_t saltLength,
                 unsigned rounds, uint8_t* key, size_t keyLength) {
  if (!passphrase || passphraseLength == 0 || !salt || saltLength == 0 || saltLength > kBcryptPbkdfMaxSalt ||
      rounds < 1 || !key || keyLength == 0 || keyLength > kBcryptPbkdfMaxKey)
    return false;
  // Output byte i of block b goes to key[i * stride + b]: every block
  // contributes to the whole key.
  size_t stride = (keyLength + kHashSize - 1) / kHashSize;
  size_t perBlock = (keyLength + stride - 1) / stride;

  SecretBufferT workBuffer(sizeof(_BcryptWork));  // wiped when it goes
  _BcryptWork* work = reinterpret_cast<_BcryptWork*>(workBuffer.Get());
  uint8_t* block = work->block;
  Sha512(passphrase, passphraseLength, work->passDigest);
  uint8_t* countedSalt = static_cast<uint8_t*>(OPENSSL_malloc(saltLength + 4));
  FATAL_UNLESS(countedSalt != nullptr);
  memcpy(countedSalt, salt, saltLength);

  size_t left = keyLength;
  for (uint32_t count = 1; left > 0; ++count) {
    for (int b = 0; b < 4; ++b) countedSalt[saltLength + b] = static_cast<uint8_t>(count >> (24 - 8 * b));
    Sha512(countedSalt, saltLength + 4, work->saltDigest);
    BcryptHash(work);
    memcpy(block, work->hash, kHashSize);
    for (unsigned round = 1; round < rounds; ++round) {
      Sha512(work->hash, kHashSize, work->saltDigest);
      BcryptHash(work);
      for (size_t i = 0; i < kHashSize; ++i) block[i] ^= work->hash[i];
    }
    size_t taken = 0;
    for (; taken < perBlock && taken < left; ++taken) {
      size_t destination = taken * stride + (count - 1);
      if (destination >= keyLength) break;
      key[destination] = block[taken];
    }
    left -= taken;
  }

  OPENSSL_clear_free(countedSalt, saltLength + 4);
  return true;
}
