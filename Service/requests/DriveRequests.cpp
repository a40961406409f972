// The handlers of the ten opcodes, run by request workers against the drive
// a request is for, with the name conversions they share.
#include <cstring>

#include "Service/requests/DriveRequests.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "connection/Session.h"
#include "platform/codepage.h"
#include "platform/errortext.h"
#include "platform/ui/ui.h"

namespace {

bool UsesAnsiCodePage(const Drive* drive) {
  SessionT* session = DriveSession(drive);
  return session && session->GetNoUTF8();
}

void ShowConversionError() {
  DebugLog(1, "Some error");
  char text[512];
  // No arguments are passed for inserts, hence the ignore flag. When no text can be had, an empty
  // one is shown.
  if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(),
                      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr))
    text[0] = 0;
  CenteredMessageBox(nullptr, text, "Some Error", MB_ICONINFORMATION);
}

// Writes the file fields at fixed offsets in little-endian order. The modification time also
// serves as creation and change time, and the size as allocation size.
void FillFileInformation(uint8_t* reply, const FileInfo& info) {
  uint64_t modified = UnixTimeToFileTime(info.modificationTime);
  StoreLe64(reply + DriverReply::kCreationTime, modified);
  StoreLe64(reply + DriverReply::kLastAccessTime, UnixTimeToFileTime(info.accessTime));
  StoreLe64(reply + DriverReply::kLastWriteTime, modified);
  StoreLe64(reply + DriverReply::kChangeTime, modified);
  StoreLe32(reply + DriverReply::kAttributes, info.isDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
  StoreLe64(reply + DriverReply::kAllocationSize, info.size);
  StoreLe64(reply + DriverReply::kEndOfFile, info.size);
  StoreLe32(reply + DriverReply::kNumberOfLinks, 1);
  reply[DriverReply::kDeletePending] = 0;
  reply[DriverReply::kDirectory] = info.isDirectory ? 1 : 0;
}

// Fills one reply entry; false when the name cannot be carried whole, and
// the entry is left out: cutting it would name another file.
bool FillDirectoryEntry(Drive* drive, uint8_t* entry, const DirectoryEntry& source) {
  size_t bytes = strlen(source.name);
  char16_t name[kMaxRequestNameLength];
  int units = 0;
  const char* reason = nullptr;
  // The first test that fails gives the reason and the later ones do not run. The fourth also sets
  // units, which the last compares with the room in the reply's name field.
  if (bytes == 0) reason = "empty";
  else if (bytes > kMaxEntryNameBytes) reason = "too long";
  else if (strchr(source.name, '\\') || strchr(source.name, '/')) reason = "a separator in it";
  else if ((units = ConvertEntryName(drive, source.name, name)) <= 0) reason = "not convertible";
  else if (units > static_cast<int>(kReplyEntryNameBytes / 2)) reason = "too long";
  if (reason) {
    DebugLog(1, "listing entry of %zu bytes left out: %s\n", bytes, reason);
    return false;
  }
  uint64_t modified = UnixTimeToFileTime(source.info.modificationTime);
  StoreLe64(entry + DriverReply::kEntryCreationTime, modified);
  StoreLe64(entry + DriverReply::kEntryLastAccessTime, UnixTimeToFileTime(source.info.accessTime));
  StoreLe64(entry + DriverReply::kEntryLastWriteTime, modified);
  StoreLe64(entry + DriverReply::kEntryChangeTime, modified);
  StoreLe64(entry + DriverReply::kEntryEndOfFile, source.info.size);
  StoreLe64(entry + DriverReply::kEntryAllocationSize, source.info.size);
  StoreLe32(entry + DriverReply::kEntryAttributes,
            source.info.isDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
  // Names go out as UTF-16 with no terminator written, and the length is in bytes: "a.txt" is 5
  // units, stored at offsets 0, 2, 4, 6 and 8 of the name field, with a length of 10.
  for (int i = 0; i < units; ++i) StoreLe16(entry + DriverReply::kEntryName + 2 * i, name[i]);
  StoreLe32(entry + DriverReply::kEntryNameBytes, static_cast<uint32_t>(units * 2));
  return true;
}

// The length field counts UTF-16 units, not bytes.
bool ConvertName(Drive* drive, const uint8_t* request, int lengthOffset, int nameOffset, char path[kDrivePathSize]) {
  return ConvertRequestName(drive, request + nameOffset, LoadLe32(request + lengthOffset), path);
}

// Turns three request fields into one mode: a disposition, plus flags for the access and options
// asked for. Access 0x83 sets read and write, options 0x42 set non-directory and write-through;
// bits not tested here are dropped.
uint32_t BuildOpenMode(const uint8_t* request) {
  static const uint32_t kDispositions[] = {OpenSupersede, OpenExisting, OpenCreate,
                                           OpenIf,        OpenOverwrite, OpenOverwriteIf};
  uint32_t disposition = LoadLe32(request + DriverRequest::kCreateDisposition);
  // The disposition is an index into the table, so the order of the table matters: 1 is
  // OpenExisting, 3 is OpenIf. A value above 5 is fatal.
  FATAL_UNLESS(disposition < sizeof kDispositions / sizeof kDispositions[0]);
  uint32_t mode = kDispositions[disposition];
  uint32_t access = LoadLe32(request + DriverRequest::kCreateAccess);
  if (access & (0x01 | 0x80)) mode |= OpenReadAccess;
  if (access & (0x02 | 0x100)) mode |= OpenWriteAccess;
  if (access & 0x04) mode |= OpenAppendAccess;
  uint32_t options = LoadLe32(request + DriverRequest::kCreateOptions);
  if (options & 0x01) mode |= OpenDirectory;
  if (options & 0x40) mode |= OpenNonDirectory;
  if (options & 0x02) mode |= OpenWriteThrough;
  if (options & 0x08) mode |= OpenNoBuffering;
  return mode;
}

// Opens or creates the file and enters its handle under the request's own id, the key by which
// later requests find it. The reply carries the attributes the open returned.
DriveStatus HandleCreate(Drive* drive, const uint8_t* request, uint8_t* reply) {
  char path[kDrivePathSize];
  if (!ConvertName(drive, request, DriverRequest::kNameLength, DriverRequest::kName, path)) return InvalidPath;
  uint32_t mode = BuildOpenMode(request);
  FileHandle* handle = nullptr;
  FileInfo info;
  _DriveConnection* connection = drive->connection;
  // An open of what is there changes nothing, and its answer is as good
  // as a query's.
  bool plainOpen = LoadLe32(request + DriverRequest::kCreateDisposition) == kDispositionOpen;
  // Taken before the open, so that a change made by another request meanwhile keeps the answer out
  // of the cache.
  uint64_t query = BeginAttributeQuery(drive->attributes);
  DriveStatus status = connection->Open(connection, path, mode, &handle, &info);
  if (status == Success) {
    AddOpenFile(drive->openFiles, LoadLe64(request + DriverRequest::kId), handle);
    FillFileInformation(reply, info);
    if (plainOpen) KeepAttributes(drive->attributes, query, path, info);
  } else if (status == NoSuchFile) {
    // Elsewhere NoSuchFile also answers an unknown file key; a name missing at open time gets a
    // status of its own.
    status = ObjectNameNotFound;
  }
  return status;
}

// With a file key the attributes of that open file, through its handle
// (its name may be gone); otherwise those of the path.
DriveStatus HandleQueryInformation(Drive* drive, const uint8_t* request, uint8_t* reply, DWORD* replyLength) {
  uint64_t key = LoadLe64(request + DriverRequest::kFileKey);
  if (key != 0) {
    FileHandle* handle = AcquireOpenFile(drive->openFiles, key);
    if (!handle) return NoSuchFile;
    FileInfo info;
    DriveStatus status = drive->connection->GetOpenAttributes(drive->connection, handle, &info);
    // Released before the status is looked at, so that a failure gives the use back too; a use
    // left behind would keep RemoveOpenFile waiting.
    ReleaseOpenFile(drive->openFiles, key);
    if (status == Success) {
      FillFileInformation(reply, info);
      *replyLength = kReplyHeaderSize;
    }
    return status;
  }
  char path[kDrivePathSize];
  if (!ConvertName(drive, request, DriverRequest::kNameLength, DriverRequest::kName, path)) return InvalidPath;
  FileInfo cached;
  // Only lookups by path go through the cache; an open file's attributes are asked for through its
  // handle each time.
  if (FindAttributes(drive->attributes, path, &cached)) {
    FillFileInformation(reply, cached);
    *replyLength = kReplyHeaderSize;
    return Success;
  }
  uint64_t query = BeginAttributeQuery(drive->attributes);
  DirectoryEntry entry;
  DriveStatus status = drive->connection->GetAttributes(drive->connection, path, &entry);
  if (status == Success) {
    KeepAttributes(drive->attributes, query, path, entry.info);
    FillFileInformation(reply, entry.info);
    *replyLength = kReplyHeaderSize;
  }
  return status;
}

DriveStatus HandleSetInformation(Drive* drive, const uint8_t* request) {
  uint64_t key = LoadLe64(request + DriverRequest::kFileKey);
  FileHandle* handle = AcquireOpenFile(drive->openFiles, key);
  if (!handle) return NoSuchFile;
  // Only the low three bits are passed on. They tell the connection which values count; a value
  // not selected is sent as 0.
  uint32_t which = LoadLe32(request + DriverRequest::kSelector) & 7;
  uint64_t size = (which & SetSize) ? LoadLe64(request + DriverRequest::kNewSize) : 0;
  uint32_t accessTime = (which & SetAccessTime) ? LoadLe32(request + DriverRequest::kNewAccessTime) : 0;
  uint32_t modified = (which & SetModificationTime) ? LoadLe32(request + DriverRequest::kNewModificationTime) : 0;
  // The size goes in two 32-bit halves: 0x100000005 becomes low 5 and high 1. The use held across
  // the call keeps a close from taking the handle away.
  DriveStatus status = drive->connection->SetAttributes(drive->connection, handle, static_cast<uint32_t>(size),
                                                        static_cast<uint32_t>(size >> 32), accessTime, modified, 0,
                                                        0, which);
  ReleaseOpenFile(drive->openFiles, key);
  return status;
}

// Reads the next batch of the listing into a pooled array, then copies the entries whose names can
// be carried into the reply. With 10 wanted and 3 of 10 left out, kept is 7 and the reply is the
// header plus 7 entries.
DriveStatus HandleQueryDirectory(Drive* drive, const uint8_t* request, uint8_t* reply, DWORD capacity,
                                 DWORD* replyLength) {
  uint64_t key = LoadLe64(request + DriverRequest::kFileKey);
  FileHandle* handle = AcquireOpenFile(drive->openFiles, key);
  if (!handle) {
    reply[DriverReply::kEndOfListing] = 1;
    StoreLe32(reply + DriverReply::kEntryCount, 0);
    return NoMoreFiles;
  }
  uint32_t wanted = LoadLe32(request + DriverRequest::kMaxEntries);
  FATAL_UNLESS(wanted <= kMaxReplyEntries);
  GrowableArray* listing = static_cast<GrowableArray*>(PoolTake(drive->listingPool));
  DriveStatus status;
  int kept = 0;
  // Entries whose names cannot be carried are left out; a batch of nothing
  // but those is followed by the next, so that only the listing's end ends it.
  for (;;) {
    // The array may still hold the entries of an earlier use or batch.
    ClearArray(listing);
    int count = static_cast<int>(wanted) - kept;
    status = drive->connection->ReadDirectory(drive->connection, handle, &count, listing);
    if (status != Success && status != NoMoreFiles) break;
    int entries = ArrayCount(listing);
    FATAL_UNLESS(kept + entries <= static_cast<int>(kMaxReplyEntries));
    DWORD length = kReplyHeaderSize + kReplyEntrySize * static_cast<DWORD>(kept + entries);
    FATAL_UNLESS(length <= capacity);
    for (int i = 0; i < entries; ++i) {
      // The place follows kept, not i, so the next entry takes the slot of one left out and the
      // reply has no gaps.
      uint8_t* entry = reply + DriverReply::kEntries + kReplyEntrySize * kept;
      memset(entry, 0, kReplyEntrySize);
      if (FillDirectoryEntry(drive, entry, *static_cast<const DirectoryEntry*>(ArrayAt(listing, i)))) ++kept;
    }
    // Only a batch that had entries but lost them all goes round again. An empty batch stops the
    // loop too, or it could spin without ever getting an entry.
    if (status == NoMoreFiles || kept > 0 || entries == 0) break;
  }
  // The loop is left by break alone, so the use and the pooled array are given back whatever the
  // status.
  ReleaseOpenFile(drive->openFiles, key);
  if (status == Success || status == NoMoreFiles) {
    StoreLe32(reply + DriverReply::kEntryCount, static_cast<uint32_t>(kept));
    reply[DriverReply::kEndOfListing] = status == NoMoreFiles ? 1 : 0;
    *replyLength = kReplyHeaderSize + kReplyEntrySize * static_cast<DWORD>(kept);
  }
  PoolGive(drive->listingPool, listing);
  return status;
}

// The data is read straight into the reply. length is the size wanted on the way in and the size
// read on the way out: 4096 asked with 1000 left in the file gives the header plus 1000 bytes.
DriveStatus HandleRead(Drive* drive, const uint8_t* request, uint8_t* reply, DWORD capacity, DWORD* replyLength) {
  uint32_t wanted = LoadLe32(request + DriverRequest::kByteCount);
  FATAL_UNLESS(wanted <= kMaxReadLength && wanted + kReplyHeaderSize <= capacity);
  uint64_t key = LoadLe64(request + DriverRequest::kFileKey);
  FileHandle* handle = AcquireOpenFile(drive->openFiles, key);
  if (!handle) return NoSuchFile;
  int length = static_cast<int>(wanted);
  DriveStatus status = drive->connection->Read(drive->connection, handle,
                                               LoadLe32(request + DriverRequest::kOffsetLow),
                                               LoadLe32(request + DriverRequest::kOffsetHigh), &length,
                                               reply + DriverReply::kReadData);
  ReleaseOpenFile(drive->openFiles, key);
  // The length decides how much of the buffer is reported as data, so more than was asked for is
  // fatal.
  FATAL_UNLESS(length >= 0 && static_cast<uint32_t>(length) <= wanted);
  StoreLe32(reply + DriverReply::kByteCount, static_cast<uint32_t>(length));
  *replyLength = kReplyHeaderSize + static_cast<DWORD>(length);
  return status;
}

DriveStatus HandleWrite(Drive* drive, const uint8_t* request, DWORD requestLength, uint8_t* reply) {
  // The first test below keeps the unsigned subtraction from wrapping: were kWriteData 64, a
  // record of 60 bytes would seem to have a huge remainder, while one of 100 bytes allows 36 bytes
  // of data.
  uint32_t count = LoadLe32(request + DriverRequest::kByteCount);
  // The data must lie inside the record the driver delivered.
  FATAL_UNLESS(requestLength >= static_cast<DWORD>(DriverRequest::kWriteData) &&
               count <= requestLength - DriverRequest::kWriteData);
  uint64_t key = LoadLe64(request + DriverRequest::kFileKey);
  FileHandle* handle = AcquireOpenFile(drive->openFiles, key);
  if (!handle) return NoSuchFile;
  int length = static_cast<int>(count);
  DriveStatus status = drive->connection->Write(drive->connection, handle,
                                                LoadLe32(request + DriverRequest::kOffsetLow),
                                                LoadLe32(request + DriverRequest::kOffsetHigh), &length,
                                                request + DriverRequest::kWriteData);
  ReleaseOpenFile(drive->openFiles, key);
  StoreLe32(reply + DriverReply::kByteCount, static_cast<uint32_t>(length));
  return status;
}

// RemoveOpenFile waits for the requests still using the handle, so Close runs with no other user.
// The key is gone from then on, even if Close fails.
DriveStatus HandleClose(Drive* drive, const uint8_t* request) {
  FileHandle* handle = RemoveOpenFile(drive->openFiles, LoadLe64(request + DriverRequest::kFileKey));
  if (!handle) return NoSuchFile;
  return drive->connection->Close(drive->connection, handle);
}

DriveStatus HandleDelete(Drive* drive, const uint8_t* request) {
  char path[kDrivePathSize];
  if (!ConvertName(drive, request, DriverRequest::kNameLength, DriverRequest::kName, path)) return InvalidPath;
  return drive->connection->Remove(drive->connection, path, request[DriverRequest::kDeleteDirectory] != 0);
}

// Tries a plain rename first and touches the target only when that reports AlreadyExists and the
// request allows replacing. The target is then removed and the rename repeated, and the status of
// that second rename is returned.
DriveStatus HandleRename(Drive* drive, const uint8_t* request) {
  char source[kDrivePathSize];
  char target[kDrivePathSize];
  if (!ConvertName(drive, request, DriverRequest::kSourceLength, DriverRequest::kSource, source)) return NoSuchFile;
  if (!ConvertName(drive, request, DriverRequest::kTargetLength, DriverRequest::kTarget, target)) return InvalidPath;
  _DriveConnection* connection = drive->connection;
  DriveStatus status = connection->Rename(connection, source, target);
  if (status != AlreadyExists || request[DriverRequest::kReplace] == 0) return status;
  DriveStatus removed = connection->Remove(connection, target, request[DriverRequest::kTargetDirectory] == 1);
  if (removed != Success) return removed;
  return connection->Rename(connection, source, target);
}

// Whether serving the request may have changed anything on the server
// (whatever its outcome: a failed request may have done part of its work).
bool MayChange(const uint8_t* request) {
  // A new opcode that changes the server belongs in this list: left out, it would let
  // FindAttributes give old attributes until they expire. A close counts as a change, a plain open
  // does not.
  switch (LoadLe32(request + DriverRequest::kOpcode)) {
    case OpCreate:
      return LoadLe32(request + DriverRequest::kCreateDisposition) != kDispositionOpen;
    case OpSetInformation:
    case OpWrite:
    case OpClose:
    case OpDelete:
    case OpRename:
      return true;
    default:
      return false;
  }
}

DriveStatus RunOpcode(Drive* drive, const uint8_t* request, DWORD requestLength, uint8_t* reply, DWORD capacity,
                      DWORD* replyLength) {
  switch (LoadLe32(request + DriverRequest::kOpcode)) {
    case OpCreate:
      return HandleCreate(drive, request, reply);
    case OpAcknowledge:
      return Success;
    case OpQueryInformation:
      return HandleQueryInformation(drive, request, reply, replyLength);
    case OpSetInformation:
      return HandleSetInformation(drive, request);
    case OpQueryDirectory:
      return HandleQueryDirectory(drive, request, reply, capacity, replyLength);
    case OpRead:
      return HandleRead(drive, request, reply, capacity, replyLength);
    case OpWrite:
      return HandleWrite(drive, request, requestLength, reply);
    case OpClose:
      return HandleClose(drive, request);
    case OpDelete:
      return HandleDelete(drive, request);
    case OpRename:
      return HandleRename(drive, request);
    default:
      // An unknown opcode succeeds without touching the drive, as an acknowledgement does.
      return Success;
  }
}

// Serves the request; what the drive kept of the server's attributes is
// forgotten once a change is made, after the change, so that no answer
// given before it is used again.
DriveStatus RunHandler(Drive* drive, const uint8_t* request, DWORD requestLength, uint8_t* reply, DWORD capacity,
                       DWORD* replyLength) {
  DriveStatus status = RunOpcode(drive, request, requestLength, reply, capacity, replyLength);
  if (MayChange(request)) ForgetAttributes(drive->attributes);
  return status;
}

}  // namespace

// Serves one request: reconnects if needed, runs the handler and puts the status in the reply. On
// entry *replyLength is the room in reply; some handlers replace it with the length they used.
DriveStatus DispatchDriveRequest(Drive* drive, const uint8_t* request, DWORD requestLength, uint8_t* reply,
                                 DWORD* replyLength) {
  DriveStatus status;
  if (!IsConnected(drive)) {
    RaiseDriveEvent(drive->table, drive, DriveEventReconnecting);
    int error = 0;
    ConnectDrive(drive, nullptr, &error);
  }
  // The state is read again instead of using the result of ConnectDrive, which is also false when
  // another request has connected the drive meanwhile.
  if (!IsConnected(drive)) {
    status = ConnectionLost;
  } else {
    RaiseDriveEvent(drive->table, drive, DriveEventActivity);
    status = RunHandler(drive, request, requestLength, reply, *replyLength, replyLength);
    // Checked at once, not at the next tick, so that the following request can already start a
    // reconnect.
    if (status == ConnectionLost) CheckDrive(drive);
  }
  // Written last and on both paths, so that the reply has a status even when no handler ran.
  StoreLe32(reply + DriverReply::kStatus, MapDriveStatus(status));
  return status;
}

// Makes the server's path from a request's name: little-endian UTF-16 becomes UTF-8 or the ANSI
// code page, with forward slashes and no slash at the end.
bool ConvertRequestName(Drive* drive, const uint8_t* name, uint32_t length, char output[kDrivePathSize]) {
  FATAL_UNLESS(length <= kMaxRequestNameLength);
  char16_t wide[kMaxRequestNameLength];
  for (uint32_t i = 0; i < length; ++i)
    wide[i] = static_cast<char16_t>(name[2 * i] | static_cast<uint16_t>(name[2 * i + 1]) << 8);
  bool ansi = UsesAnsiCodePage(drive);
  // Windows refuses WC_COMPOSITECHECK for UTF-8, hence the two sets of flags. A counted input gets
  // no terminator, so one byte is held back for it. An empty name, or one too long for the output,
  // gives 0 and fails.
  int bytes = WideCharToMultiByte(ansi ? CP_ACP : CP_UTF8, ansi ? DWORD{WC_COMPOSITECHECK} : DWORD{0}, wide,
                                  static_cast<int>(length), output, kDrivePathSize - 1);
  if (bytes <= 0) {
    ShowConversionError();
    return false;
  }
  output[bytes] = 0;
  for (int i = 0; i < bytes; ++i)
    if (output[i] == '\\') output[i] = '/';
  if (bytes > 1 && output[bytes - 1] == '/') output[bytes - 1] = 0;
  return true;
}

// Returns the number of UTF-16 units, or 0 when the name is empty or does not convert. output gets
// no terminator, so callers must go by the count.
int ConvertEntryName(Drive* drive, const char* name, char16_t output[kMaxRequestNameLength]) {
  bool ansi = UsesAnsiCodePage(drive);
  // A UTF-8 name that is not valid UTF-8 converts to nothing: with its bad
  // bytes replaced it would name a file the server does not have.
  int units = MultiByteToWideChar(ansi ? CP_ACP : CP_UTF8, ansi ? DWORD{MB_PRECOMPOSED} : DWORD{MB_ERR_INVALID_CHARS}, name,
                                  static_cast<int>(strlen(name)), output, kMaxRequestNameLength);
  return units > 0 ? units : 0;
}
