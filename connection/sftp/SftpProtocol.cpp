/*
 * Turns SFTP requests into packets and replies back into values, keeping no state between calls. A
 * request builder first adds up the bytes of its fields, has Begin clear the block and write type
 * and identifier, then appends the fields in the order the protocol fixes. A reply reader lets
 * OpenReply take type and identifier off the packet, then decodes the body it expects. Malformed
 * input from the server ends in SSH_FX_BAD_MESSAGE and false, while a caller's broken precondition
 * stops at FATAL_UNLESS. The version exchange stands apart: it works on the channel itself, writes
 * or reads its own length field and carries no identifier.
 */
#include "connection/sftp/SftpProtocol.h"

#include <cstring>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "connection/transport/Channel.h"

namespace {

// Length of a path as a string on the wire.
int32_t PathLength(const char* path) {
  // An empty path passes and goes out as a string of length 0. The limit is checked on the size_t,
  // before the cast narrows it.
  FATAL_UNLESS(path != nullptr);
  size_t n = strlen(path);
  FATAL_UNLESS(n <= static_cast<size_t>(kSftpMaxMessageLength));
  return static_cast<int32_t>(n);
}

// Counts the unread bytes of the handle block, so a handle must be passed with its read position
// at its start.
int32_t HandleLength(const _Block* handle) {
  FATAL_UNLESS(handle != nullptr);
  return BlockRemaining(handle);
}

// Must stay in step with PutSftpAttributes: the sum here is what the builders reserve for the
// fields written there. Size and permissions together give 4 + 8 + 4 = 16; a null pointer gives 4,
// for the flags word alone. Extended pairs are not counted because they are never written.
int32_t AttributesLength(const SftpAttributes* attributes) {
  int32_t n = 4;
  if (!attributes) return n;
  if (attributes->flags & SSH_FILEXFER_ATTR_SIZE) n += 8;
  if (attributes->flags & SSH_FILEXFER_ATTR_UIDGID) n += 8;
  if (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) n += 4;
  if (attributes->flags & SSH_FILEXFER_ATTR_ACMODTIME) n += 8;
  return n;
}

// Clears the block and makes its room exactly n bytes more than nothing.
void Begin(_Block* out, int32_t n, uint8_t type, uint32_t id) {
  FATAL_UNLESS(out != nullptr);
  BlockClear(out);
  // The 5 covers the type byte and the 4-byte identifier; n is what follows them. A STAT of "/a"
  // has n = 4 + 2 = 6 and reserves 11. The length field in front of the packet is not written here
  // and not counted.
  BlockReserve(out, n + 5);
  BlockPutByte(out, type);
  BlockPutUint32(out, id);
}

void PutPath(_Block* out, const char* path) { BlockPutString(out, path, PathLength(path)); }

// Copies from the read position without moving it, so one handle block can serve many requests, as
// the pipelined reads and writes of a transfer need.
void PutHandle(_Block* out, const _Block* handle) {
  BlockPutString(out, BlockReadPointer(handle), HandleLength(handle));
}

void BuildPathRequest(_Block* out, uint8_t type, uint32_t id, const char* path) {
  // The 4 is the length field that precedes a string on the wire.
  Begin(out, 4 + PathLength(path), type, id);
  PutPath(out, path);
}

void BuildHandleRequest(_Block* out, uint8_t type, uint32_t id, const _Block* handle) {
  Begin(out, 4 + HandleLength(handle), type, id);
  PutHandle(out, handle);
}

// Reads the type and identifier of a reply. False (status 5) when the packet
// is too short to be a reply at all.
bool OpenReply(_Block* packet, uint32_t id, uint8_t* type, uint32_t* status) {
  FATAL_UNLESS(packet != nullptr && status != nullptr);
  uint32_t replyId = 0;
  // 9 is the type byte, the identifier and at least 4 bytes of body: each reply kind read here
  // begins its body with a field of 4 bytes or more, such as a status code, a count or a string
  // length.
  if (BlockRemaining(packet) < 9 || !BlockGetByte(packet, type) || !BlockGetUint32(packet, &replyId)) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  // The engine hands over only the reply that carries the request's
  // identifier; anything else is an internal error.
  FATAL_UNLESS(replyId == id);
  return true;
}

// A STATUS reply's code; its message, when present, is read and dropped.
void ReadStatusCode(_Block* packet, uint32_t* status) {
  uint32_t code = 0;
  if (!BlockGetUint32(packet, &code)) {
    *status = SSH_FX_BAD_MESSAGE;
    return;
  }
  *status = code;
  // Protocol version 2, which ReadSftpVersion accepts, sends no message after the code. The code
  // is already stored by now, so a missing or unreadable message costs only the log line.
  if (BlockRemaining(packet) > 0) {
    char message[kSftpStatusMessageSize];
    if (BlockGetText(packet, message, sizeof message) && message[0])
      DebugLog(2, "SFTP status %s: %s\n", SftpStatusName(code), message);
  }
}

// Handles a reply of another kind than expected: a STATUS carries the
// server's code (never success for a reader that expects something else);
// any other type is a bad message.
bool Unexpected(_Block* packet, uint8_t type, uint32_t* status) {
  if (type != SSH_FXP_STATUS) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  ReadStatusCode(packet, status);
  // A success code where data was expected still delivers nothing.
  if (*status == SSH_FX_OK) *status = SSH_FX_BAD_MESSAGE;
  return false;
}

}  // namespace

const char* SftpStatusName(uint32_t code) {
  // Indexed by the status code, so the order of the names is fixed: code 1 is SSH_FX_EOF, and code
  // 10 is already past the end.
  static const char* const names[] = {
      "SSH_FX_OK",      "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",    "SSH_FX_PERMISSION_DENIED",
      "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE",   "SSH_FX_NO_CONNECTION",   "SSH_FX_CONNECTION_LOST",
      "SSH_FX_OP_UNSUPPORTED", "SSH_FX_TIMED_OUT",
  };
  if (code >= sizeof names / sizeof names[0]) return "default";
  return names[code];
}

// The file type is part of the permissions, so without that flag the type is unknown and the
// answer is false. The masked bits are compared as one value because POSIX file types are numbers
// in a field, not separate flags.
bool SftpIsDirectory(const SftpAttributes* attributes) {
  FATAL_UNLESS(attributes != nullptr);
  return (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) &&
         (attributes->permissions & kSftpFileTypeMask) == kSftpFileTypeDirectory;
}

bool SftpIsLink(const SftpAttributes* attributes) {
  FATAL_UNLESS(attributes != nullptr);
  return (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) &&
         (attributes->permissions & kSftpFileTypeMask) == kSftpFileTypeLink;
}

// Null writes an empty flags word, which tells the server that no attribute is given. Otherwise
// the flags announce which fields follow, and their order is fixed since nothing else on the wire
// marks them.
void PutSftpAttributes(_Block* out, const SftpAttributes* attributes) {
  if (!attributes) {
    BlockPutUint32(out, 0);
    return;
  }
  // No extended pairs are written, so the flag must go too, or the server would look for a pair
  // count that is not there. This lets attributes read by GetSftpAttributes be sent back even when
  // they had such pairs.
  uint32_t flags = attributes->flags & ~static_cast<uint32_t>(SSH_FILEXFER_ATTR_EXTENDED);
  BlockPutUint32(out, flags);
  if (flags & SSH_FILEXFER_ATTR_SIZE) BlockPutUint64(out, attributes->size);
  if (flags & SSH_FILEXFER_ATTR_UIDGID) {
    BlockPutUint32(out, attributes->uid);
    BlockPutUint32(out, attributes->gid);
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) BlockPutUint32(out, attributes->permissions);
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    BlockPutUint32(out, attributes->atime);
    BlockPutUint32(out, attributes->mtime);
  }
}

// Fields the server left out read as 0, so a caller must look at flags to tell an absent size from
// an empty file. On false the attributes may be partly filled.
bool GetSftpAttributes(_Block* in, SftpAttributes* attributes) {
  FATAL_UNLESS(in != nullptr && attributes != nullptr);
  memset(attributes, 0, sizeof *attributes);
  uint32_t flags = 0;
  if (!BlockGetUint32(in, &flags)) return false;
  attributes->flags = flags;
  if ((flags & SSH_FILEXFER_ATTR_SIZE) && !BlockGetUint64(in, &attributes->size)) return false;
  if ((flags & SSH_FILEXFER_ATTR_UIDGID) && (!BlockGetUint32(in, &attributes->uid) || !BlockGetUint32(in, &attributes->gid)))
    return false;
  if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) && !BlockGetUint32(in, &attributes->permissions)) return false;
  if ((flags & SSH_FILEXFER_ATTR_ACMODTIME) &&
      (!BlockGetUint32(in, &attributes->atime) || !BlockGetUint32(in, &attributes->mtime)))
    return false;
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
    // Pairs of name and data strings, skipped. Each pair takes at least 8
    // bytes, which bounds the count by what is present.
    uint32_t count = 0;
    if (!BlockGetUint32(in, &count)) return false;
    // With 20 bytes left at most 2 pairs can follow, so a count of 3 is refused before the loop
    // starts.
    if (count > static_cast<uint32_t>(BlockRemaining(in)) / 8) return false;
    for (uint32_t i = 0; i < count; ++i) {
      for (int part = 0; part < 2; ++part) {
        uint32_t length = 0;
        // Compared as unsigned before the cast below, so a huge length is refused instead of
        // turning negative.
        if (!BlockGetUint32(in, &length) || length > static_cast<uint32_t>(BlockRemaining(in))) return false;
        BlockSkip(in, static_cast<int32_t>(length));
      }
    }
  }
  return true;
}

void BuildSftpOpen(_Block* out, uint32_t id, const char* path, uint32_t pflags, const SftpAttributes* attributes) {
  // For path "/a" and no attributes this is 4 + 2 + 4 + 4 = 14: the path string, pflags and the
  // empty flags word.
  Begin(out, 4 + PathLength(path) + 4 + AttributesLength(attributes), SSH_FXP_OPEN, id);
  PutPath(out, path);
  BlockPutUint32(out, pflags);
  PutSftpAttributes(out, attributes);
}

void BuildSftpClose(_Block* out, uint32_t id, const _Block* handle) {
  BuildHandleRequest(out, SSH_FXP_CLOSE, id, handle);
}

void BuildSftpRead(_Block* out, uint32_t id, const _Block* handle, uint64_t offset, uint32_t length) {
  FATAL_UNLESS(length <= static_cast<uint32_t>(kSftpMaxDataLength));
  // Handle string, 8 bytes of offset and 4 bytes of length. The length is only a wish: the DATA
  // reply may carry less.
  Begin(out, 4 + HandleLength(handle) + 8 + 4, SSH_FXP_READ, id);
  PutHandle(out, handle);
  BlockPutUint64(out, offset);
  BlockPutUint32(out, length);
}

// For a server whose VERSION reply named this extension; the answer goes to ReadSftpLimits. The
// request is the name alone, 18 characters without the terminator, so n is 22.
void BuildSftpLimits(_Block* out, uint32_t id) {
  static const char kName[] = "limits@openssh.com";
  Begin(out, 4 + static_cast<int32_t>(sizeof kName - 1), SSH_FXP_EXTENDED, id);
  BlockPutCString(out, kName);
}

void BuildSftpWrite(_Block* out, uint32_t id, const _Block* handle, uint64_t offset, const uint8_t* data,
                    int32_t length) {
  FATAL_UNLESS(length >= 0 && length <= kSftpMaxDataLength && (data != nullptr || length == 0));
  // With a 4-byte handle and 100 bytes of data this is 4 + 4 + 8 + 4 + 100 = 120; the second 4
  // outside the handle is the data's own length field.
  Begin(out, 4 + HandleLength(handle) + 8 + 4 + length, SSH_FXP_WRITE, id);
  PutHandle(out, handle);
  BlockPutUint64(out, offset);
  BlockPutString(out, data, length);
}

void BuildSftpFstat(_Block* out, uint32_t id, const _Block* handle) {
  BuildHandleRequest(out, SSH_FXP_FSTAT, id, handle);
}

void BuildSftpSetstat(_Block* out, uint32_t id, const char* path, const SftpAttributes* attributes) {
  Begin(out, 4 + PathLength(path) + AttributesLength(attributes), SSH_FXP_SETSTAT, id);
  PutPath(out, path);
  PutSftpAttributes(out, attributes);
}

void BuildSftpFsetstat(_Block* out, uint32_t id, const _Block* handle, const SftpAttributes* attributes) {
  Begin(out, 4 + HandleLength(handle) + AttributesLength(attributes), SSH_FXP_FSETSTAT, id);
  PutHandle(out, handle);
  PutSftpAttributes(out, attributes);
}

void BuildSftpOpendir(_Block* out, uint32_t id, const char* path) {
  BuildPathRequest(out, SSH_FXP_OPENDIR, id, path);
}

void BuildSftpReaddir(_Block* out, uint32_t id, const _Block* handle) {
  BuildHandleRequest(out, SSH_FXP_READDIR, id, handle);
}

void BuildSftpRemove(_Block* out, uint32_t id, const char* path) { BuildPathRequest(out, SSH_FXP_REMOVE, id, path); }

void BuildSftpMkdir(_Block* out, uint32_t id, const char* path, const SftpAttributes* attributes) {
  Begin(out, 4 + PathLength(path) + AttributesLength(attributes), SSH_FXP_MKDIR, id);
  PutPath(out, path);
  PutSftpAttributes(out, attributes);
}

void BuildSftpRmdir(_Block* out, uint32_t id, const char* path) { BuildPathRequest(out, SSH_FXP_RMDIR, id, path); }

void BuildSftpRealpath(_Block* out, uint32_t id, const char* path) {
  BuildPathRequest(out, SSH_FXP_REALPATH, id, path);
}

void BuildSftpStat(_Block* out, uint32_t id, const char* path) { BuildPathRequest(out, SSH_FXP_STAT, id, path); }

void BuildSftpRename(_Block* out, uint32_t id, const char* oldPath, const char* newPath) {
  Begin(out, 4 + PathLength(oldPath) + 4 + PathLength(newPath), SSH_FXP_RENAME, id);
  PutPath(out, oldPath);
  PutPath(out, newPath);
}

void BuildSftpReadlink(_Block* out, uint32_t id, const char* path) {
  BuildPathRequest(out, SSH_FXP_READLINK, id, path);
}

void BuildSftpSymlink(_Block* out, uint32_t id, const char* linkPath, const char* targetPath) {
  Begin(out, 4 + PathLength(targetPath) + 4 + PathLength(linkPath), SSH_FXP_SYMLINK, id);
  // The target goes first, as OpenSSH's server expects, although the protocol draft names the link
  // path first. Swapping the two would make such a server create the link at the target's path.
  PutPath(out, targetPath);
  PutPath(out, linkPath);
}

// For requests answered by a bare STATUS. False covers both a refusal by the server and a reply of
// the wrong type; *status tells which code to report.
bool ReadSftpStatus(_Block* packet, uint32_t id, uint32_t* status) {
  uint8_t type = 0;
  if (!OpenReply(packet, id, &type, status)) return false;
  if (type != SSH_FXP_STATUS) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  ReadStatusCode(packet, status);
  return *status == SSH_FX_OK;
}

bool ReadSftpHandle(_Block* packet, uint32_t id, _Block* handle, uint32_t* status) {
  FATAL_UNLESS(handle != nullptr);
  uint8_t type = 0;
  if (!OpenReply(packet, id, &type, status)) return false;
  if (type != SSH_FXP_HANDLE) return Unexpected(packet, type, status);
  uint32_t length = 0;
  // The length is checked before handle is cleared, so a failed reply leaves the caller's block as
  // it was.
  if (!BlockGetUint32(packet, &length) || length > static_cast<uint32_t>(BlockRemaining(packet))) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  BlockClear(handle);
  BlockPutBytes(handle, BlockReadPointer(packet), static_cast<int32_t>(length));
  BlockSkip(packet, static_cast<int32_t>(length));
  *status = SSH_FX_OK;
  return true;
}

// *length is the room on entry and the bytes copied on return; it is set to 0 first, so every
// failure reports no bytes. A DATA reply with no bytes succeeds here with length 0, and judging it
// is left to the caller.
bool ReadSftpData(_Block* packet, uint32_t id, uint8_t* buffer, int32_t* length, uint32_t* status) {
  FATAL_UNLESS(length != nullptr && *length >= 0 && (buffer != nullptr || *length == 0));
  int32_t room = *length;
  *length = 0;
  uint8_t type = 0;
  if (!OpenReply(packet, id, &type, status)) return false;
  if (type != SSH_FXP_DATA) return Unexpected(packet, type, status);
  uint32_t n = 0;
  // More data than the room is refused whole, not cut: for a room of 100, a reply of 101 bytes
  // copies nothing.
  if (!BlockGetUint32(packet, &n) || n > static_cast<uint32_t>(room) ||
      n > static_cast<uint32_t>(BlockRemaining(packet))) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  // The buffer may be null when the room is 0, and memcpy must not be given a null pointer even
  // for no bytes.
  if (n > 0) memcpy(buffer, BlockReadPointer(packet), n);
  BlockSkip(packet, static_cast<int32_t>(n));
  *length = static_cast<int32_t>(n);
  *status = SSH_FX_OK;
  return true;
}

bool ReadSftpAttrs(_Block* packet, uint32_t id, SftpAttributes* attributes, uint32_t* status) {
  FATAL_UNLESS(attributes != nullptr);
  uint8_t type = 0;
  if (!OpenReply(packet, id, &type, status)) return false;
  if (type != SSH_FXP_ATTRS) return Unexpected(packet, type, status);
  // On a reply cut short, attributes may already hold the fields read before the cut.
  if (!GetSftpAttributes(packet, attributes)) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  *status = SSH_FX_OK;
  return true;
}

// On success *count is the number of names stored. On false it still holds the room given, except
// at the end of the directory, so it must not be taken as a count of valid entries.
bool ReadSftpName(_Block* packet, uint32_t id, SftpNameEntry* names, int* count, uint32_t* status) {
  FATAL_UNLESS(count != nullptr && *count >= 0 && (names != nullptr || *count == 0));
  int room = *count;
  uint8_t type = 0;
  if (!OpenReply(packet, id, &type, status)) return false;
  if (type != SSH_FXP_NAME) {
    Unexpected(packet, type, status);
    // End of file is how a server says that a directory has no more names, so the caller gets an
    // empty list along with the status.
    if (*status == SSH_FX_EOF) *count = 0;
    return false;
  }
  uint32_t announced = 0;
  if (!BlockGetUint32(packet, &announced)) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  // Names beyond the caller's room are not read: the first that fit are kept.
  int wanted = announced < static_cast<uint32_t>(room) ? static_cast<int>(announced) : room;
  if (static_cast<uint32_t>(wanted) < announced)
    DebugLog(1, "NAME reply with %u names for room of %d: the rest is dropped\n", announced, room);
  for (int i = 0; i < wanted; ++i) {
    SftpNameEntry* entry = &names[i];
    // One byte is held back for the terminator. After the call length is the name's length as
    // sent, which may be more than was stored.
    int32_t length = static_cast<int32_t>(sizeof entry->fileName) - 1;
    if (!BlockGetStringInto(packet, entry->fileName, &length) ||
        !BlockGetText(packet, entry->longName, sizeof entry->longName) ||
        !GetSftpAttributes(packet, &entry->attributes)) {
      *status = SSH_FX_BAD_MESSAGE;
      return false;
    }
    // If the array had 256 bytes, a name of 300 would keep 255 bytes while nameLength says 300.
    int32_t kept = length < static_cast<int32_t>(sizeof entry->fileName) ? length
                                                                          : static_cast<int32_t>(sizeof entry->fileName) - 1;
    entry->fileName[kept] = '\0';
    entry->nameLength = static_cast<uint32_t>(length);
    // A name that was cut, or that has a zero byte inside, would as a C string denote another
    // file. Such an entry stays in the list but is marked.
    entry->nameUnusable = kept != length || memchr(entry->fileName, 0, static_cast<size_t>(kept)) != nullptr;
  }
  *count = wanted;
  *status = SSH_FX_OK;
  return true;
}

bool SendSftpInit(_Channel* channel) {
  FATAL_UNLESS(channel != nullptr);
  _Block* init = ConnectionTakeBlock(channel, 9);
  // The length field does not count itself: 5 is the type byte plus the 4-byte version, which with
  // the field makes the 9 bytes taken above.
  BlockPutUint32(init, 5);
  BlockPutByte(init, SSH_FXP_INIT);
  BlockPutUint32(init, kSftpVersion);
  return ChannelSend(channel, init);
}

// Reads straight from the channel, so it has to be done before the receive thread starts reading
// there. offersLimits may be null, and then the extensions are not looked at.
bool ReadSftpVersion(_Channel* channel, uint32_t* version, bool* offersLimits) {
  FATAL_UNLESS(channel != nullptr && version != nullptr);
  if (offersLimits) *offersLimits = false;
  _Block* reply = ConnectionTakeBlock(channel, 4);
  uint32_t length = 0;
  uint8_t type = 0;
  // The order of the tests matters: the length is checked to hold at least type and version, and
  // to stay within the maximum, before that many bytes are awaited. *version may be set even when
  // false is returned, for example to 4.
  bool ok = ChannelRecv(channel, reply, 4, nullptr) && BlockGetUint32(reply, &length) && length >= 5 &&
            length <= static_cast<uint32_t>(kSftpMaxMessageLength) &&
            ChannelRecv(channel, reply, static_cast<int32_t>(length), nullptr) && BlockGetByte(reply, &type) &&
            type == SSH_FXP_VERSION && BlockGetUint32(reply, version) && (*version == 2 || *version == 3);
  // Extension pairs follow: a name and its data each. A pair cut short
  // ends the list; the version stands.
  while (ok && offersLimits && BlockRemaining(reply) > 0) {
    char name[65];
    char data[65];
    // The data must be read even though it is not used, because the next name starts behind it.
    if (!BlockGetText(reply, name, sizeof name) || !BlockGetText(reply, data, sizeof data)) break;
    if (strcmp(name, "limits@openssh.com") == 0) *offersLimits = true;
  }
  // Failures above fall through to here instead of returning early, so the block goes back to the
  // connection on each path.
  ConnectionGiveBlock(channel->connection, reply);
  return ok;
}

// The four numbers are passed on as the server sent them, without any range check; whoever uses
// them has to bound them. After a false return limits may be partly filled.
bool ReadSftpLimits(_Block* packet, uint32_t id, SftpLimits* limits, uint32_t* status) {
  FATAL_UNLESS(limits != nullptr);
  uint8_t type = 0;
  if (!OpenReply(packet, id, &type, status)) return false;
  if (type != SSH_FXP_EXTENDED_REPLY) return Unexpected(packet, type, status);
  if (!BlockGetUint64(packet, &limits->maxPacketLength) || !BlockGetUint64(packet, &limits->maxReadLength) ||
      !BlockGetUint64(packet, &limits->maxWriteLength) || !BlockGetUint64(packet, &limits->maxOpenHandles)) {
    *status = SSH_FX_BAD_MESSAGE;
    return false;
  }
  *status = SSH_FX_OK;
  return true;
}
