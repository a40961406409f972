// Key exchange: the KEXINIT exchange and negotiation, the Diffie-Hellman
// method with host-key confirmation, NEWKEYS, key derivation and the switch
// to the new algorithms. The first exchange hash is the session identifier.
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

// The Diffie-Hellman "diffie-hellman-group1-sha1" prototype.
_KexMethod* CreateDhGroup1Sha1Method();
