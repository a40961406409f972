// The per-session algorithm sets: the catalogue's prototypes in preference
// order, and per direction the instance in use and the one chosen by a
// running key exchange. The rules for offering, selecting, choosing and
// committing are the same for every kind of method.
#include <cstring>

#include <openssl/crypto.h>

#include "common/Fatal.h"
#include "common/Memory.h"
#include "connection/transport/Algorithms.h"

namespace {

// Preference orders: the modern methods first, the old ones after them in
// their old order. "none" is the default of ciphers, MACs and compression;
// ciphers and MACs never offer or select it.
const char* const kCipherNames[] = {
    "chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
    "aes256-ctr", "aes192-ctr", "aes128-ctr",
    "arcfour", "3des-cbc", "aes128-cbc", "none"};
const char* const kMacNames[] = {
    "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512",
    "hmac-md5", "hmac-sha1", "none"};
const char* const kCompressionNames[] = {"none", "zlib@openssh.com", "zlib"};
const char* const kHostKeyNames[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256",
    "ssh-dss", "ssh-rsa"};

const char kNoneName[] = "none";

void CheckDirection(int direction) {
  FATAL_UNLESS(direction == DirectionOutgoing || direction == DirectionIncoming);
}

template <typename Method>
bool SameName(const Method* a, const Method* b) {
  return strcmp(a->name, b->name) == 0;
}

template <typename Method>
void AddPrototype(Method** prototypes, int* count, Method* prototype) {
  FATAL_UNLESS(*count < kMaxSetMethods);
  prototypes[(*count)++] = prototype;
}

template <typename Method>
bool HoldsPrototype(Method* const* prototypes, int count, const Method* prototype) {
  for (int i = 0; i < count; ++i)
    if (prototypes[i] == prototype) return true;
  return false;
}

// Fills a set's prototypes from a catalogue list; a method the crypto
// library cannot provide is left out. Returns the "none" prototype, if listed.
template <typename Method, size_t N>
Method* FillPrototypes(Method** prototypes, int* count, const char* const (&names)[N],
                       Method* (*create)(const char*)) {
  Method* none = nullptr;
  for (const char* name : names) {
    Method* prototype = create(name);
    if (!prototype) continue;
    AddPrototype(prototypes, count, prototype);
    if (strcmp(name, kNoneName) == 0) none = prototype;
  }
  return none;
}

template <typename Method>
void DestroyPrototypes(Method** prototypes, int count) {
  for (int i = 0; i < count; ++i) prototypes[i]->Destroy(prototypes[i]);
}

// Names for KEXINIT in preference order, leaving out the skipped prototype.
template <typename Method>
int OfferNames(Method* const* prototypes, int count, const Method* skipped, const char** names, int room) {
  FATAL_UNLESS(names != nullptr && room >= 0);
  int written = 0;
  for (int i = 0; i < count && written < room && written < kMaxSetMethods; ++i)
    if (prototypes[i] != skipped) names[written++] = prototypes[i]->name;
  return written;
}

// Client preference wins: the first qualifying prototype that the server
// also lists, byte for byte.
template <typename Method, typename Qualifies>
Method* FindPreferred(Method* const* prototypes, int count, char* const* serverNames, int serverCount,
                      Qualifies qualifies) {
  for (int i = 0; i < count; ++i)
    if (qualifies(prototypes[i]) && NameListContains(prototypes[i]->name, serverNames, serverCount))
      return prototypes[i];
  return nullptr;
}

// Makes the pending instance of one direction from a prototype: a pending
// instance of that name stays; the current one of that name is reused;
// otherwise a new instance is made and initialised.
template <typename Method, typename Init>
void ChooseInstance(Method*& current, Method*& pending, Method* prototype, Init init) {
  if (pending) {
    if (SameName(pending, prototype)) return;
    if (pending != current) pending->Destroy(pending);
    pending = nullptr;
  }
  if (current && SameName(current, prototype)) {
    pending = current;
    return;
  }
  pending = prototype->Factory(prototype);
  init(pending);
}

template <typename Method>
void CommitInstance(Method*& current, Method*& pending) {
  if (!pending) return;
  if (pending == current)
    current->Keep(current);
  else if (current)
    current->Destroy(current);
  current = pending;
  pending = nullptr;
}

template <typename Method>
void FreeInstances(Method*& current, Method*& pending) {
  if (pending && pending != current) pending->Destroy(pending);
  if (current) current->Destroy(current);
  current = nullptr;
  pending = nullptr;
}

// The directional sets (cipher, MAC, compression) share their layout.
template <typename Set>
void FreeDirectionalSet(Set* set) {
  FATAL_UNLESS(set != nullptr);
  for (int direction = 0; direction < 2; ++direction) FreeInstances(set->current[direction], set->pending[direction]);
  DestroyPrototypes(set->prototypes, set->count);
  MemFree(set);
}

template <typename Set>
Set* NewDirectionalSet() {
  Set* set = static_cast<Set*>(MemAlloc(sizeof(Set)));
  memset(set, 0, sizeof(Set));
  return set;
}

template <typename Set, typename Method>
bool SelectWithoutNone(Set* set, int direction, char* const* serverNames, int serverCount,
                       void (*choose)(Set*, int, Method*)) {
  FATAL_UNLESS(set != nullptr);
  CheckDirection(direction);
  const Method* none = set->none;
  Method* chosen = FindPreferred(set->prototypes, set->count, serverNames, serverCount,
                                 [none](const Method* m) { return m != none; });
  if (!chosen) return false;
  choose(set, direction, chosen);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key material

void CutKeyBlock(_Block* block, int length) {
  FATAL_UNLESS(block != nullptr && length >= 0);
  int32_t surplus = BlockRemaining(block) - length;
  // A derived block shorter than the method needs is a programming error.
  FATAL_UNLESS(surplus >= 0);
  OPENSSL_cleanse(BlockReadPointer(block) + length, static_cast<size_t>(surplus));
  BlockTruncate(block, surplus);
}

void FreeKeyBlock(_Block* block) {
  FATAL_UNLESS(block != nullptr && block->data != nullptr);
  OPENSSL_cleanse(block->data, static_cast<size_t>(block->capacity));
  BlockFree(block);
}

// ---------------------------------------------------------------------------
// Ciphers

_CipherSet* CipherSetNew() {
  _CipherSet* set = NewDirectionalSet<_CipherSet>();
  set->none = FillPrototypes(set->prototypes, &set->count, kCipherNames, CreateCipherPrototype);
  FATAL_UNLESS(set->none != nullptr);
  CipherSetReset(set);
  return set;
}

void CipherSetFree(_CipherSet* set) { FreeDirectionalSet(set); }

int CipherSetOffer(const _CipherSet* set, const char** names, int room) {
  FATAL_UNLESS(set != nullptr);
  return OfferNames(set->prototypes, set->count, set->none, names, room);
}

bool CipherSetSelect(_CipherSet* set, int direction, char* const* serverNames, int serverCount) {
  return SelectWithoutNone(set, direction, serverNames, serverCount, CipherSetChoose);
}

void CipherSetChoose(_CipherSet* set, int direction, _CipherMethod* prototype) {
  FATAL_UNLESS(set != nullptr && HoldsPrototype(set->prototypes, set->count, prototype));
  CheckDirection(direction);
  // Outgoing data is encrypted (1), incoming data decrypted (0).
  int cipherDirection = direction == DirectionOutgoing ? 1 : 0;
  ChooseInstance(set->current[direction], set->pending[direction], prototype,
                 [cipherDirection](_CipherMethod* m) { m->Init(m, cipherDirection); });
}

void CipherSetCommit(_CipherSet* set) {
  FATAL_UNLESS(set != nullptr);
  for (int direction = 0; direction < 2; ++direction) CommitInstance(set->current[direction], set->pending[direction]);
}

void CipherSetReset(_CipherSet* set) {
  FATAL_UNLESS(set != nullptr);
  CipherSetChoose(set, DirectionOutgoing, set->none);
  CipherSetChoose(set, DirectionIncoming, set->none);
  CipherSetCommit(set);
}

// ---------------------------------------------------------------------------
// MACs

_MacSet* MacSetNew() {
  _MacSet* set = NewDirectionalSet<_MacSet>();
  set->none = FillPrototypes(set->prototypes, &set->count, kMacNames, CreateMacPrototype);
  FATAL_UNLESS(set->none != nullptr);
  MacSetReset(set);
  return set;
}

void MacSetFree(_MacSet* set) { FreeDirectionalSet(set); }

int MacSetOffer(const _MacSet* set, const char** names, int room) {
  FATAL_UNLESS(set != nullptr);
  return OfferNames(set->prototypes, set->count, set->none, names, room);
}

bool MacSetSelect(_MacSet* set, int direction, char* const* serverNames, int serverCount) {
  return SelectWithoutNone(set, direction, serverNames, serverCount, MacSetChoose);
}

void MacSetChoose(_MacSet* set, int direction, _MacMethod* prototype) {
  FATAL_UNLESS(set != nullptr && HoldsPrototype(set->prototypes, set->count, prototype));
  CheckDirection(direction);
  ChooseInstance(set->current[direction], set->pending[direction], prototype, [](_MacMethod* m) { m->Init(m); });
}

void MacSetCommit(_MacSet* set) {
  FATAL_UNLESS(set != nullptr);
  for (int direction = 0; direction < 2; ++direction) CommitInstance(set->current[direction], set->pending[direction]);
}

void MacSetReset(_MacSet* set) {
  FATAL_UNLESS(set != nullptr);
  MacSetChoose(set, DirectionOutgoing, set->none);
  MacSetChoose(set, DirectionIncoming, set->none);
  MacSetCommit(set);
}

// ---------------------------------------------------------------------------
// Compression

_CompressionSet* CompressionSetNew() {
  _CompressionSet* set = NewDirectionalSet<_CompressionSet>();
  set->none = FillPrototypes(set->prototypes, &set->count, kCompressionNames, CreateCompressionPrototype);
  FATAL_UNLESS(set->none != nullptr);
  CompressionSetReset(set);
  return set;
}

void CompressionSetFree(_CompressionSet* set) { FreeDirectionalSet(set); }

int CompressionSetOffer(const _CompressionSet* set, const char** names, int room) {
  FATAL_UNLESS(set != nullptr);
  // "none" is a real choice here and is offered first.
  return OfferNames(set->prototypes, set->count, static_cast<const _CompressionMethod*>(nullptr), names, room);
}

bool CompressionSetSelect(_CompressionSet* set, int direction, char* const* serverNames, int serverCount) {
  FATAL_UNLESS(set != nullptr);
  CheckDirection(direction);
  _CompressionMethod* chosen = FindPreferred(set->prototypes, set->count, serverNames, serverCount,
                                             [](const _CompressionMethod*) { return true; });
  if (!chosen) return false;
  CompressionSetChoose(set, direction, chosen);
  return true;
}

void CompressionSetChoose(_CompressionSet* set, int direction, _CompressionMethod* prototype) {
  FATAL_UNLESS(set != nullptr && HoldsPrototype(set->prototypes, set->count, prototype));
  CheckDirection(direction);
  // Outgoing payloads are compressed (mode 0), incoming ones inflated (mode 1).
  int mode = direction == DirectionOutgoing ? 0 : 1;
  ChooseInstance(set->current[direction], set->pending[direction], prototype,
                 [mode](_CompressionMethod* m) { m->Init(m, mode, -1); });
}

void CompressionSetCommit(_CompressionSet* set) {
  FATAL_UNLESS(set != nullptr);
  for (int direction = 0; direction < 2; ++direction) CommitInstance(set->current[direction], set->pending[direction]);
}

void CompressionSetReset(_CompressionSet* set) {
  FATAL_UNLESS(set != nullptr);
  CompressionSetChoose(set, DirectionOutgoing, set->none);
  CompressionSetChoose(set, DirectionIncoming, set->none);
  CompressionSetCommit(set);
}

bool CompressionSetPrefer(_CompressionSet* set, const char* name) {
  FATAL_UNLESS(set != nullptr && name != nullptr);
  for (int i = 0; i < set->count; ++i) {
    if (strcmp(set->prototypes[i]->name, name) != 0) continue;
    _CompressionMethod* preferred = set->prototypes[i];
    for (; i > 0; --i) set->prototypes[i] = set->prototypes[i - 1];
    set->prototypes[0] = preferred;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Host keys

_HostKeySet* HostKeySetNew(UserInterfaceDelegateT* delegate) {
  _HostKeySet* set = static_cast<_HostKeySet*>(MemAlloc(sizeof(_HostKeySet)));
  memset(set, 0, sizeof(_HostKeySet));
  FillPrototypes(set->prototypes, &set->count, kHostKeyNames, CreateHostKeyPrototype);
  set->delegate = delegate;
  return set;
}

void HostKeySetFree(_HostKeySet* set) {
  FATAL_UNLESS(set != nullptr);
  FreeInstances(set->current, set->pending);
  DestroyPrototypes(set->prototypes, set->count);
  MemFree(set);
}

int HostKeySetOffer(const _HostKeySet* set, const char** names, int room) {
  FATAL_UNLESS(set != nullptr);
  return OfferNames(set->prototypes, set->count, static_cast<const _HostKeyMethod*>(nullptr), names, room);
}

bool HostKeySetSelect(_HostKeySet* set, char* const* serverNames, int serverCount, bool needsEncrypting,
                      bool needsSigning) {
  FATAL_UNLESS(set != nullptr);
  // A method qualifies only with the capabilities the key exchange needs.
  _HostKeyMethod* chosen =
      FindPreferred(set->prototypes, set->count, serverNames, serverCount, [=](const _HostKeyMethod* m) {
        return (!needsEncrypting || m->canEncrypt) && (!needsSigning || m->canSign);
      });
  if (!chosen) return false;
  HostKeySetChoose(set, chosen);
  return true;
}

void HostKeySetChoose(_HostKeySet* set, _HostKeyMethod* prototype) {
  FATAL_UNLESS(set != nullptr && HoldsPrototype(set->prototypes, set->count, prototype));
  ChooseInstance(set->current, set->pending, prototype, [](_HostKeyMethod* m) { m->Init(m); });
}

void HostKeySetCommit(_HostKeySet* set) {
  FATAL_UNLESS(set != nullptr);
  CommitInstance(set->current, set->pending);
}
