// Writes the seed corpora of the fuzz targets: well-formed server traffic
// for each parser, so that fuzzing starts from inputs that reach deep. Every
// seed is the same on every run (the one signature is RSA PKCS#1 v1.5 with
// the harness's fixed key).
//
//   quillmere_fuzz_seeds DIRECTORY
//
// makes a directory of seeds for each target below DIRECTORY (packet,
// messages, sftp, templates, requests, replies) and fills it.
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Service/requests/DriverChannel.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/sftp/SftpProtocol.h"
#include "connection/transport/Channel.h"
#include "connection/transport/SshSession.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace fuzzsupport;

namespace {

// A payload under construction, with the SSH data types.
class PayloadT {
 public:
  explicit PayloadT(uint8_t type) { bytes_.push_back(static_cast<char>(type)); }
  PayloadT& Byte(uint8_t value) {
    bytes_.push_back(static_cast<char>(value));
    return *this;
  }
  PayloadT& Uint32(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(value >> shift));
    return *this;
  }
  PayloadT& String(const std::string& text) {
    Uint32(static_cast<uint32_t>(text.size()));
    bytes_ += text;
    return *this;
  }
  PayloadT& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string StringField(const std::string& text) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  return out + text;
}

std::string BlockBytes(const _Block* block) {
  return std::string(reinterpret_cast<const char*>(block->data), static_cast<size_t>(block->length));
}

void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "quillmere_fuzz_seeds: cannot make %s: %s\n", path.c_str(), strerror(errno));
    exit(1);
  }
}

void WriteSeed(const std::string& directory, const char* name, const std::string& bytes) {
  std::string path = directory + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) {
    fprintf(stderr, "quillmere_fuzz_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
}

// A server KEXINIT with the given lists (kex, host key, ciphers, MACs,
// compression; the same both ways).
std::string ServerKexInit(const char* kex, const char* hostKeys, const char* ciphers, const char* macs,
                          const char* compression) {
  PayloadT payload(SSH_MSG_KEXINIT);
  payload.Raw(std::string(16, '\x5a'));
  payload.String(kex).String(hostKeys);
  for (const char* list : {ciphers, ciphers, macs, macs, compression, compression}) payload.String(list);
  payload.String("").String("").Byte(0).Uint32(0);
  return payload.Bytes();
}

std::string OpenSshLikeKexInit() {
  return ServerKexInit("curve25519-sha256,diffie-hellman-group14-sha256,diffie-hellman-group1-sha1",
                       "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss", "aes128-ctr,aes256-gcm@openssh.com,aes128-cbc,3des-cbc",
                       "hmac-sha2-256,hmac-sha1,hmac-md5", "none,zlib@openssh.com,zlib");
}

std::string Packets(std::initializer_list<std::string> payloads) {
  std::string stream;
  for (const std::string& payload : payloads) AppendPacket(&stream, payload);
  return stream;
}

// Packets padded to whole 16-byte blocks, as aes128-cbc needs them.
std::string Packets16(std::initializer_list<std::string> payloads) {
  std::string stream;
  for (const std::string& payload : payloads) {
    // The 8-byte framing may leave half a block over: eight more padding
    // bytes fill it.
    std::string packet;
    AppendPacket(&packet, payload);
    if (packet.size() % 16 != 0) {
      uint32_t length = static_cast<uint32_t>(packet.size() - 4 + 8);
      packet.append(8, '\0');
      for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>(length >> (24 - 8 * i));
      packet[4] = static_cast<char>(packet[4] + 8);
    }
    stream += packet;
  }
  return stream;
}

std::string Chunks(std::initializer_list<std::string> payloads) {
  std::string stream;
  for (const std::string& payload : payloads) AppendChunk(&stream, payload);
  return stream;
}

std::string Prefixed(uint8_t first, const std::string& rest) { return std::string(1, static_cast<char>(first)) + rest; }

std::string Prefixed(uint8_t first, uint8_t second, const std::string& rest) {
  return std::string(1, static_cast<char>(first)) + std::string(1, static_cast<char>(second)) + rest;
}

std::string ChannelData(uint32_t recipient, const std::string& data) {
  return PayloadT(SSH_MSG_CHANNEL_DATA).Uint32(recipient).String(data).Bytes();
}

std::string Repeated(size_t n) {
  std::string text;
  while (text.size() < n) text += "quillmere fuzz seed data ";
  text.resize(n);
  return text;
}

// Packets whose payloads are one zlib stream flushed at every packet, as a
// compressing server sends them.
std::string CompressedPackets(std::initializer_list<std::string> payloads) {
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) exit(1);
  std::string packets;
  for (const std::string& payload : payloads) {
    std::string compressed(payload.size() + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    if (deflate(&stream, Z_PARTIAL_FLUSH) != Z_OK || stream.avail_in != 0) exit(1);
    compressed.resize(compressed.size() - stream.avail_out);
    AppendPacket(&packets, compressed);
  }
  deflateEnd(&stream);
  return packets;
}

void WritePacketSeeds(const std::string& directory) {
  std::string ignore = PayloadT(SSH_MSG_IGNORE).String("padding").Bytes();
  std::string debug = PayloadT(SSH_MSG_DEBUG).Byte(1).String("debug text").String("en").Bytes();
  std::string accept = ServiceAccept("ssh-userauth");
  WriteSeed(directory, "plain-messages", Prefixed(0, Packets({ignore, debug, OpenSshLikeKexInit(), accept})));
  WriteSeed(directory, "plain-channel-data", Prefixed(0, Packets({ChannelData(0, Repeated(1000))})));
  // The largest packet accepted: packet_length 34996, the last whole number of
  // blocks within 35000.
  WriteSeed(directory, "plain-largest", Prefixed(0, Packets({ChannelData(0, Repeated(34976))})));
  WriteSeed(directory, "plain-disconnect",
            Prefixed(0, Packets({PayloadT(SSH_MSG_DISCONNECT).Uint32(11).String("bye").String("").Bytes()})));
  WriteSeed(directory, "zlib-messages",
            Prefixed(PacketZlib, CompressedPackets({ignore, ChannelData(0, Repeated(3000)), accept})));
  std::string garbage;
  for (int i = 0; i < 96; ++i) garbage.push_back(static_cast<char>(i * 37 + 11));
  WriteSeed(directory, "keyed-aes128-sha1", Prefixed(PacketKeyed, garbage));
  WriteSeed(directory, "keyed-3des-md5", Prefixed(PacketKeyed | (1 << PacketCipherShift) | PacketMacMd5, garbage));
  WriteSeed(directory, "keyed-arcfour-sha1", Prefixed(PacketKeyed | (2 << PacketCipherShift), garbage));
  WriteSeed(directory, "keyed-chacha20-poly1305", Prefixed(PacketKeyed | PacketModern, garbage));
  WriteSeed(directory, "keyed-aes256-gcm", Prefixed(PacketKeyed | PacketModern | (1 << PacketCipherShift), garbage));
  WriteSeed(directory, "keyed-aes128-ctr-etm",
            Prefixed(PacketKeyed | PacketModern | (2 << PacketCipherShift) | PacketMacMd5, garbage));
  // Plaintext for the harness to encrypt: aes128-cbc and 3des-cbc frame in
  // 16- and 8-byte blocks, arcfour in 8.
  std::string sixteen = Packets16({ignore, debug, accept});
  WriteSeed(directory, "encrypted-wrong-mac", Prefixed(PacketKeyed | PacketEncrypt, sixteen + std::string(20, '\x5c')));
  WriteSeed(directory, "encrypted-aes128-sha1", Prefixed(PacketKeyed | PacketEncrypt | PacketValidMac, sixteen));
  WriteSeed(directory, "encrypted-3des-md5",
            Prefixed(PacketKeyed | PacketEncrypt | PacketValidMac | (1 << PacketCipherShift) | PacketMacMd5,
                     Packets({ignore, ChannelData(0, Repeated(2000)), accept})));
  WriteSeed(directory, "encrypted-arcfour-zlib",
            Prefixed(PacketKeyed | PacketEncrypt | PacketValidMac | (2 << PacketCipherShift) | PacketZlib,
                     CompressedPackets({ignore, ChannelData(0, Repeated(3000)), accept})));
}

void WriteMessageSeeds(const std::string& directory, PublicKeyT* rsaKey, PublicKeyT* dsaKey) {
  _Block* rsaBlob = BlockNew();
  _Block* dsaBlob = BlockNew();
  if (!rsaKey->SavePublicKeyToBlob(rsaBlob) || !dsaKey->SavePublicKeyToBlob(dsaBlob)) exit(1);
  std::string rsa = BlockBytes(rsaBlob);
  std::string dsa = BlockBytes(dsaBlob);
  BlockFree(rsaBlob);
  BlockFree(dsaBlob);

  // Key exchange negotiation.
  WriteSeed(directory, "kex-openssh", Prefixed(ParserNegotiation, OpenSshLikeKexInit()));
  WriteSeed(directory, "kex-exact",
            Prefixed(ParserNegotiation, ServerKexInit("diffie-hellman-group1-sha1", "ssh-dss", "arcfour", "hmac-md5",
                                                     "zlib")));
  WriteSeed(directory, "kex-no-cipher",
            Prefixed(ParserNegotiation, ServerKexInit("diffie-hellman-group1-sha1", "ssh-rsa", "chacha20-poly1305",
                                                     "hmac-sha1", "none")));

  // Connection protocol.
  std::string windowAdjust = PayloadT(SSH_MSG_CHANNEL_WINDOW_ADJUST).Uint32(0).Uint32(65536).Bytes();
  std::string extended = PayloadT(SSH_MSG_CHANNEL_EXTENDED_DATA).Uint32(0).Uint32(1).String("stderr").Bytes();
  std::string globalRequest = PayloadT(SSH_MSG_GLOBAL_REQUEST).String("keepalive@openssh.com").Byte(1).Bytes();
  std::string channelRequest =
      PayloadT(SSH_MSG_CHANNEL_REQUEST).Uint32(0).String("exit-status").Byte(1).Uint32(0).Bytes();
  std::string serverOpen =
      PayloadT(SSH_MSG_CHANNEL_OPEN).String("x11").Uint32(5).Uint32(65536).Uint32(16384).Bytes();
  std::string eof = PayloadT(SSH_MSG_CHANNEL_EOF).Uint32(0).Bytes();
  std::string close = PayloadT(SSH_MSG_CHANNEL_CLOSE).Uint32(0).Bytes();
  std::string confirmation =
      PayloadT(SSH_MSG_CHANNEL_OPEN_CONFIRMATION).Uint32(0).Uint32(3).Uint32(2097152).Uint32(32768).Bytes();
  std::string success = PayloadT(SSH_MSG_CHANNEL_SUCCESS).Uint32(0).Bytes();
  std::string requestSuccess = PayloadT(SSH_MSG_REQUEST_SUCCESS).Bytes();
  WriteSeed(directory, "connection-pump",
            Prefixed(ParserConnection, ConnectionPumpOpen,
                     Chunks({ChannelData(0, "hello"), windowAdjust, extended, globalRequest, requestSuccess,
                             channelRequest, serverOpen, eof, close})));
  WriteSeed(directory, "connection-empty-slot",
            Prefixed(ParserConnection, ConnectionPumpEmpty, Chunks({globalRequest, ChannelData(0, "x")})));
  WriteSeed(directory, "connection-open-read",
            Prefixed(ParserConnection, ConnectionOpenAndRead | (3 << ConnectionReadSizeShift),
                     Chunks({confirmation, success, ChannelData(0, Repeated(100)), ChannelData(0, Repeated(5000)),
                             eof})));
  WriteSeed(directory, "connection-open-refused",
            Prefixed(ParserConnection, ConnectionOpenAndRead,
                     Chunks({PayloadT(SSH_MSG_CHANNEL_OPEN_FAILURE).Uint32(0).Uint32(1).String("no").String("").Bytes()})));
  WriteSeed(directory, "connection-send-close",
            Prefixed(ParserConnection, ConnectionSendAndRead | ConnectionCloseAtEnd,
                     Chunks({windowAdjust, ChannelData(0, "reply"), close})));
  // A re-key in the middle of the channel traffic: the reply carries a real
  // host key blob, a public value and a signature that cannot match.
  std::string f(128, '\x33');
  std::string kexDhReply = PayloadT(SSH_MSG_KEXDH_REPLY)
                               .String(rsa)
                               .String(std::string(1, '\0') + f)
                               .String(StringField("ssh-rsa") + StringField(std::string(128, '\x44')))
                               .Bytes();
  WriteSeed(directory, "connection-rekey",
            Prefixed(ParserConnection, ConnectionPumpOpen,
                     Chunks({ChannelData(0, "before"),
                             ServerKexInit("diffie-hellman-group1-sha1", "ssh-rsa", "aes128-cbc", "hmac-sha1", "none"),
                             kexDhReply})));

  // User authentication.
  std::string banner = PayloadT(SSH_MSG_USERAUTH_BANNER).String("Welcome\n").String("").Bytes();
  std::string all = PayloadT(SSH_MSG_USERAUTH_FAILURE).String("publickey,password,keyboard-interactive").Byte(0).Bytes();
  std::string passwordOnly = PayloadT(SSH_MSG_USERAUTH_FAILURE).String("password").Byte(0).Bytes();
  std::string interactiveOnly = PayloadT(SSH_MSG_USERAUTH_FAILURE).String("keyboard-interactive").Byte(0).Bytes();
  std::string authSuccess = PayloadT(SSH_MSG_USERAUTH_SUCCESS).Bytes();
  std::string changeRequest = PayloadT(SSH_MSG_USERAUTH_INFO_REQUEST).String("Password expired").String("").Bytes();
  std::string infoRequest = PayloadT(SSH_MSG_USERAUTH_INFO_REQUEST)
                                .String("PAM")
                                .String("Answer these")
                                .String("")
                                .Uint32(2)
                                .String("Password: ")
                                .Byte(0)
                                .String("Token: ")
                                .Byte(1)
                                .Bytes();
  std::string emptyInfo = PayloadT(SSH_MSG_USERAUTH_INFO_REQUEST).String("Notice").String("").String("").Uint32(0).Bytes();
  WriteSeed(directory, "login-password",
            Prefixed(ParserLogin, int{AuthPassword} | LoginShowBanner,
                     Chunks({banner, all, passwordOnly, changeRequest, authSuccess})));
  WriteSeed(directory, "login-keyboard-interactive",
            Prefixed(ParserLogin, int{AuthKeyboardInteractive} | LoginNoStoredPassword,
                     Chunks({all, infoRequest, emptyInfo, interactiveOnly, infoRequest, authSuccess})));
  WriteSeed(directory, "login-publickey-rsa",
            Prefixed(ParserLogin, int{AuthPublicKey} | LoginWithKey,
                     Chunks({all, PayloadT(SSH_MSG_USERAUTH_INFO_REQUEST).String("ssh-rsa").String(rsa).Bytes(),
                             banner, authSuccess})));
  WriteSeed(directory, "login-publickey-dsa",
            Prefixed(ParserLogin, int{AuthPublicKey} | LoginWithKey | LoginDsaKey,
                     Chunks({all, PayloadT(SSH_MSG_USERAUTH_INFO_REQUEST).String("ssh-dss").String(dsa).Bytes(),
                             passwordOnly, passwordOnly, authSuccess})));
  WriteSeed(directory, "login-cancelled",
            Prefixed(ParserLogin, int{AuthPassword} | LoginCancelPrompts, Chunks({all, passwordOnly})));

  // Public keys: a good RSA signature, and a DSA key with one that is not.
  std::string signedText = "data the server signed";
  _Block* data = BlockNew();
  BlockPutBytes(data, signedText.data(), static_cast<int32_t>(signedText.size()));
  _Block* signature = BlockNew();
  if (!rsaKey->GeneratePublicKeySignature(data, signature)) exit(1);
  // The signature string without its outer length, as a verifier gets it.
  std::string rsaSignature = BlockBytes(signature).substr(4);
  BlockFree(signature);
  BlockFree(data);
  WriteSeed(directory, "key-rsa", Prefixed(ParserPublicKey, Chunks({rsa, signedText, rsaSignature}) + dsa));
  WriteSeed(directory, "key-dsa",
            Prefixed(ParserPublicKey,
                     Chunks({dsa, signedText, StringField("ssh-dss") + StringField(std::string(40, '\x21'))}) + rsa));

  // _Block readers: operations (pairs of operation and argument), then bytes.
  std::string operations;
  for (int op = 0; op < 18; ++op) {
    operations.push_back(static_cast<char>(op));
    operations.push_back(static_cast<char>(op * 3 + 1));
  }
  std::string bytes = StringField("zlib,none,") + StringField("text") + std::string("\x00\x00\x00\x02\x01\x00", 6) +
                      StringField(std::string(300, 'b'));
  WriteSeed(directory, "block-readers", Prefixed(ParserBlockReaders, Chunks({operations}) + bytes));
}

// An SFTP reply with its type and identifier, then the fields.
PayloadT SftpReply(uint8_t type, uint32_t id) {
  PayloadT reply(type);
  reply.Uint32(id);
  return reply;
}

// Attributes with every field (size, ids, permissions, times) and two
// extended pairs.
std::string FullAttributes(uint32_t permissions) {
  PayloadT attributes(0);
  attributes.Uint32(0x8000000F).Uint32(0).Uint32(123456).Uint32(1000).Uint32(1000).Uint32(permissions);
  attributes.Uint32(1700000000).Uint32(2200000000u).Uint32(2);
  attributes.String("vendor@example.org").String("value").String("empty@example.org").String("");
  return attributes.Bytes().substr(1);
}

void WriteSftpSeeds(const std::string& directory) {
  auto seed = [&](const char* name, SftpReplyReader reader, uint8_t room, const std::string& packet) {
    WriteSeed(directory, name, Prefixed(reader, room, packet));
  };
  seed("status-ok", ReaderStatus, 0, SftpReply(SSH_FXP_STATUS, 7).Uint32(SSH_FX_OK).String("").String("en").Bytes());
  seed("status-failure", ReaderStatus, 0,
       SftpReply(SSH_FXP_STATUS, 8).Uint32(SSH_FX_FAILURE).String("Permission denied").String("en").Bytes());
  seed("status-bare", ReaderStatus, 0, SftpReply(SSH_FXP_STATUS, 9).Uint32(SSH_FX_NO_SUCH_FILE).Bytes());
  seed("handle", ReaderHandle, 0, SftpReply(SSH_FXP_HANDLE, 10).String(std::string("\x00\x00\x00\x01", 4)).Bytes());
  seed("handle-status", ReaderHandle, 0, SftpReply(SSH_FXP_STATUS, 11).Uint32(SSH_FX_PERMISSION_DENIED).Bytes());
  seed("data", ReaderData, 255, SftpReply(SSH_FXP_DATA, 12).String(Repeated(16000)).Bytes());
  seed("data-empty", ReaderData, 4, SftpReply(SSH_FXP_DATA, 13).String("").Bytes());
  seed("data-eof", ReaderData, 4, SftpReply(SSH_FXP_STATUS, 14).Uint32(SSH_FX_EOF).String("EOF").String("").Bytes());
  seed("attrs-full", ReaderAttrs, 0, SftpReply(SSH_FXP_ATTRS, 15).Raw(FullAttributes(0100644)).Bytes());
  seed("attrs-size-only", ReaderAttrs, 0,
       SftpReply(SSH_FXP_ATTRS, 16).Uint32(1).Uint32(0xFFFFFFFF).Uint32(0xFFFFFFFF).Bytes());
  seed("name-listing", ReaderName, 50,
       SftpReply(SSH_FXP_NAME, 17)
           .Uint32(3)
           .String(".")
           .String("drwxr-xr-x 2 user user 4096 Jan 1 00:00 .")
           .Raw(FullAttributes(040755))
           .String(std::string(255, 'L'))
           .String("-rw-r--r-- 1 user user 5 Jan 1 00:00 long")
           .Raw(FullAttributes(0100644))
           .String("link")
           .String("lrwxrwxrwx 1 user user 4 Jan 1 00:00 link -> file")
           .Uint32(4)
           .Uint32(0120777)
           .Bytes());
  seed("name-realpath", ReaderName, 1,
       SftpReply(SSH_FXP_NAME, 18).Uint32(1).String("/home/user").String("").Uint32(0).Bytes());
  seed("name-eof", ReaderName, 50, SftpReply(SSH_FXP_STATUS, 19).Uint32(SSH_FX_EOF).Bytes());
  // VERSION as channel data: a length, the type, the version, extensions.
  auto version = [](uint32_t number, bool extensions) {
    PayloadT body(SSH_FXP_VERSION);
    body.Uint32(number);
    if (extensions) {
      body.String("posix-rename@openssh.com").String("1");
      body.String("statvfs@openssh.com").String("2");
      body.String("limits@openssh.com").String("1");
    }
    return StringField(body.Bytes());
  };
  seed("version-3", ReaderVersion, 0, version(3, false));
  seed("version-3-extensions", ReaderVersion, 0, version(3, true));
  seed("version-6", ReaderVersion, 0, version(6, true));
}

// A driver request record with the fields of DriverChannel.h.
class RecordT {
 public:
  RecordT(uint64_t id, uint32_t opcode, uint64_t key = 0, size_t size = 600) : bytes_(size, '\0') {
    Put64(DriverRequest::kId, id);
    bytes_[DriverRequest::kLetter] = 'F';
    Put64(DriverRequest::kFileKey, key);
    Put32(DriverRequest::kOpcode, opcode);
  }
  RecordT& Put32(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(value >> (8 * i));
    return *this;
  }
  RecordT& Put64(size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_[at + i] = static_cast<char>(value >> (8 * i));
    return *this;
  }
  RecordT& Name(size_t lengthAt, size_t nameAt, const std::u16string& name) {
    Put32(lengthAt, static_cast<uint32_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) {
      bytes_[nameAt + 2 * i] = static_cast<char>(name[i]);
      bytes_[nameAt + 2 * i + 1] = static_cast<char>(name[i] >> 8);
    }
    return *this;
  }
  RecordT& Data(size_t at, const std::string& data) {
    if (bytes_.size() < at + data.size()) bytes_.resize(at + data.size());
    bytes_.replace(at, data.size(), data);
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

void WriteRequestSeeds(const std::string& directory) {
  // The connection's script: every call a success; a listing of three
  // names (one long, one not UTF-8), sizes and times after each.
  std::string info = std::string("\x00", 1) + std::string(12, '\x11');
  std::string listing = std::string("\x00\x03", 2);
  for (const std::string& name : {std::string("plain.txt"), std::string(200, 'L'), std::string("bad\xff\xfe", 5)}) {
    AppendChunk(&listing, name);
    listing += info;
  }
  const uint64_t key = 100;
  std::u16string path = u"\\folder\\file.txt";
  std::string records = Chunks({
      RecordT(key, OpCreate).Name(DriverRequest::kNameLength, DriverRequest::kName, path)
          .Put32(DriverRequest::kCreateDisposition, 3).Put32(DriverRequest::kCreateAccess, 0x83)
          .Put32(DriverRequest::kCreateOptions, 0x40).Bytes(),
      RecordT(101, OpQueryInformation, key).Bytes(),
      RecordT(102, OpQueryInformation).Name(DriverRequest::kNameLength, DriverRequest::kName, path).Bytes(),
      RecordT(103, OpWrite, key, DriverRequest::kWriteData).Put32(DriverRequest::kByteCount, 11)
          .Data(DriverRequest::kWriteData, "hello world").Bytes(),
      RecordT(104, OpRead, key).Put32(DriverRequest::kByteCount, 4096).Bytes(),
      RecordT(105, OpSetInformation, key).Put64(DriverRequest::kNewSize, 5).Put32(DriverRequest::kSelector, 7).Bytes(),
      RecordT(106, OpQueryDirectory, key).Put32(DriverRequest::kMaxEntries, 50).Bytes(),
      RecordT(107, OpClose, key).Bytes(),
      RecordT(108, OpRename).Name(DriverRequest::kSourceLength, DriverRequest::kSource, path)
          .Name(DriverRequest::kTargetLength, DriverRequest::kTarget, u"\\other.txt").Bytes(),
      RecordT(109, OpDelete).Name(DriverRequest::kNameLength, DriverRequest::kName, u"\\other.txt").Bytes(),
      RecordT(110, OpAcknowledge, 0, 32).Bytes(),
  });
  std::string script = std::string(2, '\0') + info + info + info + std::string(8, '\0') + info + listing;
  WriteSeed(directory, "file-life", Prefixed(0, Chunks({script}) + records));
  WriteSeed(directory, "file-life-ansi", Prefixed(RequestAnsiNames, Chunks({script}) + records));
  // A listing and a read that fail, a name of 260 units with a lone surrogate.
  std::u16string longName(259, u'n');
  longName.push_back(static_cast<char16_t>(0xD800));
  WriteSeed(directory, "failures",
            Prefixed(0, Chunks({std::string("\x00\x09\x0a\x0c", 4)}) +
                            Chunks({RecordT(1, OpCreate).Name(DriverRequest::kNameLength, DriverRequest::kName, longName)
                                        .Put32(DriverRequest::kCreateDisposition, 2).Bytes(),
                                    RecordT(2, OpQueryDirectory, 1).Put32(DriverRequest::kMaxEntries, 50).Bytes(),
                                    RecordT(3, OpRead, 1).Put32(DriverRequest::kByteCount, 131072).Bytes(),
                                    RecordT(4, OpClose, 1).Bytes()})));
}

// Reply records as the manager writes them, with the fields of
// DriverChannel.h, behind the reply target's three leading bytes.
std::string ReplySeed(ReplyKind kind, uint16_t wanted, std::string record) {
  std::string seed(1, static_cast<char>(kind));
  seed.push_back(static_cast<char>(wanted >> 9));
  seed.push_back(static_cast<char>(wanted >> 1));
  return seed + record;
}

void PutLe(std::string* record, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*record)[at + i] = static_cast<char>(value >> (8 * i));
}

void WriteReplySeeds(const std::string& directory) {
  const uint64_t filetime = 133000000000000000ull;
  std::string information(kReplyHeaderSize, '\0');
  PutLe(&information, DriverReply::kId, 42, 8);
  for (int at : {DriverReply::kCreationTime, DriverReply::kLastAccessTime, DriverReply::kLastWriteTime,
                 DriverReply::kChangeTime})
    PutLe(&information, at, filetime, 8);
  PutLe(&information, DriverReply::kAttributes, FILE_ATTRIBUTE_DIRECTORY, 4);
  PutLe(&information, DriverReply::kEndOfFile, 1u << 20, 8);
  information[DriverReply::kDirectory] = 1;
  WriteSeed(directory, "information", ReplySeed(ReplyInformation, 0, information));

  std::string read = std::string(kReplyHeaderSize, '\0') + Repeated(4000);
  PutLe(&read, DriverReply::kByteCount, 4096, 4);
  WriteSeed(directory, "read-short", ReplySeed(ReplyRead, 8192, read));
  std::string written(kReplyHeaderSize, '\0');
  PutLe(&written, DriverReply::kByteCount, 8192, 4);
  WriteSeed(directory, "write", ReplySeed(ReplyWrite, 8192, written));

  const std::u16string names[] = {u"plain.txt", std::u16string(133, u'L'), u"a/b", u"", std::u16string(1, u'\0') + u"x",
                                  std::u16string(1, static_cast<char16_t>(0xDC00))};
  std::string listing(DriverReply::kEntries + kReplyEntrySize * (sizeof names / sizeof names[0]), '\0');
  PutLe(&listing, DriverReply::kEntryCount, sizeof names / sizeof names[0], 4);
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    size_t entry = DriverReply::kEntries + kReplyEntrySize * i;
    PutLe(&listing, entry + DriverReply::kEntryLastWriteTime, filetime, 8);
    PutLe(&listing, entry + DriverReply::kEntryEndOfFile, i * 1000, 8);
    PutLe(&listing, entry + DriverReply::kEntryNameBytes, names[i].size() * 2, 4);
    for (size_t k = 0; k < names[i].size(); ++k) PutLe(&listing, entry + DriverReply::kEntryName + 2 * k, names[i][k], 2);
  }
  WriteSeed(directory, "listing", ReplySeed(ReplyListing, 0, listing));
  listing[DriverReply::kEndOfListing] = 1;
  WriteSeed(directory, "listing-end", ReplySeed(ReplyListing, 0, listing));
}

// The manager's own templates, as they are.
void WriteTemplateSeeds(const std::string& directory, const std::string& resources) {
  for (const char* name : {"dialog-9.txt", "dialog-104.txt", "dialog-105.txt", "dialog-116.txt", "dialog-117.txt",
                           "dialog-118.txt"}) {
    FILE* file = fopen((resources + "/" + name).c_str(), "rb");
    if (!file) continue;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    WriteSeed(directory, name, text);
  }
  WriteSeed(directory, "escapes", "dialog 7 \"Say \\\"hi\\\" \\\\ bye\" size 400 200 visible\n"
                                  "edit 1 \"\" password readonly multiline vscroll\n"
                                  "# a comment\n\nprogress 2 \"\" hidden disabled center\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: quillmere_fuzz_seeds DIRECTORY\n");
    return 2;
  }
  PrepareProcess();
  std::string root = argv[1];
  MakeDirectory(root);
  MakeDirectory(root + "/packet");
  MakeDirectory(root + "/messages");
  MakeDirectory(root + "/sftp");
  MakeDirectory(root + "/templates");
  MakeDirectory(root + "/requests");
  MakeDirectory(root + "/replies");
  PublicKeyT* rsaKey = LoadHarnessKey(kHarnessRsaKeyPem);
  PublicKeyT* dsaKey = LoadHarnessKey(kHarnessDsaKeyPem);
  WritePacketSeeds(root + "/packet");
  WriteMessageSeeds(root + "/messages", rsaKey, dsaKey);
  WriteSftpSeeds(root + "/sftp");
  WriteTemplateSeeds(root + "/templates", QUILLMERE_RESOURCES);
  WriteRequestSeeds(root + "/requests");
  WriteReplySeeds(root + "/replies");
  delete rsaKey;
  delete dsaKey;
  return 0;
}
