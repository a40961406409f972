// libFuzzer target: the parsers of what the server sends, fed from the
// input. The first byte picks the parser (see MessageParser):
//  - the server's KEXINIT through NegotiateAlgorithms, twice, as a first
//    exchange and a re-key would;
//  - the connection protocol: framed messages read by PumpConnection, by
//    opening a channel, by sending into a window that has to be waited for
//    and by reading channel data; a KEXINIT in there starts a re-key whose
//    KEXDH_REPLY comes from the input too;
//  - user authentication: Login over a session whose server accepts the
//    service and then sends the input's framed replies;
//  - PublicKeyT's blob loader and signature check;
//  - the _Block readers, driven by a list of operations.
#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/Memory.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserAuth.h"
#include "connection/transport/Channel.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace fuzzsupport;

namespace {

// Every round takes at least one packet or one byte of data, so the input
// ends the loops long before these bounds.
constexpr int kMaxRounds = 8192;
constexpr int32_t kSendSize = 2048;
constexpr uint32_t kRemoteChannel = 7;

PublicKeyT* g_rsaKey = nullptr;
PublicKeyT* g_dsaKey = nullptr;

_Block* BlockFromBytes(const std::string& bytes) {
  _Block* block = BlockNew(static_cast<int32_t>(bytes.size()));
  BlockPutBytes(block, bytes.data(), static_cast<int32_t>(bytes.size()));
  return block;
}

// ---- KEXINIT ----

void ParseKexInit(_FuzzInput* input) {
  _SshSession* session = SessionNew(nullptr);
  _Block* kexInit = BlockFromBytes(TakeRest(input));
  if (NegotiateAlgorithms(session->keyExchange, kexInit)) {
    // What a finished exchange does with the choices; the next negotiation
    // then finds them current, as a re-key does.
    HostKeySetCommit(session->hostKeys);
    CipherSetCommit(session->ciphers);
    MacSetCommit(session->macs);
    CompressionSetCommit(session->compression);
  }
  kexInit->readPosition = 0;
  NegotiateAlgorithms(session->keyExchange, kexInit);
  BlockFree(kexInit);
  SessionFree(session);
}

// ---- connection protocol ----

// A channel as ChannelOpen leaves it after the server's confirmation.
void PlaceOpenChannel(_ConnectionLayer* connection, _Channel* channel, int64_t remoteWindow) {
  connection->slot = channel;
  channel->localNumber = 0;
  channel->remoteNumber = kRemoteChannel;
  channel->remoteWindow = remoteWindow;
  channel->remoteMaximumPacket = kChannelMaximumPacket;
  channel->state = ChannelIsOpen;
}

void PumpUntilFailure(_ConnectionLayer* connection) {
  for (int i = 0; i < kMaxRounds && PumpConnection(connection); ++i) {
  }
}

void ReadUntilFailure(_Channel* channel, int32_t readSize) {
  _Block* out = BlockNew(64);
  for (int i = 0; i < kMaxRounds; ++i) {
    BlockClear(out);
    if (!ChannelRecv(channel, out, readSize, nullptr)) break;
  }
  BlockFree(out);
}

void ParseConnection(_FuzzInput* input) {
  uint8_t flags = TakeByte(input);
  int32_t readSize = 1 + (flags >> ConnectionReadSizeShift) * 1021;
  UserInterfaceDelegateT delegate = MakeAnsweringDelegate(false);
  _PeerLink link = OpenPeerLink(&delegate, FramePayloads(input), true);
  _ConnectionLayer* connection = ConnectionNew(link.session);
  _Channel* channel = ChannelNew(connection);

  switch (flags & ConnectionActionMask) {
    case ConnectionPumpOpen:
      PlaceOpenChannel(connection, channel, kChannelInitialWindow);
      PumpUntilFailure(connection);
      break;
    case ConnectionPumpEmpty:
      PumpUntilFailure(connection);
      break;
    case ConnectionOpenAndRead:
      if (ChannelOpen(channel, "session", nullptr) && ChannelRequestSubsystem(channel, "sftp"))
        ReadUntilFailure(channel, readSize);
      break;
    case ConnectionSendAndRead: {
      PlaceOpenChannel(connection, channel, 0);
      _Block* data = ConnectionTakeBlock(channel, kSendSize);
      BlockExtend(data, kSendSize);
      memset(data->data, 'd', kSendSize);
      if (ChannelSend(channel, data)) ReadUntilFailure(channel, readSize);
      break;
    }
  }
  if (flags & ConnectionCloseAtEnd) ChannelClose(channel, false);
  ChannelFree(channel);
  ConnectionFree(connection);
  ClosePeerLink(&link);
}

// ---- user authentication ----

void ParseLogin(_FuzzInput* input) {
  uint8_t flags = TakeByte(input);
  SessionT settings;
  settings.SetServer("fuzz.invalid");
  settings.SetUsername("fuzz");
  settings.SetPassword(flags & LoginNoStoredPassword ? "" : "stored");
  int option = flags & LoginAuthMask;
  settings.SetAuthOption(static_cast<SessionAuthOption>(option == 3 ? AuthPublicKey : option));
  settings.SetShowBanner((flags & LoginShowBanner) != 0);
  // The settings own their key and delete it.
  if (flags & LoginWithKey) settings.SetPublicKey(new PublicKeyT(flags & LoginDsaKey ? *g_dsaKey : *g_rsaKey));

  std::string stream;
  AppendPacket(&stream, ServiceAccept("ssh-userauth"));
  stream += FramePayloads(input);
  UserInterfaceDelegateT delegate = MakeAnsweringDelegate((flags & LoginCancelPrompts) != 0);
  _PeerLink link = OpenPeerLink(&delegate, stream, true);
  int error = 0;
  Login(link.session, &delegate, &settings, "ssh-connection", &error);
  ClosePeerLink(&link);
}

// ---- public keys ----

void ParsePublicKey(_FuzzInput* input) {
  _Block* blob = BlockFromBytes(TakeChunk(input));
  _Block* data = BlockFromBytes(TakeChunk(input));
  _Block* signature = BlockFromBytes(TakeChunk(input));
  _Block* secondBlob = BlockFromBytes(TakeRest(input));

  PublicKeyT key;
  for (_Block* loading : {blob, secondBlob}) {
    // A second blob lands on a key that holds one already.
    if (key.LoadPublicKeyFromBlob(loading)) {
      _Block* saved = BlockNew();
      key.SavePublicKeyToBlob(saved);
      BlockFree(saved);
      char fingerprint[kFingerprintSize];
      key.GeneratePublicKeyFingerprint(fingerprint, sizeof fingerprint);
      key.GetPublicKeySignatureSize();
    }
    data->readPosition = 0;
    signature->readPosition = 0;
    key.VerifyPublicKeySignature(data, signature);
  }
  BlockFree(blob);
  BlockFree(data);
  BlockFree(signature);
  BlockFree(secondBlob);
}

// ---- _Block readers ----

enum BlockOperation : uint8_t {
  OpGetByte,
  OpGetBool,
  OpGetUint32,
  OpGetUint64,
  OpGetBytes,
  OpGetStringInto,
  OpGetText,
  OpGetTextCopy,
  OpGetStringBlock,
  OpGetNameList,
  OpGetMpint,
  OpSkip,
  OpRewind,
  OpSetMark,
  OpToMark,
  OpTruncate,
  OpPutOwnRemainder,
  OpPutOwnString,
  kOperationCount,
};

// Self-copies double the block at most: they stop at this length.
constexpr int32_t kMaxGrownLength = 1 << 16;

void RunBlockOperation(_Block* block, uint8_t operation, uint8_t argument) {
  uint8_t buffer[256];
  switch (operation % kOperationCount) {
    case OpGetByte: {
      uint8_t value;
      BlockGetByte(block, &value);
      break;
    }
    case OpGetBool: {
      bool value;
      BlockGetBool(block, &value);
      break;
    }
    case OpGetUint32: {
      uint32_t value;
      BlockGetUint32(block, &value);
      break;
    }
    case OpGetUint64: {
      uint64_t value;
      BlockGetUint64(block, &value);
      break;
    }
    case OpGetBytes:
      BlockGetBytes(block, buffer, argument);
      break;
    case OpGetStringInto: {
      int32_t size = argument;
      BlockGetStringInto(block, buffer, &size);
      break;
    }
    case OpGetText:
      BlockGetText(block, reinterpret_cast<char*>(buffer), 1 + argument % 255);
      break;
    case OpGetTextCopy: {
      char* text = nullptr;
      if (BlockGetTextCopy(block, &text)) MemFree(text);
      break;
    }
    case OpGetStringBlock: {
      _Block* copy = nullptr;
      if (BlockGetStringBlock(block, &copy)) BlockFree(copy);
      break;
    }
    case OpGetNameList: {
      char** names = nullptr;
      int count = 0;
      if (BlockGetNameList(block, &names, &count)) {
        NameListContains("zlib", names, count);
        NameListFree(names, count);
      }
      break;
    }
    case OpGetMpint: {
      BIGNUM* number = nullptr;
      if (BlockGetMpint(block, &number)) {
        _Block* written = BlockNew();
        BlockPutMpint(written, number);
        BlockFree(written);
        BN_free(number);
      }
      break;
    }
    case OpSkip:
      BlockSkip(block, argument);
      break;
    case OpRewind:
      BlockRewind(block, argument);
      break;
    case OpSetMark:
      BlockSetMark(block);
      break;
    case OpToMark:
      BlockToMark(block);
      break;
    case OpTruncate:
      BlockTruncate(block, argument % (block->length + 1));
      break;
    case OpPutOwnRemainder:
      if (block->length < kMaxGrownLength) BlockPutRemainder(block, block);
      break;
    case OpPutOwnString: {
      int32_t n = BlockRemaining(block) < argument ? BlockRemaining(block) : argument;
      if (block->length < kMaxGrownLength) BlockPutString(block, BlockReadPointer(block), n);
      break;
    }
  }
}

void ParseBlockReaders(_FuzzInput* input) {
  std::string operations = TakeChunk(input);
  _Block* block = BlockFromBytes(TakeRest(input));
  for (size_t i = 0; i < operations.size(); i += 2) {
    uint8_t argument = i + 1 < operations.size() ? static_cast<uint8_t>(operations[i + 1]) : 0;
    RunBlockOperation(block, static_cast<uint8_t>(operations[i]), argument);
  }
  BlockFree(block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareProcess();
  g_rsaKey = LoadHarnessKey(kHarnessRsaKeyPem);
  g_dsaKey = LoadHarnessKey(kHarnessDsaKeyPem);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _FuzzInput input = MakeFuzzInput(data, size);
  switch (TakeByte(&input) % kMessageParserCount) {
    case ParserNegotiation: ParseKexInit(&input); break;
    case ParserConnection: ParseConnection(&input); break;
    case ParserLogin: ParseLogin(&input); break;
    case ParserPublicKey: ParsePublicKey(&input); break;
    case ParserBlockReaders: ParseBlockReaders(&input); break;
  }
  return 0;
}
