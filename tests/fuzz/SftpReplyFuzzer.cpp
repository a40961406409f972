// libFuzzer target: the readers of every SFTP reply the client parses. The
// first byte picks the reader (see SftpReplyReader), the second sizes the
// caller's room (data bytes, name entries); the rest is the reply packet
// from its type byte on, as the engine hands it over (the engine has
// already matched its identifier, so the harness passes the packet's own).
// VERSION is read the way the client starts SFTP: from channel data on an
// open "sftp" channel, after the client's INIT.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection/sftp/SftpProtocol.h"
#include "connection/transport/Channel.h"
#include "connection/transport/SshSession.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace fuzzsupport;

namespace {

constexpr int kMaxNames = 64;

_Block* BlockFromBytes(const std::string& bytes) {
  _Block* block = BlockNew(static_cast<int32_t>(bytes.size()));
  BlockPutBytes(block, bytes.data(), static_cast<int32_t>(bytes.size()));
  return block;
}

uint32_t PacketId(const std::string& packet) {
  if (packet.size() < 5) return 0;
  const auto* at = reinterpret_cast<const uint8_t*>(packet.data()) + 1;
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

[[noreturn]] void Broken(const char* what) {
  fprintf(stderr, "==fuzz== %s\n", what);
  abort();
}

// The readers' promise: true exactly when the status is 0.
void CheckResult(bool ok, uint32_t status) {
  if (ok != (status == SSH_FX_OK)) Broken("a reader's result disagrees with its status");
}

void ReadReply(uint8_t reader, uint8_t room, const std::string& bytes) {
  _Block* packet = BlockFromBytes(bytes);
  uint32_t id = PacketId(bytes);
  uint32_t status = 0xFFFFFFFF;
  switch (reader % kSftpReplyReaderCount) {
    case ReaderStatus:
      CheckResult(ReadSftpStatus(packet, id, &status), status);
      break;
    case ReaderHandle: {
      _Block* handle = BlockNew(16);
      CheckResult(ReadSftpHandle(packet, id, handle, &status), status);
      BlockFree(handle);
      break;
    }
    case ReaderData: {
      std::vector<uint8_t> buffer(static_cast<size_t>(room) * 64);
      int32_t length = static_cast<int32_t>(buffer.size());
      bool ok = ReadSftpData(packet, id, buffer.data(), &length, &status);
      CheckResult(ok, status);
      if (length < 0 || static_cast<size_t>(length) > buffer.size() || (!ok && length != 0))
        Broken("DATA reader gave a length outside the room");
      break;
    }
    case ReaderAttrs: {
      SftpAttributes attributes = {};
      bool ok = ReadSftpAttrs(packet, id, &attributes, &status);
      CheckResult(ok, status);
      if (ok) {
        SftpIsDirectory(&attributes);
        SftpIsLink(&attributes);
      }
      break;
    }
    case ReaderName: {
      std::vector<SftpNameEntry> names(kMaxNames);
      int count = room % (kMaxNames + 1);
      int roomNames = count;
      bool ok = ReadSftpName(packet, id, names.data(), &count, &status);
      CheckResult(ok, status);
      if (ok && (count < 0 || count > roomNames)) Broken("NAME reader gave more names than room");
      for (int i = 0; ok && i < count; ++i) {
        // Every name comes back terminated within its field.
        if (memchr(names[i].fileName, 0, sizeof names[i].fileName) == nullptr ||
            memchr(names[i].longName, 0, sizeof names[i].longName) == nullptr)
          Broken("NAME reader left a name unterminated");
        SftpIsDirectory(&names[i].attributes);
      }
      break;
    }
    default:
      break;
  }
  BlockFree(packet);
}

// A channel that the server confirms and whose "sftp" request it accepts,
// then the input as the channel's data.
void ReadVersion(const std::string& bytes) {
  std::string stream;
  _Block* payload = BlockNew(64);
  BlockPutByte(payload, SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
  BlockPutUint32(payload, 0);
  BlockPutUint32(payload, 3);
  BlockPutUint32(payload, 2097152);
  BlockPutUint32(payload, 32768);
  AppendPacket(&stream, std::string(reinterpret_cast<const char*>(payload->data), payload->length));
  BlockClear(payload);
  BlockPutByte(payload, SSH_MSG_CHANNEL_SUCCESS);
  BlockPutUint32(payload, 0);
  AppendPacket(&stream, std::string(reinterpret_cast<const char*>(payload->data), payload->length));
  // The data in pieces of at most one packet's worth.
  for (size_t at = 0; at < bytes.size(); at += 32768) {
    BlockClear(payload);
    BlockPutByte(payload, SSH_MSG_CHANNEL_DATA);
    BlockPutUint32(payload, 0);
    std::string piece = bytes.substr(at, 32768);
    BlockPutString(payload, piece.data(), static_cast<int32_t>(piece.size()));
    AppendPacket(&stream, std::string(reinterpret_cast<const char*>(payload->data), payload->length));
  }
  BlockFree(payload);

  UserInterfaceDelegateT delegate = MakeAnsweringDelegate(false);
  _PeerLink link = OpenPeerLink(&delegate, stream, true);
  _ConnectionLayer* connection = ConnectionNew(link.session);
  _Channel* channel = ChannelNew(connection);
  uint32_t version = 0;
  if (ChannelOpen(channel, "session", nullptr) && ChannelRequestSubsystem(channel, "sftp") && SendSftpInit(channel) &&
      ReadSftpVersion(channel, &version) && version != 2 && version != 3) {
    Broken("VERSION reader accepted a version other than 2 or 3");
  }
  ChannelFree(channel);
  ConnectionFree(connection);
  ClosePeerLink(&link);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _FuzzInput input = MakeFuzzInput(data, size);
  uint8_t reader = TakeByte(&input);
  uint8_t room = TakeByte(&input);
  std::string rest = TakeRest(&input);
  if (reader % kSftpReplyReaderCount == ReaderVersion) {
    ReadVersion(rest);
  } else {
    ReadReply(reader, room, rest);
  }
  return 0;
}
