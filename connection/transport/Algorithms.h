// The algorithm catalogue: every cipher, MAC, compression and host-key
// algorithm the transport can negotiate, as method records with operation
// tables, and the per-session sets that hold them in preference order with
// the instance in use and the one chosen by a running key exchange, per
// direction. Key-exchange methods live with the key exchange.
//
// Three packet forms exist. Plain: MAC over the plain packet, everything
// encrypted. Encrypt-then-MAC (a MAC with encryptThenMac set): the length
// field travels in the clear and the MAC covers the encrypted packet. AEAD
// (a cipher with isAead set): the cipher frames and authenticates the whole
// packet itself and the MAC set is bypassed for that direction.
#pragma once

#include <cstdint>

#include "connection/transport/Block.h"

class PublicKeyT;
class UserInterfaceDelegateT;

enum { kMethodNameSize = 33, kMaxSetMethods = 16, kHostNameSize = 257 };

// Directions: outgoing is client to server, incoming server to client.
enum AlgorithmDirection : int { DirectionOutgoing = 0, DirectionIncoming = 1 };

struct _CipherMethod {
  char name[kMethodNameSize];
  int ivLength;
  int keyLength;
  int blockSize;
  int direction;  // 1 encrypt, 0 decrypt
  void* context;  // the library's cipher context and the blocks holding IV and key

  _CipherMethod* (*Factory)(const _CipherMethod* prototype);
  void (*Init)(_CipherMethod* self, int direction);
  void (*Keep)(_CipherMethod* self);
  void (*Destroy)(_CipherMethod* self);
  // Both take ownership of the derived block, cut it to size and keep it.
  void (*SetIv)(_CipherMethod* self, _Block* iv);
  void (*SetKey)(_CipherMethod* self, _Block* key);
  // Transform the unread bytes in place (a whole number of blocks).
  void (*Encrypt)(_CipherMethod* self, _Block* data);
  bool (*Decrypt)(_CipherMethod* self, _Block* data);

  // AEAD ciphers only (isAead 1; null slots otherwise).
  int isAead;
  int tagLength;  // bytes of authentication tag that follow each packet
  // The packet_length of a received packet from its first four bytes, which
  // are left as they are.
  void (*DecryptLength)(_CipherMethod* self, const uint8_t* first, uint32_t sequence, uint32_t* packetLength);
  // The unread bytes are a whole packet from its length field to its last
  // padding byte: encrypt them in place and append the tag to tag.
  void (*SealPacket)(_CipherMethod* self, _Block* packet, _Block* tag, uint32_t sequence);
  // The unread bytes are a received packet as it arrived (length field
  // first), tag the bytes that followed it. True when the tag is right, with
  // the packet decrypted in place (the length field in plain too); false
  // leaves the packet unusable.
  bool (*OpenPacket)(_CipherMethod* self, _Block* packet, const _Block* tag, uint32_t sequence);
};

struct _MacMethod {
  char name[kMethodNameSize];
  int keyLength;
  int macLength;
  void* context;  // the digest, the key block

  _MacMethod* (*Factory)(const _MacMethod* prototype);
  void (*Init)(_MacMethod* self);
  void (*Keep)(_MacMethod* self);
  void (*Destroy)(_MacMethod* self);
  void (*SetKey)(_MacMethod* self, _Block* key);
  // MAC over the sequence number and the packet's unread bytes, appended to out.
  void (*Compute)(_MacMethod* self, _Block* packet, _Block* out, uint32_t sequence);
  bool (*Verify)(_MacMethod* self, _Block* packet, _Block* computed, _Block* received, uint32_t sequence);

  // 1: the packet's length field stays in the clear and the MAC covers the
  // encrypted packet (encrypt-then-MAC); 0: the MAC covers the plain packet.
  int encryptThenMac;
};

struct _CompressionMethod {
  char name[kMethodNameSize];
  int mode;       // 0 compress, 1 decompress
  void* stream;   // zlib stream, alive for the instance's whole life

  _CompressionMethod* (*Factory)(const _CompressionMethod* prototype);
  void (*Init)(_CompressionMethod* self, int mode, int level);
  void (*Keep)(_CompressionMethod* self);
  void (*Destroy)(_CompressionMethod* self);
  // Replace the unread bytes by their (de)compressed form.
  void (*Compress)(_CompressionMethod* self, _Block* payload);
  bool (*Decompress)(_CompressionMethod* self, _Block* payload);

  // 1: in force only once user authentication has succeeded
  // ("zlib@openssh.com"); until then payloads pass unchanged.
  int delayed;
};

struct _HostKeyMethod {
  char name[kMethodNameSize];
  int canEncrypt;
  int canSign;
  PublicKeyT* key;

  _HostKeyMethod* (*Factory)(const _HostKeyMethod* prototype);
  void (*Init)(_HostKeyMethod* self);
  void (*Keep)(_HostKeyMethod* self);
  void (*Destroy)(_HostKeyMethod* self);
  bool (*Load)(_HostKeyMethod* self, _Block* blob);
  bool (*Verify)(_HostKeyMethod* self, _Block* hash, _Block* signature);
  // New block with the MD5 digest of the blob; the caller frees it.
  _Block* (*Fingerprint)(_HostKeyMethod* self, _Block* blob);
};

struct _CipherSet {
  _CipherMethod* prototypes[kMaxSetMethods];
  int count;
  _CipherMethod* none;
  _CipherMethod* current[2];   // by AlgorithmDirection
  _CipherMethod* pending[2];
};

struct _MacSet {
  _MacMethod* prototypes[kMaxSetMethods];
  int count;
  _MacMethod* none;
  _MacMethod* current[2];
  _MacMethod* pending[2];
};

struct _CompressionSet {
  _CompressionMethod* prototypes[kMaxSetMethods];
  int count;
  _CompressionMethod* none;
  _CompressionMethod* current[2];
  _CompressionMethod* pending[2];
};

struct _HostKeySet {
  _HostKeyMethod* prototypes[kMaxSetMethods];
  int count;
  _HostKeyMethod* current;
  _HostKeyMethod* pending;
  char hostName[kHostNameSize];
  UserInterfaceDelegateT* delegate;
};

// Prototypes of the catalogue's methods by name, for the sets. Null when the
// cryptographic library cannot provide the algorithm; a name outside the
// catalogue is fatal. A prototype is freed with its Destroy slot.
_CipherMethod* CreateCipherPrototype(const char* name);
_MacMethod* CreateMacPrototype(const char* name);
_CompressionMethod* CreateCompressionPrototype(const char* name);
_HostKeyMethod* CreateHostKeyPrototype(const char* name);
// The AEAD ciphers ("chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
// "aes128-gcm@openssh.com"), for CreateCipherPrototype.
bool IsAeadCipherName(const char* name);
_CipherMethod* CreateAeadCipherPrototype(const char* name);

// Key material handed to the methods: cut a derived block's unread bytes to
// the length a method needs (the dropped tail wiped), and wipe a block's
// whole storage before freeing it.
void CutKeyBlock(_Block* block, int length);
void FreeKeyBlock(_Block* block);

// Sets are made with the catalogue's prototypes in preference order and
// start with "none" current in both directions (host keys: none chosen).
_CipherSet* CipherSetNew();
void CipherSetFree(_CipherSet* set);
_MacSet* MacSetNew();
void MacSetFree(_MacSet* set);
_CompressionSet* CompressionSetNew();
void CompressionSetFree(_CompressionSet* set);
_HostKeySet* HostKeySetNew(UserInterfaceDelegateT* delegate);
void HostKeySetFree(_HostKeySet* set);

// Names offered in KEXINIT, in preference order ("none" left out for ciphers
// and MACs). Returns the count written to names (at most room).
int CipherSetOffer(const _CipherSet* set, const char** names, int room);
int MacSetOffer(const _MacSet* set, const char** names, int room);
int CompressionSetOffer(const _CompressionSet* set, const char** names, int room);
int HostKeySetOffer(const _HostKeySet* set, const char** names, int room);

// Client preference wins: the first prototype whose name is in the server's
// list becomes pending for the direction. False when none matches.
bool CipherSetSelect(_CipherSet* set, int direction, char* const* serverNames, int serverCount);
bool MacSetSelect(_MacSet* set, int direction, char* const* serverNames, int serverCount);
bool CompressionSetSelect(_CompressionSet* set, int direction, char* const* serverNames, int serverCount);
bool HostKeySetSelect(_HostKeySet* set, char* const* serverNames, int serverCount, bool needsEncrypting,
                      bool needsSigning);

// Make the pending instance for a direction from a prototype.
void CipherSetChoose(_CipherSet* set, int direction, _CipherMethod* prototype);
void MacSetChoose(_MacSet* set, int direction, _MacMethod* prototype);
void CompressionSetChoose(_CompressionSet* set, int direction, _CompressionMethod* prototype);
void HostKeySetChoose(_HostKeySet* set, _HostKeyMethod* prototype);

// Pending instances become current (keep when they are the same instance).
void CipherSetCommit(_CipherSet* set);
void MacSetCommit(_MacSet* set);
void CompressionSetCommit(_CompressionSet* set);
void HostKeySetCommit(_HostKeySet* set);

// Choose "none" for both directions and commit at once.
void CipherSetReset(_CipherSet* set);
void MacSetReset(_MacSet* set);
void CompressionSetReset(_CompressionSet* set);
// Moves the named method to the front of the preference order (a user who
// wants compression prefers it to "none"). False when the set has no such
// method.
bool CompressionSetPrefer(_CompressionSet* set, const char* name);
