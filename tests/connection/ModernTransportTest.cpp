// The packet layer's three packet forms (plain, encrypt-then-MAC, AEAD),
// delayed compression, EXT_INFO and the strict key-exchange rules of
// RecvMessage, and the key-exchange methods' checks of the server's public
// value. A client session talks to a peer played by the test over loopback:
// the peer sees the exact bytes on the wire, sends them back (altered or
// not), or writes the server's messages itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/Algorithms.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"

namespace {

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  return bytes;
}

std::string Uint32Bytes(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::string SshString(const std::string& bytes) { return Uint32Bytes(static_cast<uint32_t>(bytes.size())) + bytes; }

std::string SshMpint(const BIGNUM* number) {
  _Block* block = BlockNew();
  BlockPutMpint(block, number);
  std::string bytes(reinterpret_cast<const char*>(block->data), static_cast<size_t>(block->length));
  BlockFree(block);
  return bytes;
}

_Block* BlockOf(const std::string& bytes) {
  _Block* block = BlockNew(static_cast<int32_t>(bytes.size()) + 1);
  BlockPutBytes(block, bytes.data(), static_cast<int32_t>(bytes.size()));
  return block;
}

std::string UnreadOf(const _Block* block) {
  return std::string(reinterpret_cast<const char*>(BlockReadPointer(block)), static_cast<size_t>(BlockRemaining(block)));
}

bool AcceptAnyHostKey(void*, const char*, _HostKeyMethod*, const uint8_t*, int, const uint8_t*, int) { return true; }

// A client session connected to a peer socket that the test drives.
class LoopT {
 public:
  LoopT() {
    delegate_ = UserInterfaceDelegateT{};
    delegate_.hostKeyCheck = AcceptAnyHostKey;
    session = SessionNew(&delegate_);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int error = 0;
    connected = SocketConnect(session->socket, "127.0.0.1", address.sin_port, &error);
    peer_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    // Every read of the peer ends: a missing byte fails the test instead.
    timeval timeout{10, 0};
    setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    session->initialKex = true;
    CopyIdentification();
  }
  ~LoopT() {
    SessionFree(session);
    if (peer_ >= 0) close(peer_);
  }

  // Both directions keyed with the same material, so that the client can
  // read back what it sent.
  void Key(const char* cipher, const char* mac, const char* compression = "none") {
    for (int direction : {DirectionOutgoing, DirectionIncoming}) {
      CipherSetChoose(session->ciphers, direction, Find(session->ciphers, cipher));
      MacSetChoose(session->macs, direction, Find(session->macs, mac));
      CompressionSetChoose(session->compression, direction, Find(session->compression, compression));
      _CipherMethod* c = session->ciphers->pending[direction];
      c->SetIv(c, BlockOf(material_));
      c->SetKey(c, BlockOf(material_));
      _MacMethod* m = session->macs->pending[direction];
      m->SetKey(m, BlockOf(material_));
    }
    CipherSetCommit(session->ciphers);
    MacSetCommit(session->macs);
    CompressionSetCommit(session->compression);
  }

  bool Send(const std::string& payload) {
    _Block* packet = nullptr;
    BeginPacket(session, static_cast<int32_t>(payload.size()), &packet);
    BlockPutBytes(packet, payload.data(), static_cast<int32_t>(payload.size()));
    return SendPacket(session, packet);
  }

  // The next packet for the client: its payload, or false.
  bool Receive(std::string* payload, bool message = false) {
    _Block* block = SessionTakeBlock(session);
    bool ok = message ? RecvMessage(session, block, nullptr) : RecvPacket(session, block, nullptr);
    if (ok) *payload = UnreadOf(block);
    SessionGiveBlock(session, block);
    return ok;
  }

  // packet_length of a payload in the outgoing form, and how many bytes the
  // packet takes on the wire.
  uint32_t PacketLength(size_t payload) const {
    _CipherMethod* cipher = session->ciphers->current[DirectionOutgoing];
    _MacMethod* mac = session->macs->current[DirectionOutgoing];
    uint32_t packetLength = 0;
    ComputePadding(static_cast<int32_t>(payload), cipher->blockSize, &packetLength,
                   cipher->isAead || mac->encryptThenMac);
    return packetLength;
  }
  size_t WireSize(size_t payload) const {
    _CipherMethod* cipher = session->ciphers->current[DirectionOutgoing];
    _MacMethod* mac = session->macs->current[DirectionOutgoing];
    return 4 + PacketLength(payload) + (cipher->isAead ? cipher->tagLength : mac->macLength);
  }

  std::string PeerRead(size_t n) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < n) {
      ssize_t got = recv(peer_, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
  }
  void PeerWrite(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // No more bytes from the peer: a client waiting for some fails.
  void PeerEnd() { shutdown(peer_, SHUT_WR); }

  // A packet in the unkeyed form, as a server sends it before NEWKEYS.
  static std::string PlainPacket(const std::string& payload) {
    uint32_t packetLength = 0;
    int pad = ComputePadding(static_cast<int32_t>(payload.size()), 8, &packetLength);
    return Uint32Bytes(packetLength) + std::string(1, static_cast<char>(pad)) + payload +
           std::string(static_cast<size_t>(pad), '\0');
  }
  // Reads one unkeyed packet from the client; its payload.
  std::string PeerReadPlainPacket() {
    std::string header = PeerRead(5);
    if (header.size() != 5) return "";
    uint32_t packetLength = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                            (uint32_t(uint8_t(header[2])) << 8) | uint8_t(header[3]);
    std::string rest = PeerRead(packetLength - 1);
    size_t pad = uint8_t(header[4]);
    if (rest.size() != packetLength - 1 || pad > rest.size()) return "";
    return rest.substr(0, rest.size() - pad);
  }

  _SshSession* session;
  bool connected = false;

 private:
  template <typename Set>
  static auto Find(Set* set, const char* name) -> decltype(set->prototypes[0]) {
    for (int i = 0; i < set->count; ++i)
      if (strcmp(set->prototypes[i]->name, name) == 0) return set->prototypes[i];
    ADD_FAILURE() << "no method " << name;
    return set->none;
  }
  void CopyIdentification() {
    snprintf(session->clientIdentification, kIdentificationSize, "SSH-2.0-Client");
    snprintf(session->serverIdentification, kIdentificationSize, "SSH-2.0-Peer");
  }

  UserInterfaceDelegateT delegate_;
  std::string material_ = RandomBytes(128);
  int peer_ = -1;
};

// ---------------------------------------------------------------------------
// Packet forms

struct _Form {
  const char* cipher;
  const char* mac;
  bool lengthInClear;  // the first four wire bytes are packet_length in plain
};

class PacketFormTest : public ::testing::TestWithParam<_Form> {};

TEST_P(PacketFormTest, PacketsRoundTripAndAnyAlteredByteFailsTheReceive) {
  const _Form form = GetParam();
  // Where the peer flips a bit of the second packet: the length field, the
  // middle, the last byte (MAC or tag).
  for (int where : {3, -2, -1}) {
    SCOPED_TRACE(where);
    LoopT loop;
    ASSERT_TRUE(loop.connected);
    loop.Key(form.cipher, form.mac);
    for (size_t size : {size_t{1}, size_t{100}, size_t{5000}}) {
      std::string payload = RandomBytes(size);
      ASSERT_TRUE(loop.Send(payload));
      std::string wire = loop.PeerRead(loop.WireSize(size));
      ASSERT_EQ(loop.WireSize(size), wire.size());
      // The length field travels in the clear exactly for these forms.
      EXPECT_EQ(form.lengthInClear, wire.substr(0, 4) == Uint32Bytes(loop.PacketLength(size)));
      loop.PeerWrite(wire);
      std::string received;
      ASSERT_TRUE(loop.Receive(&received));
      EXPECT_TRUE(received == payload);
    }
    std::string payload = RandomBytes(200);
    ASSERT_TRUE(loop.Send(payload));
    std::string wire = loop.PeerRead(loop.WireSize(payload.size()));
    size_t at = where >= 0 ? static_cast<size_t>(where) : where == -2 ? wire.size() / 2 : wire.size() - 1;
    wire[at] = static_cast<char>(wire[at] ^ 0x01);
    loop.PeerWrite(wire);
    loop.PeerEnd();
    std::string received;
    EXPECT_FALSE(loop.Receive(&received));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, PacketFormTest,
    ::testing::Values(_Form{"chacha20-poly1305@openssh.com", "none", false},
                      _Form{"aes256-gcm@openssh.com", "none", true}, _Form{"aes128-gcm@openssh.com", "none", true},
                      _Form{"aes256-ctr", "hmac-sha2-256-etm@openssh.com", true},
                      _Form{"aes128-ctr", "hmac-sha2-512-etm@openssh.com", true},
                      _Form{"aes128-cbc", "hmac-sha2-256-etm@openssh.com", true},
                      _Form{"aes192-ctr", "hmac-sha2-512", false}, _Form{"3des-cbc", "hmac-sha2-256", false}),
    [](const auto& param) {
      std::string name = std::string(param.param.cipher) + "_" + param.param.mac;
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// ---------------------------------------------------------------------------
// Delayed compression

TEST(DelayedCompressionTest, ZlibAtOpensshComWaitsForAuthenticationPlainZlibDoesNot) {
  struct {
    const char* method;
    bool delayed;
  } cases[] = {{"zlib@openssh.com", true}, {"zlib", false}};
  std::string payload(3000, 'q');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    LoopT loop;
    ASSERT_TRUE(loop.connected);
    loop.Key("aes128-ctr", "hmac-sha2-256-etm@openssh.com", c.method);
    for (bool authenticated : {false, true}) {
      if (authenticated) SessionAuthenticated(loop.session);
      ASSERT_TRUE(loop.Send(payload));
      // Uncompressed, the packet is as long as the payload needs; the
      // compressed one is far shorter. Read what came, up to the long size.
      bool compressed = authenticated || !c.delayed;
      std::string wire = loop.PeerRead(compressed ? 4 : loop.WireSize(payload.size()));
      if (compressed) {
        uint32_t packetLength = (uint32_t(uint8_t(wire[0])) << 24) | (uint32_t(uint8_t(wire[1])) << 16) |
                                (uint32_t(uint8_t(wire[2])) << 8) | uint8_t(wire[3]);
        ASSERT_LT(packetLength, 200u);
        wire += loop.PeerRead(packetLength + 32);
      }
      EXPECT_EQ(compressed, wire.size() < loop.WireSize(payload.size())) << authenticated;
      loop.PeerWrite(wire);
      std::string received;
      ASSERT_TRUE(loop.Receive(&received));
      EXPECT_TRUE(received == payload);
    }
  }
}

// ---------------------------------------------------------------------------
// EXT_INFO and strict key exchange in RecvMessage

std::string ExtInfo(const std::vector<std::pair<std::string, std::string>>& extensions, uint32_t count) {
  std::string payload = std::string(1, char(SSH_MSG_EXT_INFO)) + Uint32Bytes(count);
  for (const auto& [name, value] : extensions) payload += SshString(name) + SshString(value);
  return payload;
}

TEST(ExtInfoTest, ServerSigAlgsAreKeptAndTheMessageNeverReachesTheCaller) {
  LoopT loop;
  ASSERT_TRUE(loop.connected);
  int count = -1;
  EXPECT_EQ(nullptr, SessionServerSigAlgs(loop.session, &count));
  EXPECT_EQ(0, count);
  loop.PeerWrite(LoopT::PlainPacket(
      ExtInfo({{"no-flow-control", "p"}, {"server-sig-algs", "ssh-ed25519,rsa-sha2-512,rsa-sha2-256"}}, 2)));
  loop.PeerWrite(LoopT::PlainPacket(std::string(1, char(SSH_MSG_SERVICE_ACCEPT)) + SshString("ssh-userauth")));
  std::string message;
  ASSERT_TRUE(loop.Receive(&message, true));
  EXPECT_EQ(SSH_MSG_SERVICE_ACCEPT, uint8_t(message[0]));
  char* const* names = SessionServerSigAlgs(loop.session, &count);
  ASSERT_EQ(3, count);
  EXPECT_STREQ("ssh-ed25519", names[0]);
  EXPECT_STREQ("rsa-sha2-256", names[2]);

  // A later EXT_INFO replaces the list; one that lies about its count ends
  // the receive.
  loop.PeerWrite(LoopT::PlainPacket(ExtInfo({{"server-sig-algs", "ssh-rsa"}}, 1)));
  loop.PeerWrite(LoopT::PlainPacket(ExtInfo({{"server-sig-algs", "ecdsa-sha2-nistp256"}}, 2)));
  EXPECT_FALSE(loop.Receive(&message, true));
  names = SessionServerSigAlgs(loop.session, &count);
  ASSERT_EQ(1, count);
  EXPECT_STREQ("ssh-rsa", names[0]);
}

TEST(StrictKexTest, DuringTheFirstExchangeOnlyItsOwnMessagesMayArrive) {
  struct {
    bool strict;
    bool initial;
    uint8_t first;  // sent before a NEWKEYS
    bool newKeysReturned;
  } cases[] = {
      {true, true, SSH_MSG_IGNORE, false},
      {true, true, SSH_MSG_DEBUG, false},
      {true, true, SSH_MSG_EXT_INFO, false},
      {true, true, SSH_MSG_KEXINIT, false},
      {true, true, SSH_MSG_KEXDH_REPLY, true},  // reaches the key exchange, which judges it
      {true, false, SSH_MSG_IGNORE, true},      // after the first exchange the old rules hold
      {false, true, SSH_MSG_IGNORE, true},
      {false, true, SSH_MSG_DEBUG, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.strict << c.initial << int(c.first));
    LoopT loop;
    ASSERT_TRUE(loop.connected);
    loop.session->strictKex = c.strict;
    loop.session->initialKex = c.initial;
    std::string first(1, char(c.first));
    if (c.first == SSH_MSG_DEBUG) first += std::string(1, '\0') + SshString("note") + SshString("");
    if (c.first == SSH_MSG_IGNORE) first += SshString("x");
    if (c.first == SSH_MSG_EXT_INFO) first = ExtInfo({}, 0);
    loop.PeerWrite(LoopT::PlainPacket(first));
    loop.PeerWrite(LoopT::PlainPacket(std::string(1, char(SSH_MSG_NEWKEYS))));
    std::string message;
    bool ok = loop.Receive(&message, true);
    if (ok && c.first == SSH_MSG_KEXDH_REPLY) {
      EXPECT_EQ(SSH_MSG_KEXDH_REPLY, uint8_t(message[0]));
      ok = loop.Receive(&message, true);
    }
    EXPECT_EQ(c.newKeysReturned, ok && uint8_t(message[0]) == SSH_MSG_NEWKEYS);
    if (!c.newKeysReturned) {
      // The violation ends the connection with DISCONNECT (protocol error).
      EXPECT_FALSE(SocketIsConnected(loop.session->socket));
      std::string disconnect = loop.PeerReadPlainPacket();
      EXPECT_EQ(std::string(1, char(SSH_MSG_DISCONNECT)) + Uint32Bytes(SSH_DISCONNECT_PROTOCOL_ERROR),
                disconnect.substr(0, 5));
    }
  }
}

// ---------------------------------------------------------------------------
// Key-exchange methods: the server's public value

// A host-key method that takes any blob and records whether it was asked to
// verify a signature, so that a test sees how far an exchange got.
struct _RecordingHostKey {
  _HostKeyMethod method;
  int verified = 0;
  std::string hash;
};
_RecordingHostKey* g_hostKey = nullptr;

bool RecordLoad(_HostKeyMethod*, _Block*) { return true; }
bool RecordVerify(_HostKeyMethod*, _Block* hash, _Block*) {
  ++g_hostKey->verified;
  g_hostKey->hash = UnreadOf(hash);
  return true;
}
_Block* RecordFingerprint(_HostKeyMethod*, _Block*) { return BlockOf(std::string(16, 'f')); }

enum class Reply { Valid, Zero, One, PMinusOne, P, Short, Compressed, OffCurve, Infinity };

struct _KexCase {
  const char* method;
  Reply reply;
  int hashLength;  // 0: the exchange must fail before the signature is checked
};

// The server's side: a key pair of the method's group, and its value as the
// reply carries it.
struct _ServerValue {
  EVP_PKEY* key = nullptr;
  std::string encoded;  // mpint f or string Q_S, as written into the reply
  ~_ServerValue() { EVP_PKEY_free(key); }
};

const char* CurveOf(const std::string& method) {
  if (method == "ecdh-sha2-nistp256") return "P-256";
  if (method == "ecdh-sha2-nistp384") return "P-384";
  if (method == "ecdh-sha2-nistp521") return "P-521";
  return nullptr;
}

BIGNUM* PrimeOf(const std::string& method) {
  if (method == "diffie-hellman-group14-sha256") return BN_get_rfc3526_prime_2048(nullptr);
  if (method == "diffie-hellman-group16-sha512") return BN_get_rfc3526_prime_4096(nullptr);
  return BN_get_rfc2409_prime_1024(nullptr);
}

void MakeServerValue(const _KexCase& c, _ServerValue* value) {
  std::string method = c.method;
  if (method.rfind("diffie-hellman", 0) == 0) {
    BIGNUM* p = PrimeOf(method);
    BIGNUM* f = BN_new();
    if (c.reply == Reply::Valid) {
      // f = 2^y mod p for a random y, the server's half of the exchange.
      BIGNUM* y = BN_new();
      BIGNUM* two = BN_new();
      BN_CTX* context = BN_CTX_new();
      BN_rand(y, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
      BN_set_word(two, 2);
      BN_mod_exp(f, two, y, p, context);
      BN_CTX_free(context);
      BN_free(two);
      BN_free(y);
    } else if (c.reply == Reply::Zero) {
      BN_zero(f);
    } else if (c.reply == Reply::One) {
      BN_one(f);
    } else {
      BN_copy(f, p);
      if (c.reply == Reply::PMinusOne) BN_sub_word(f, 1);
    }
    value->encoded = SshMpint(f);
    BN_free(f);
    BN_free(p);
    return;
  }
  const char* curve = CurveOf(method);
  value->key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(nullptr, value->key);
  unsigned char point[256];
  size_t length = 0;
  ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(value->key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                               &length));
  std::string bytes(reinterpret_cast<char*>(point), length);
  switch (c.reply) {
    case Reply::Zero: bytes.assign(bytes.size(), '\0'); break;  // X25519: a point of small order
    case Reply::Short: bytes.pop_back(); break;
    case Reply::Compressed: bytes = std::string(1, char(2 + (bytes.back() & 1))) + bytes.substr(1, (length - 1) / 2); break;
    case Reply::OffCurve: bytes.back() = static_cast<char>(bytes.back() ^ 1); break;
    case Reply::Infinity: bytes = std::string(1, '\0'); break;
    default: break;
  }
  value->encoded = SshString(bytes);
}

// K as the server computes it from the client's value: the library's
// derivation with the server's key, big-endian.
std::string ServerSharedSecret(const std::string& method, EVP_PKEY* serverKey, const std::string& clientValue) {
  const char* curve = CurveOf(method);
  std::string q = clientValue.substr(4);
  EVP_PKEY* client = nullptr;
  if (curve) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &client, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
  } else {
    client = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(q.data()), q.size());
  }
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(serverKey, nullptr);
  unsigned char secret[128];
  size_t length = sizeof secret;
  bool ok = client && derive && EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, client) == 1 &&
            EVP_PKEY_derive(derive, secret, &length) == 1;
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(client);
  return ok ? std::string(reinterpret_cast<char*>(secret), length) : "";
}

class KexMethodTest : public ::testing::TestWithParam<_KexCase> {};

std::string KexCaseName(const ::testing::TestParamInfo<_KexCase>& info) {
  static const char* const kReplies[] = {"Valid", "Zero",       "One",      "PMinusOne", "P",
                                         "Short", "Compressed", "OffCurve", "Infinity"};
  std::string name = std::string(info.param.method) + "_" + kReplies[static_cast<int>(info.param.reply)];
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

TEST_P(KexMethodTest, ServerValueIsCheckedBeforeTheSignature) {
  const _KexCase c = GetParam();
  LoopT loop;
  ASSERT_TRUE(loop.connected);
  _RecordingHostKey hostKey;
  memset(&hostKey.method, 0, sizeof hostKey.method);
  snprintf(hostKey.method.name, sizeof hostKey.method.name, "ssh-test");
  hostKey.method.Load = RecordLoad;
  hostKey.method.Verify = RecordVerify;
  hostKey.method.Fingerprint = RecordFingerprint;
  g_hostKey = &hostKey;
  loop.session->hostKeys->current = &hostKey.method;
  _KeyExchange* kex = loop.session->keyExchange;
  kex->clientKexInit = BlockOf("client kexinit");
  kex->serverKexInit = BlockOf("server kexinit");

  _KexMethod* prototype = CreateKexPrototype(c.method);
  ASSERT_NE(nullptr, prototype);
  _KexMethod* method = prototype->Factory(prototype);
  method->Init(method, loop.session, loop.session->hostKeys, kex);
  BIGNUM* k = nullptr;
  _Block* h = nullptr;
  bool ran = false;
  std::thread client([&] { ran = method->Run(method, &k, &h); });

  std::string init = loop.PeerReadPlainPacket();
  _ServerValue server;
  MakeServerValue(c, &server);
  loop.PeerWrite(LoopT::PlainPacket(std::string(1, char(SSH_MSG_KEXDH_REPLY)) + SshString("host key blob") +
                                    server.encoded + SshString("signature")));
  loop.PeerEnd();
  client.join();
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(SSH_MSG_KEXDH_INIT, uint8_t(init[0]));

  EXPECT_EQ(c.hashLength != 0, ran);
  EXPECT_EQ(c.hashLength != 0 ? 1 : 0, hostKey.verified);
  if (ran) {
    EXPECT_EQ(c.hashLength, h->length);
    EXPECT_EQ(UnreadOf(h), hostKey.hash);
    if (server.key) {
      // Both sides arrive at the same secret.
      std::string secret = ServerSharedSecret(c.method, server.key, init.substr(1));
      BIGNUM* expected = BN_bin2bn(reinterpret_cast<const unsigned char*>(secret.data()),
                                   static_cast<int>(secret.size()), nullptr);
      EXPECT_EQ(0, BN_cmp(expected, k));
      BN_free(expected);
    }
  }
  BN_clear_free(k);
  if (h) BlockFree(h);
  method->Destroy(method);
  prototype->Destroy(prototype);
  loop.session->hostKeys->current = nullptr;
  g_hostKey = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    EveryMethod, KexMethodTest,
    ::testing::Values(_KexCase{"curve25519-sha256", Reply::Valid, 32},
                      _KexCase{"curve25519-sha256@libssh.org", Reply::Valid, 32},
                      _KexCase{"curve25519-sha256", Reply::Zero, 0},
                      _KexCase{"curve25519-sha256", Reply::Short, 0},
                      _KexCase{"ecdh-sha2-nistp256", Reply::Valid, 32},
                      _KexCase{"ecdh-sha2-nistp384", Reply::Valid, 48},
                      _KexCase{"ecdh-sha2-nistp521", Reply::Valid, 64},
                      _KexCase{"ecdh-sha2-nistp256", Reply::OffCurve, 0},
                      _KexCase{"ecdh-sha2-nistp384", Reply::Compressed, 0},
                      _KexCase{"ecdh-sha2-nistp521", Reply::Infinity, 0},
                      _KexCase{"ecdh-sha2-nistp256", Reply::Short, 0},
                      _KexCase{"diffie-hellman-group14-sha256", Reply::Valid, 32},
                      _KexCase{"diffie-hellman-group16-sha512", Reply::Valid, 64},
                      _KexCase{"diffie-hellman-group1-sha1", Reply::Valid, 20},
                      _KexCase{"diffie-hellman-group14-sha256", Reply::Zero, 0},
                      _KexCase{"diffie-hellman-group14-sha256", Reply::One, 0},
                      _KexCase{"diffie-hellman-group16-sha512", Reply::PMinusOne, 0},
                      _KexCase{"diffie-hellman-group1-sha1", Reply::P, 0}),
    KexCaseName);

}  // namespace
