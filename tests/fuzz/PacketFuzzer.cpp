// libFuzzer target: the client's packet receive path. The first input byte
// sets the session's incoming state (see PacketMode); the later bytes are
// what the server sends, read through the session's own socket by
// RecvMessage until it fails. Keyed, the bytes either decrypt to garbage,
// or they are plaintext packets that the harness encrypts as the server
// would, with MAC bytes from the input (which the check must refuse) or
// with the right MAC (and the session carries on, decompressing with zlib).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "connection/transport/Algorithms.h"
#include "connection/transport/SshSession.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace fuzzsupport;

namespace {

// Every packet takes at least 8 bytes, so the input ends the loop long before.
constexpr int kMaxMessages = 8192;
// No message may come out larger than the inflate limit of "zlib".
constexpr int32_t kMaxMessageLength = 36000;

const char* const kCipherNames[] = {"aes128-cbc", "3des-cbc", "arcfour", "aes128-cbc"};
const char* const kModernCipherNames[] = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr",
                                          "aes256-ctr"};

// Fixed key material: the same for every run, and for both sides.
enum KeySalt { SaltIv = 1, SaltCipherKey = 2, SaltMacKey = 3 };

_Block* MakeKeyBlock(int salt) {
  _Block* block = BlockNew(64);
  for (int i = 0; i < 64; ++i) BlockPutByte(block, static_cast<uint8_t>(i * 7 + salt));
  return block;
}

template <typename Set>
auto FindPrototype(Set* set, const char* name) -> std::remove_reference_t<decltype(set->prototypes[0])> {
  for (int i = 0; i < set->count; ++i)
    if (strcmp(set->prototypes[i]->name, name) == 0) return set->prototypes[i];
  return nullptr;
}

struct _KeyedMethods {
  _CipherMethod* cipher;
  _MacMethod* mac;
};

_KeyedMethods FindKeyedMethods(_SshSession* session, uint8_t mode) {
  // The harness encrypts as the server only with the block ciphers and MACs.
  bool modern = (mode & PacketModern) && !(mode & PacketEncrypt);
  const char* cipherName = (modern ? kModernCipherNames : kCipherNames)[(mode >> PacketCipherShift) & 3];
  _CipherMethod* cipher = FindPrototype(session->ciphers, cipherName);
  // arcfour needs OpenSSL's legacy provider; without it the first cipher serves.
  if (!cipher) cipher = FindPrototype(session->ciphers, kCipherNames[0]);
  const char* macName = modern ? (mode & PacketMacMd5 ? "hmac-sha2-256-etm@openssh.com" : "hmac-sha2-512")
                               : (mode & PacketMacMd5 ? "hmac-md5" : "hmac-sha1");
  _MacMethod* mac = FindPrototype(session->macs, macName);
  if (!cipher || !mac) {
    fprintf(stderr, "==fuzz== the catalogue lacks %s or its MAC\n", cipherName);
    abort();
  }
  return _KeyedMethods{cipher, mac};
}

// Makes the cipher and MAC with the fixed keys current for incoming packets,
// as the end of a key exchange does.
void KeyIncoming(_SshSession* session, const _KeyedMethods& methods) {
  CipherSetChoose(session->ciphers, DirectionIncoming, methods.cipher);
  _CipherMethod* cipher = session->ciphers->pending[DirectionIncoming];
  cipher->SetIv(cipher, MakeKeyBlock(SaltIv));
  cipher->SetKey(cipher, MakeKeyBlock(SaltCipherKey));
  MacSetChoose(session->macs, DirectionIncoming, methods.mac);
  _MacMethod* mac = session->macs->pending[DirectionIncoming];
  mac->SetKey(mac, MakeKeyBlock(SaltMacKey));
  CipherSetCommit(session->ciphers);
  MacSetCommit(session->macs);
}

void InflateIncoming(_SshSession* session) {
  _CompressionMethod* zlib = FindPrototype(session->compression, "zlib");
  if (!zlib) abort();
  CompressionSetChoose(session->compression, DirectionIncoming, zlib);
  CompressionSetCommit(session->compression);
}

void AppendBlock(std::string* out, const _Block* block) {
  out->append(reinterpret_cast<const char*>(BlockReadPointer(block)), static_cast<size_t>(BlockRemaining(block)));
}

// The server's side of the keyed session: each whole plaintext packet of the
// input (packet_length field, then whole cipher blocks) is encrypted with
// the same method and keys, and followed by the MAC bytes taken from the
// input or, with validMac, by its right MAC. Bytes that form no whole packet
// are encrypted as far as they fill blocks and the rest is sent as it is.
std::string EncryptAsServer(const _KeyedMethods& methods, const std::string& plain, bool validMac) {
  _CipherMethod* cipher = methods.cipher->Factory(methods.cipher);
  cipher->Init(cipher, 1);
  cipher->SetIv(cipher, MakeKeyBlock(SaltIv));
  cipher->SetKey(cipher, MakeKeyBlock(SaltCipherKey));
  _MacMethod* mac = methods.mac->Factory(methods.mac);
  mac->Init(mac);
  mac->SetKey(mac, MakeKeyBlock(SaltMacKey));
  const size_t blockSize = static_cast<size_t>(cipher->blockSize);
  const size_t macLength = static_cast<size_t>(mac->macLength);

  _Block* packet = BlockNew(64);
  _Block* code = BlockNew(64);
  std::string out;
  size_t position = 0;
  uint32_t sequence = 0;
  while (plain.size() - position >= 4) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(plain.data() + position);
    uint64_t total = 4 + ((uint64_t{at[0]} << 24) | (uint64_t{at[1]} << 16) | (uint64_t{at[2]} << 8) | at[3]);
    if (total % blockSize != 0 || total > plain.size() - position) break;
    BlockClear(packet);
    BlockPutBytes(packet, at, static_cast<int32_t>(total));
    position += total;
    BlockClear(code);
    if (validMac) {
      mac->Compute(mac, packet, code, sequence);
    } else {
      size_t n = plain.size() - position < macLength ? plain.size() - position : macLength;
      BlockPutBytes(code, plain.data() + position, static_cast<int32_t>(n));
      position += n;
    }
    ++sequence;
    cipher->Encrypt(cipher, packet);
    AppendBlock(&out, packet);
    AppendBlock(&out, code);
  }
  size_t whole = (plain.size() - position) / blockSize * blockSize;
  BlockClear(packet);
  BlockPutBytes(packet, plain.data() + position, static_cast<int32_t>(whole));
  cipher->Encrypt(cipher, packet);
  AppendBlock(&out, packet);
  out.append(plain, position + whole, std::string::npos);

  BlockFree(packet);
  BlockFree(code);
  cipher->Destroy(cipher);
  mac->Destroy(mac);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _FuzzInput input = MakeFuzzInput(data, size);
  uint8_t mode = TakeByte(&input);
  std::string bytes = TakeRest(&input);

  if ((mode & PacketKeyed) && (mode & PacketEncrypt)) {
    // A scratch session lends the catalogue's prototypes to the server's side.
    _SshSession* catalogue = SessionNew(nullptr);
    bytes = EncryptAsServer(FindKeyedMethods(catalogue, mode), bytes, (mode & PacketValidMac) != 0);
    SessionFree(catalogue);
  }

  _PeerLink link = OpenPeerLink(nullptr, bytes, false);
  if (mode & PacketKeyed) KeyIncoming(link.session, FindKeyedMethods(link.session, mode));
  if (mode & PacketZlib) InflateIncoming(link.session);

  _Block* message = SessionTakeBlock(link.session);
  for (int i = 0; i < kMaxMessages && RecvMessage(link.session, message, nullptr); ++i) {
    // A message handed on has its type byte and stays within the limits.
    int32_t length = BlockRemaining(message);
    if (length < 1 || length > kMaxMessageLength) {
      fprintf(stderr, "==fuzz== RecvMessage handed on a message of %d bytes\n", length);
      abort();
    }
  }
  SessionGiveBlock(link.session, message);
  ClosePeerLink(&link);
  return 0;
}
