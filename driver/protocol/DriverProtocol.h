// The request protocol of the device "\\.\Quillmere", the one contract
// between the file-system driver (quillmere-fsd here) and its client (the
// manager's driver channel): control codes, opcodes, NTSTATUS values, the
// sizes of the records and the byte offsets of their fields. Both ends
// include this header and nothing else of each other. Records are
// little-endian and are read and written byte by byte at these offsets
// (platform/byteorder.h), never by copying structs.
#pragma once

#include <cstdint>

// Control codes of the device.
enum : uint32_t {
  IOCTL_GET_REQUEST = 0x222000,
  IOCTL_GET_WRITE_REQUEST = 0x222004,
  IOCTL_COMPLETE_CREATE = 0x222008,
  IOCTL_COMPLETE_ACKNOWLEDGE = 0x22200C,
  IOCTL_COMPLETE_QUERY_INFORMATION = 0x222010,
  IOCTL_COMPLETE_QUERY_DIRECTORY = 0x222014,
  IOCTL_COMPLETE_READ = 0x222018,
  IOCTL_COMPLETE_WRITE = 0x22201C,
  IOCTL_COMPLETE_CLOSE = 0x222020,
  IOCTL_MOUNT = 0x222024,
  IOCTL_COMPLETE_DELETE = 0x22202C,
  IOCTL_COMPLETE_RENAME = 0x222030,
  IOCTL_UNMOUNT = 0x222034,
  IOCTL_COMPLETE_SET_INFORMATION = 0x222038,
  IOCTL_REGISTER_CLIENT = 0x22203C,
  IOCTL_GET_VERSION = 0x222040,
  IOCTL_PROBE = 0x222400,
};

enum DriverOpcode : uint32_t {
  OpCreate = 1,
  OpAcknowledge = 2,
  OpQueryInformation = 3,
  OpSetInformation = 4,
  OpQueryDirectory = 5,
  OpRead = 6,
  OpWrite = 7,
  OpClose = 8,
  OpDelete = 9,
  OpRename = 10,
};

// The completion code that carries the reply to a request of an opcode; 0
// for an unknown opcode.
constexpr uint32_t CompletionCode(uint32_t opcode) {
  switch (opcode) {
    case OpCreate: return IOCTL_COMPLETE_CREATE;
    case OpAcknowledge: return IOCTL_COMPLETE_ACKNOWLEDGE;
    case OpQueryInformation: return IOCTL_COMPLETE_QUERY_INFORMATION;
    case OpSetInformation: return IOCTL_COMPLETE_SET_INFORMATION;
    case OpQueryDirectory: return IOCTL_COMPLETE_QUERY_DIRECTORY;
    case OpRead: return IOCTL_COMPLETE_READ;
    case OpWrite: return IOCTL_COMPLETE_WRITE;
    case OpClose: return IOCTL_COMPLETE_CLOSE;
    case OpDelete: return IOCTL_COMPLETE_DELETE;
    case OpRename: return IOCTL_COMPLETE_RENAME;
    default: return 0;
  }
}

typedef uint32_t NTSTATUS;

// The results a reply carries.
enum : NTSTATUS {
  STATUS_SUCCESS = 0x00000000,
  STATUS_NO_MORE_FILES = 0x80000006,
  STATUS_NO_SUCH_FILE = 0xC000000F,
  STATUS_END_OF_FILE = 0xC0000011,
  STATUS_ACCESS_DENIED = 0xC0000022,
  STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034,
  STATUS_OBJECT_NAME_COLLISION = 0xC0000035,
  STATUS_FILE_INVALID = 0xC0000098,
  STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA,
  STATUS_BAD_NETWORK_PATH = 0xC00000BE,
  STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101,
  STATUS_NOT_A_DIRECTORY = 0xC0000103,
  STATUS_NETWORK_UNREACHABLE = 0xC000023C,
};

enum : uint32_t {
  // The answer of IOCTL_GET_VERSION. 8: directory entries of 616 bytes
  // carry whole names (up to 255 units).
  kDriverProtocolVersion = 8,
  // Every request starts with the 32-byte header (id, letter, file key,
  // opcode).
  kRequestHeaderSize = 32,
  // The fetch buffers: a general fetch takes any request but a write, a
  // write fetch takes writes only.
  kGeneralRequestSize = 1088,
  // The most data one read or write record carries: a larger transfer goes
  // out as several records.
  kMaxReadLength = 131072,
  kMaxWriteLength = 131072,
  kWriteRequestSize = kGeneralRequestSize + kMaxWriteLength,
  // Replies: a 136-byte record, or a read reply of up to kMaxReadLength
  // data bytes after its count.
  kReplyHeaderSize = 136,
  kLargeReplySize = kReplyHeaderSize + kMaxReadLength,
  // A request's name: UTF-16LE units, '\' separated, not terminated.
  kMaxRequestNameLength = 260,
  // A listing reply: up to kMaxReplyEntries entries of kReplyEntrySize.
  kReplyEntrySize = 616,
  kMaxReplyEntries = 50,
  // The name field of an entry: 255 UTF-16 units, then 2 zero bytes that
  // keep entries 8-byte aligned.
  kReplyEntryNameBytes = 510,
  kMaxEntryNameUnits = kReplyEntryNameBytes / 2,
  // The longest name a listing carries, in the bytes the server sent: what
  // a local file system allows in one component.
  kMaxEntryNameBytes = 255,
};

// Field offsets of a request record.
struct DriverRequest {
  static constexpr int kId = 0;
  static constexpr int kLetter = 8;
  static constexpr int kFileKey = 16;
  static constexpr int kOpcode = 24;
  // Name-carrying requests (create, query information, delete). A query
  // information request with a file key and no name asks about that open
  // file.
  static constexpr int kNameLength = 32;
  static constexpr int kName = 36;
  static constexpr int kCreateDisposition = 556;
  static constexpr int kCreateAccess = 560;
  static constexpr int kCreateOptions = 564;
  static constexpr int kDeleteDirectory = 556;
  // Set information.
  static constexpr int kNewSize = 32;
  static constexpr int kNewAccessTime = 40;
  static constexpr int kNewModificationTime = 44;
  static constexpr int kSelector = 48;
  // Query directory.
  static constexpr int kMaxEntries = 32;
  // Read and write.
  static constexpr int kOffsetLow = 32;
  static constexpr int kOffsetHigh = 36;
  static constexpr int kByteCount = 40;
  static constexpr int kWriteData = 44;
  // Rename.
  static constexpr int kReplace = 32;
  static constexpr int kTargetDirectory = 33;
  static constexpr int kSourceLength = 36;
  static constexpr int kSource = 40;
  static constexpr int kTargetLength = 560;
  static constexpr int kTarget = 564;

  // The size of each kind of record: each ends just after its last field
  // (a write record after its data).
  static constexpr int kCreateSize = 568;
  static constexpr int kQueryInformationSize = 556;
  static constexpr int kSetInformationSize = 52;
  static constexpr int kQueryDirectorySize = 36;
  static constexpr int kReadSize = 44;
  static constexpr int kDeleteSize = 560;
  static constexpr int kRenameSize = 1084;
  static constexpr int kCloseSize = kRequestHeaderSize;
};

// Values of the create request's fields and of the set-information selector.
enum : uint32_t {
  // Access bits.
  kAccessReadData = 0x01,
  kAccessWriteData = 0x02,
  kAccessAppendData = 0x04,
  kAccessReadAttributes = 0x80,
  kAccessWriteAttributes = 0x100,
  // Dispositions.
  kDispositionOpen = 1,
  kDispositionCreate = 2,
  kDispositionOpenIf = 3,
  kDispositionOverwrite = 4,
  kDispositionOverwriteIf = 5,
  // Options: what the object must be (0: either).
  kOptionDirectory = 0x01,
  kOptionNonDirectory = 0x40,
  // Set-information selector bits.
  kSelectModificationTime = 1,
  kSelectAccessTime = 2,
  kSelectSize = 4,
};

// Field offsets of a reply record and of a directory entry inside it.
struct DriverReply {
  static constexpr int kId = 0;
  static constexpr int kStatus = 8;
  // Create and query information: FILETIMEs, sizes and kinds.
  static constexpr int kCreationTime = 16;
  static constexpr int kLastAccessTime = 24;
  static constexpr int kLastWriteTime = 32;
  static constexpr int kChangeTime = 40;
  static constexpr int kAttributes = 48;
  static constexpr int kAllocationSize = 56;
  static constexpr int kEndOfFile = 64;
  static constexpr int kNumberOfLinks = 72;
  static constexpr int kDeletePending = 76;
  static constexpr int kDirectory = 77;
  // Read and write: the bytes moved, then (a read) the data.
  static constexpr int kByteCount = 16;
  static constexpr int kReadData = 20;
  // Query directory.
  static constexpr int kEndOfListing = 16;
  static constexpr int kEntryCount = 20;
  static constexpr int kEntries = 24;

  // Offsets inside one entry.
  static constexpr int kEntryCreationTime = 8;
  static constexpr int kEntryLastAccessTime = 16;
  static constexpr int kEntryLastWriteTime = 24;
  static constexpr int kEntryChangeTime = 32;
  static constexpr int kEntryEndOfFile = 40;
  static constexpr int kEntryAllocationSize = 48;
  static constexpr int kEntryAttributes = 56;
  static constexpr int kEntryNameBytes = 60;
  static constexpr int kEntryName = 104;
};

enum : uint32_t { FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_NORMAL = 0x80 };

// The layouts fit together.
static_assert(DriverRequest::kName + 2 * kMaxRequestNameLength == DriverRequest::kCreateDisposition);
static_assert(DriverRequest::kCreateOptions + 4 == DriverRequest::kCreateSize);
static_assert(DriverRequest::kName + 2 * kMaxRequestNameLength == DriverRequest::kQueryInformationSize);
static_assert(DriverRequest::kDeleteDirectory + 4 == DriverRequest::kDeleteSize);
static_assert(DriverRequest::kSelector + 4 == DriverRequest::kSetInformationSize);
static_assert(DriverRequest::kMaxEntries + 4 == DriverRequest::kQueryDirectorySize);
static_assert(DriverRequest::kByteCount + 4 == DriverRequest::kReadSize);
static_assert(DriverRequest::kWriteData == DriverRequest::kReadSize);
static_assert(DriverRequest::kSource + 2 * kMaxRequestNameLength == DriverRequest::kTargetLength);
static_assert(DriverRequest::kTarget + 2 * kMaxRequestNameLength == DriverRequest::kRenameSize);
static_assert(DriverRequest::kRenameSize <= kGeneralRequestSize && DriverRequest::kCreateSize <= kGeneralRequestSize);
static_assert(DriverRequest::kWriteData + kMaxWriteLength <= kWriteRequestSize);
static_assert(DriverReply::kDirectory < kReplyHeaderSize);
static_assert(DriverReply::kReadData + kMaxReadLength <= kLargeReplySize);
static_assert(DriverReply::kEntryName + kReplyEntryNameBytes + 2 == kReplyEntrySize);
static_assert(kReplyEntrySize % 8 == 0);
