// Key exchange: the KEXINIT exchange and negotiation, the key-exchange
// methods (finite-field Diffie-Hellman, ECDH, X25519) with host-key
// confirmation, NEWKEYS, key derivation and the switch to the new
// algorithms. The first exchange hash is the session identifier.
//
// The first KEXINIT also offers "ext-info-c" (the server may then tell its
// signature algorithms) and "kex-strict-c-v00@openssh.com". When the
// server's first KEXINIT offers "kex-strict-s-v00@openssh.com", the session
// keeps to strict key exchange: the server's KEXINIT must be its very first
// packet, nothing but key-exchange messages may come until the first
// NEWKEYS, and both sequence numbers start again at 0 after every NEWKEYS.
#pragma once

#include <openssl/bn.h>

#include "connection/transport/Algorithms.h"
#include "connection/transport/Block.h"

struct _SshSession;
struct _KeyExchange;

enum { kMaxKexMethods = 16, kClientKexInitListRoom = 16 };

struct _KexMethod {
  char name[kMethodNameSize];
  int needsEncryptingHostKey;
  int needsSigningHostKey;
  void* state;
  _SshSession* session;
  _HostKeySet* hostKeys;
  _KeyExchange* keyExchange;

  _KexMethod* (*Factory)(const _KexMethod* prototype);
  void (*Init)(_KexMethod* self, _SshSession* session, _HostKeySet* hostKeys, _KeyExchange* keyExchange);
  void (*Keep)(_KexMethod* self);
  void (*Destroy)(_KexMethod* self);
  // Produces the shared secret K and the exchange hash H.
  bool (*Run)(_KexMethod* self, BIGNUM** sharedSecret, _Block** exchangeHash);
  // Appends the method's digest of the input's unread bytes to output.
  void (*Hash)(_KexMethod* self, _Block* input, _Block* output);

  // The method's group and digest, shared by its prototype and instances.
  const void* parameters;
};

struct _KeyExchange {
  _KexMethod* methods[kMaxKexMethods];
  int count;
  _KexMethod* current;
  _KexMethod* pending;
  _SshSession* session;
  _CipherSet* ciphers;
  _MacSet* macs;
  _CompressionSet* compression;
  _HostKeySet* hostKeys;
  UserInterfaceDelegateT* delegate;
  BIGNUM* sharedSecret;   // K
  _Block* exchangeHash;   // H
  _Block* sessionId;
  _Block* clientKexInit;  // I_C
  _Block* serverKexInit;  // I_S
  bool running;           // an exchange is under way
};

_KeyExchange* KeyExchangeNew(_SshSession* session);
void KeyExchangeFree(_KeyExchange* kex);
// Frees K, H, the session identifier and both KEXINIT payloads.
void KeyExchangeReset(_KeyExchange* kex);

void BuildKexInit(_KeyExchange* kex, _Block* payload);
bool NegotiateAlgorithms(_KeyExchange* kex, _Block* serverKexInit);
bool RunKeyExchange(_KeyExchange* kex, _Block* serverKexInit, int* error);
_Block* GetSessionId(_SshSession* session);
_Block* DeriveKey(_KeyExchange* kex, char letter, int length);

// A key-exchange prototype by name: "curve25519-sha256",
// "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
// "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512",
// "diffie-hellman-group14-sha256", "diffie-hellman-group1-sha1". Null when
// the cryptographic library cannot run it; another name is fatal.
_KexMethod* CreateKexPrototype(const char* name);
// The Diffie-Hellman "diffie-hellman-group1-sha1" prototype.
_KexMethod* CreateDhGroup1Sha1Method();
