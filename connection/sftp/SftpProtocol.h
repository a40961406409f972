// SFTP version 3 as the drive speaks it: message types, open flags, status
// codes, the attribute record, the request builders and one reader per kind
// of reply, and the INIT/VERSION exchange that starts a session.
//
// Requests are built without their length field (type byte first); the
// request engine adds the length when it sends them. Reply packets hold the
// length field followed by the message, read position on the type byte.
#pragma once

#include <cstdint>

#include "connection/transport/Block.h"

struct _Channel;

enum SftpMessageType : uint8_t {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_WRITE = 6,
  SSH_FXP_LSTAT = 7,
  SSH_FXP_FSTAT = 8,
  SSH_FXP_SETSTAT = 9,
  SSH_FXP_FSETSTAT = 10,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REMOVE = 13,
  SSH_FXP_MKDIR = 14,
  SSH_FXP_RMDIR = 15,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_RENAME = 18,
  SSH_FXP_READLINK = 19,
  SSH_FXP_SYMLINK = 20,
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
  SSH_FXP_EXTENDED = 200,
  SSH_FXP_EXTENDED_REPLY = 201,
};

enum SftpOpenFlag : uint32_t {
  SSH_FXF_READ = 0x01,
  SSH_FXF_WRITE = 0x02,
  SSH_FXF_APPEND = 0x04,
  SSH_FXF_CREAT = 0x08,
  SSH_FXF_TRUNC = 0x10,
  SSH_FXF_EXCL = 0x20,
};

enum SftpStatusCode : uint32_t {
  SSH_FX_OK = 0,
  SSH_FX_EOF = 1,
  SSH_FX_NO_SUCH_FILE = 2,
  SSH_FX_PERMISSION_DENIED = 3,
  SSH_FX_FAILURE = 4,
  SSH_FX_BAD_MESSAGE = 5,
  SSH_FX_NO_CONNECTION = 6,
  SSH_FX_CONNECTION_LOST = 7,
  SSH_FX_OP_UNSUPPORTED = 8,
  SSH_FX_TIMED_OUT = 9,
};

enum SftpAttributeFlag : uint32_t {
  SSH_FILEXFER_ATTR_SIZE = 0x00000001,
  SSH_FILEXFER_ATTR_UIDGID = 0x00000002,
  SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004,
  SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008,
  SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

enum : uint32_t {
  kSftpVersion = 3,
  kSftpFileTypeMask = 0xF000,
  kSftpFileTypeDirectory = 0x4000,
  kSftpFileTypeLink = 0xA000,
};

enum {
  // The most data one READ asks for or one WRITE carries, whatever a
  // server offers: 255 KiB, what OpenSSH's server offers, leaves room for
  // the message's own fields within the longest message below.
  kSftpMaxDataLength = 261120,
  // What one READ asks for and one WRITE carries unless the server's
  // limits say less: every server must take messages of this much data, and
  // against OpenSSH's server (which offers 255 KiB) many requests of this
  // size in flight move a file faster than fewer larger ones, as its
  // sftp-server then reads the next request while sshd still sends the
  // last reply.
  kSftpDefaultDataLength = 32768,
  // Never less than this at a time, whatever a server tells: a shorter READ
  // reply is asked again for the rest, and this much has always worked.
  kSftpMinDataLength = 16384,
  // Room of a name in a NAME reply: 260 bytes and the terminator.
  kSftpNameSize = 261,
  // The longest SFTP message accepted from a server. Longer ones cannot be
  // from a sane server and are not buffered.
  kSftpMaxMessageLength = 262144,
  // A STATUS message text is read into this room and dropped.
  kSftpStatusMessageSize = 256,
};

struct SftpAttributes {
  uint32_t flags;
  uint64_t size;
  uint32_t uid;
  uint32_t gid;
  uint32_t permissions;
  uint32_t atime;
  uint32_t mtime;
};

// One name of a NAME reply.
struct SftpNameEntry {
  char fileName[kSftpNameSize];
  char longName[kSftpNameSize];
  SftpAttributes attributes;
  // The file name as sent: its length, and whether it was cut to fit the
  // room or holds a NUL, so that fileName is not the name the server means.
  uint32_t nameLength;
  bool nameUnusable;
};

// "SSH_FX_OK" ... "SSH_FX_TIMED_OUT"; "default" for any other code.
const char* SftpStatusName(uint32_t code);

// True when the attributes carry permissions whose file type is a directory
// (or a symbolic link).
bool SftpIsDirectory(const SftpAttributes* attributes);
bool SftpIsLink(const SftpAttributes* attributes);

// Request builders. Each makes the block's room exactly as large as the
// message and writes it: type, identifier, fields. Paths are zero-terminated
// and written without the terminator; handles are the server's bytes.
void BuildSftpOpen(_Block* out, uint32_t id, const char* path, uint32_t pflags, const SftpAttributes* attributes);
void BuildSftpClose(_Block* out, uint32_t id, const _Block* handle);
void BuildSftpRead(_Block* out, uint32_t id, const _Block* handle, uint64_t offset, uint32_t length);
void BuildSftpWrite(_Block* out, uint32_t id, const _Block* handle, uint64_t offset, const uint8_t* data,
                    int32_t length);
void BuildSftpFstat(_Block* out, uint32_t id, const _Block* handle);
void BuildSftpSetstat(_Block* out, uint32_t id, const char* path, const SftpAttributes* attributes);
void BuildSftpFsetstat(_Block* out, uint32_t id, const _Block* handle, const SftpAttributes* attributes);
void BuildSftpOpendir(_Block* out, uint32_t id, const char* path);
void BuildSftpReaddir(_Block* out, uint32_t id, const _Block* handle);
void BuildSftpRemove(_Block* out, uint32_t id, const char* path);
void BuildSftpMkdir(_Block* out, uint32_t id, const char* path, const SftpAttributes* attributes);
void BuildSftpRmdir(_Block* out, uint32_t id, const char* path);
void BuildSftpRealpath(_Block* out, uint32_t id, const char* path);
void BuildSftpStat(_Block* out, uint32_t id, const char* path);
void BuildSftpRename(_Block* out, uint32_t id, const char* oldPath, const char* newPath);
void BuildSftpReadlink(_Block* out, uint32_t id, const char* path);
// The link's target first on the wire, as servers derived from OpenSSH's
// expect: linkPath is the link to make, targetPath what it points to.
void BuildSftpSymlink(_Block* out, uint32_t id, const char* linkPath, const char* targetPath);

// Writes an attribute record (never extended attributes).
void PutSftpAttributes(_Block* out, const SftpAttributes* attributes);
// Reads an attribute record; extended pairs are read and skipped. False when
// the record is cut short.
bool GetSftpAttributes(_Block* in, SftpAttributes* attributes);

// Reply readers. Each takes a reply packet matched to request id and sets
// *status: 0 on success, the server's code for a STATUS reply, 5
// (SSH_FX_BAD_MESSAGE) for a reply that is too short, of the wrong kind or
// does not fit. The result is true exactly when *status is 0. The packet is
// not given back here.
bool ReadSftpStatus(_Block* packet, uint32_t id, uint32_t* status);
// The handle's bytes replace the contents of handle.
bool ReadSftpHandle(_Block* packet, uint32_t id, _Block* handle, uint32_t* status);
// *length is the room on entry and the bytes copied to buffer on return.
bool ReadSftpData(_Block* packet, uint32_t id, uint8_t* buffer, int32_t* length, uint32_t* status);
bool ReadSftpAttrs(_Block* packet, uint32_t id, SftpAttributes* attributes, uint32_t* status);
// *count is the room (entries of names) on entry and the names read on
// return. A reply with more names than room keeps the first that fit. A
// STATUS reply with SSH_FX_EOF sets *count to 0.
bool ReadSftpName(_Block* packet, uint32_t id, SftpNameEntry* names, int* count, uint32_t* status);

// The version exchange on a channel whose "sftp" subsystem has started:
// INIT with version 3, then VERSION, which must name version 2 or 3.
// *offersLimits (when not null) tells whether the server's extensions name
// "limits@openssh.com".
bool SendSftpInit(_Channel* channel);
bool ReadSftpVersion(_Channel* channel, uint32_t* version, bool* offersLimits = nullptr);

// The server's limits ("limits@openssh.com"): the longest message it takes,
// the most data one READ gets and one WRITE may carry, the most open
// handles. 0 means no limit told.
struct SftpLimits {
  uint64_t maxPacketLength;
  uint64_t maxReadLength;
  uint64_t maxWriteLength;
  uint64_t maxOpenHandles;
};
void BuildSftpLimits(_Block* out, uint32_t id);
bool ReadSftpLimits(_Block* packet, uint32_t id, SftpLimits* limits, uint32_t* status);
