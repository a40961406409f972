// What the fuzz targets share: a reader over the fuzz input, the framing of
// payloads as unencrypted SSH packets, a client session whose socket is one
// end of a socketpair fed with prepared bytes, a delegate that answers every
// prompt, and fixed throwaway keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "connection/UserInterfaceDelegate.h"

struct _SshSession;
class PublicKeyT;

namespace fuzzsupport {

// Largest payload a framed message can carry: its length prefix has 2 bytes.
enum { kMaxFramedPayload = 65535, kFramingBlockSize = 8 };

// The packet target's first byte: the incoming state of the session.
enum PacketMode : uint8_t {
  PacketZlib = 0x01,         // "zlib" decompression incoming
  PacketKeyed = 0x02,        // a cipher and a MAC with fixed keys
  PacketCipherShift = 2,     // 2 bits: aes128-cbc, 3des-cbc, arcfour, aes128-cbc
  PacketMacMd5 = 0x10,       // hmac-md5 instead of hmac-sha1
  // Keyed, the input is plaintext packets that the harness encrypts as the
  // server would, each followed by its MAC bytes from the input; without
  // this the input is ciphertext as it is and decrypts to garbage.
  PacketEncrypt = 0x20,
  PacketValidMac = 0x40,     // with PacketEncrypt: the harness appends the right MAC
  // Without PacketEncrypt: the cipher bits pick chacha20-poly1305, aes256-gcm,
  // aes128-ctr or aes256-ctr, and the MAC bit hmac-sha2-256-etm or hmac-sha2-512.
  PacketModern = 0x80,
};

// The message target's first byte (modulo the count): the parser fed.
enum MessageParser : uint8_t {
  ParserNegotiation = 0,  // the server's KEXINIT, the rest of the input as it is
  ParserConnection = 1,   // flags byte, then framed channel-protocol messages
  ParserLogin = 2,        // flags byte, then framed user-authentication replies
  ParserPublicKey = 3,    // chunks: blob, signed data, signature, second blob
  ParserBlockReaders = 4, // chunk of operations, then the block's bytes
  kMessageParserCount = 5,
};

// The SFTP reply target's first byte (modulo the count): the reader fed.
enum SftpReplyReader : uint8_t {
  ReaderStatus = 0,
  ReaderHandle = 1,
  ReaderData = 2,
  ReaderAttrs = 3,
  ReaderName = 4,
  ReaderVersion = 5,  // through a channel, after INIT
  kSftpReplyReaderCount = 6,
};

// The request target's flags byte.
enum RequestFlags : uint8_t {
  RequestAnsiNames = 0x01,  // the drive's session uses the ANSI code page
};

// The driver reply target's first byte (modulo the count): what the reply
// answers.
enum ReplyKind : uint8_t {
  ReplyInformation = 0,  // a create or query information reply
  ReplyRead = 1,
  ReplyWrite = 2,
  ReplyListing = 3,
  kReplyKindCount = 4,
};

// The connection parser's flags byte.
enum ConnectionFlags : uint8_t {
  ConnectionActionMask = 0x03,
  ConnectionPumpOpen = 0,        // an open channel in the slot; pump until failure
  ConnectionPumpEmpty = 1,       // no channel in the slot; pump until failure
  ConnectionOpenAndRead = 2,     // open a channel, request "sftp", read its data
  ConnectionSendAndRead = 3,     // an open channel without window; send, then read
  ConnectionCloseAtEnd = 0x04,   // close the channel the orderly way at the end
  ConnectionReadSizeShift = 3,   // 5 bits: the size of each read
};

// The login parser's flags byte.
enum LoginFlags : uint8_t {
  LoginAuthMask = 0x03,       // SessionAuthOption, 3 meaning public key too
  LoginShowBanner = 0x04,
  LoginNoStoredPassword = 0x08,
  LoginWithKey = 0x10,        // the settings hold a user key
  LoginCancelPrompts = 0x20,  // the delegate refuses every prompt
  LoginDsaKey = 0x40,         // that key is the DSA key, not the RSA key
};

// The fuzz input, read from the front. Reads past the end give zeros and
// empty chunks, so that every input is a valid one.
struct _FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t position;
};

_FuzzInput MakeFuzzInput(const uint8_t* data, size_t size);
uint8_t TakeByte(_FuzzInput* input);
size_t RemainingBytes(const _FuzzInput* input);
// A chunk with a 2-byte big-endian length prefix, cut at the input's end.
std::string TakeChunk(_FuzzInput* input);
std::string TakeRest(_FuzzInput* input);

// The other direction: the prefix form TakeChunk reads (payloads longer than
// kMaxFramedPayload are fatal).
void AppendChunk(std::string* out, const std::string& chunk);

// One unencrypted, uncompressed SSH packet carrying payload (packet_length,
// padding_length, payload, zero padding to whole 8-byte blocks).
void AppendPacket(std::string* out, const std::string& payload);
// Every chunk of the input's remaining bytes as one packet each.
std::string FramePayloads(_FuzzInput* input);

// Process set-up for a target: SIGPIPE ignored and the debug log silenced
// (it would otherwise go to the system log). Idempotent.
void PrepareProcess();

// A delegate whose prompts all answer (or, with cancel, all refuse) and
// which accepts every host key.
UserInterfaceDelegateT MakeAnsweringDelegate(bool cancel);

// A fresh client session whose socket is one end of a socketpair. The
// prepared bytes are written to the other end (as many as its buffer holds,
// far more than any target's input limit), whose writing side is then shut:
// the client reads them and then end-of-file. Whatever the client
// sends stays unread in that end until the link is closed. The client's end
// does not block, so a client whose replies fill the buffer fails instead of
// hanging. sessionId gives the session the identifier a first key exchange
// would have left (needed for re-keying and public-key logins).
struct _PeerLink {
  _SshSession* session;
  int peer;  // the harness's end
};

_PeerLink OpenPeerLink(UserInterfaceDelegateT* delegate, const std::string& bytes, bool sessionId);
// Frees the session (which closes its end) and closes the harness's end.
void ClosePeerLink(_PeerLink* link);

// The payload of a SERVICE_ACCEPT for the service.
std::string ServiceAccept(const char* service);

// Fixed throwaway PEM keys, so that every run sees the same key material.
extern const char kHarnessRsaKeyPem[];
extern const char kHarnessDsaKeyPem[];
// A new key loaded from one of the PEM texts; fatal when it does not load.
PublicKeyT* LoadHarnessKey(const char* pem);

}  // namespace fuzzsupport
