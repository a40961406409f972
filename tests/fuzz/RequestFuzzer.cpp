// libFuzzer target: request records as the manager reads them from the
// driver (DispatchDriveRequest), against a drive whose connection answers
// from the input. The input:
//   byte     flags: RequestAnsiNames makes the drive's session use the ANSI
//            code page
//   chunk    the connection's script: statuses, sizes and names it answers
//            with, taken in order as the handlers call it
//   chunks   request records, served in order, each copied into a slot of
//            the size the driver fills (zeros after the record) as the
//            request pump does
// The harness plays a driver that keeps the protocol (driver/README.md):
// dispositions, name lengths, listing batches and transfer sizes within
// their bounds, which the manager treats as fatal otherwise. Keys of files
// the manager opened are closed at the end of each input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Service/requests/Drive.h"
#include "Service/requests/DriverChannel.h"
#include "Service/requests/DriveRequests.h"
#include "Service/requests/RequestPump.h"
#include "connection/Session.h"
#include "platform/environment.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace fuzzsupport;

namespace {

struct FakeFile {
  uint64_t size;
};

// The connection's answers, read from the script; past its end every
// answer is a success with zeros.
struct Script {
  _FuzzInput input;
  std::vector<FakeFile*> files;
};

Script g_script;
Drive* g_drive = nullptr;
_DriveConnection* g_libraryConnection = nullptr;
SessionT* g_ansiSession = nullptr;

[[noreturn]] void Broken(const char* what) {
  fprintf(stderr, "==fuzz== %s\n", what);
  abort();
}

DriveStatus TakeStatus() { return static_cast<DriveStatus>(TakeByte(&g_script.input) % MaxStatus); }

uint32_t TakeUint32() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | TakeByte(&g_script.input);
  return value;
}

void FillInfo(FileInfo* info) {
  uint8_t shape = TakeByte(&g_script.input);
  info->size = shape & 0x80 ? ~uint64_t{0} >> (shape & 0x3F) : TakeUint32();
  info->accessTime = TakeUint32();
  info->modificationTime = TakeUint32();
  info->isDirectory = shape & 0x40 ? 1 : 0;
}

DriveStatus FakeOpen(_DriveConnection*, const char*, uint32_t, FileHandle** handle, FileInfo* info) {
  DriveStatus status = TakeStatus();
  if (status != Success) return status;
  auto* file = new FakeFile{0};
  g_script.files.push_back(file);
  *handle = reinterpret_cast<FileHandle*>(file);
  FillInfo(info);
  return Success;
}

DriveStatus FakeClose(_DriveConnection*, FileHandle*) { return TakeStatus(); }

DriveStatus FakeRead(_DriveConnection*, FileHandle*, uint32_t, uint32_t, int* length, void* buffer) {
  DriveStatus status = TakeStatus();
  int got = static_cast<int>(TakeUint32() % (static_cast<uint32_t>(*length) + 1));
  memset(buffer, 'r', static_cast<size_t>(got));
  *length = status == Success ? got : 0;
  return status;
}

DriveStatus FakeWrite(_DriveConnection*, FileHandle*, uint32_t, uint32_t, int* length, const void* buffer) {
  // The record's data is read through, as a real write sends it.
  volatile uint8_t sum = 0;
  for (int i = 0; i < *length; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(buffer)[i]);
  DriveStatus status = TakeStatus();
  if (status != Success) *length = 0;
  return status;
}

DriveStatus FakeReadDirectory(_DriveConnection*, FileHandle*, int* count, GrowableArray* entries) {
  DriveStatus status = TakeStatus();
  if (status != Success && status != NoMoreFiles) return status;
  int n = TakeByte(&g_script.input) % (*count + 1);
  for (int i = 0; i < n; ++i) {
    DirectoryEntry entry = {};
    std::string name = TakeChunk(&g_script.input);
    if (name.size() >= sizeof entry.name) name.resize(sizeof entry.name - 1);
    memcpy(entry.name, name.data(), name.size());
    FillInfo(&entry.info);
    ArrayAppend(entries, &entry);
  }
  *count = n;
  return status;
}

DriveStatus FakeGetAttributes(_DriveConnection*, const char*, DirectoryEntry* entry) {
  DriveStatus status = TakeStatus();
  memset(entry, 0, sizeof *entry);
  FillInfo(&entry->info);
  return status;
}

DriveStatus FakeGetOpenAttributes(_DriveConnection*, FileHandle*, FileInfo* info) {
  DriveStatus status = TakeStatus();
  FillInfo(info);
  return status;
}

DriveStatus FakeSetAttributes(_DriveConnection*, FileHandle*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t) {
  return TakeStatus();
}

DriveStatus FakeRename(_DriveConnection*, const char*, const char*) { return TakeStatus(); }
DriveStatus FakeRemove(_DriveConnection*, const char*, uint8_t) { return TakeStatus(); }
DriveStatus FakeSuccess(_DriveConnection*) { return Success; }
DriveStatus FakeDisconnect(_DriveConnection*, int) { return Success; }
DriveStatus FakeConnect(_DriveConnection*, SessionT*, int*) { return Success; }
void FakeDestroy(_DriveConnection*) {}
bool FakeOpenFlags(_DriveConnection*, uint32_t, uint32_t* flags) {
  *flags = 0;
  return true;
}
DriveStatus FakePath(_DriveConnection*, const char*, char* buffer, int size) {
  if (size > 0) buffer[0] = 0;
  return Success;
}

_DriveConnection g_fakeConnection = {
    nullptr,          FakeDestroy,       FakeConnect,       FakeDisconnect,     FakeSuccess,
    FakeOpenFlags,    FakePath,          FakeOpen,          FakeClose,          FakeRead,
    FakeWrite,        FakeReadDirectory, FakeGetAttributes, FakeSetAttributes,  FakeRename,
    FakeRemove,       FakePath,          FakeGetOpenAttributes,
};

// Keeps the record within what the driver may send.
void KeepProtocol(std::vector<uint8_t>* slot, DWORD* length) {
  uint8_t* r = slot->data();
  uint32_t opcode = LoadLe32(r + DriverRequest::kOpcode);
  auto clampName = [&](int lengthOffset) {
    StoreLe32(r + lengthOffset, LoadLe32(r + lengthOffset) % (kMaxRequestNameLength + 1));
  };
  switch (opcode) {
    case OpCreate:
      StoreLe32(r + DriverRequest::kCreateDisposition, LoadLe32(r + DriverRequest::kCreateDisposition) % 6);
      clampName(DriverRequest::kNameLength);
      break;
    case OpQueryInformation:
    case OpDelete:
      clampName(DriverRequest::kNameLength);
      break;
    case OpRename:
      clampName(DriverRequest::kSourceLength);
      clampName(DriverRequest::kTargetLength);
      break;
    case OpQueryDirectory:
      StoreLe32(r + DriverRequest::kMaxEntries, LoadLe32(r + DriverRequest::kMaxEntries) % (kMaxReplyEntries + 1));
      break;
    case OpRead:
      StoreLe32(r + DriverRequest::kByteCount, LoadLe32(r + DriverRequest::kByteCount) % (kMaxReadLength + 1));
      break;
    case OpWrite:
      if (*length < static_cast<DWORD>(DriverRequest::kWriteData)) *length = DriverRequest::kWriteData;
      StoreLe32(r + DriverRequest::kByteCount,
                LoadLe32(r + DriverRequest::kByteCount) % (*length - DriverRequest::kWriteData + 1));
      break;
    default:
      break;
  }
}

void ServeRecord(const std::string& record, std::vector<uint64_t>* openedKeys) {
  // A general slot, or a write slot for a write longer than one.
  std::vector<uint8_t> slot(record.size() > kGeneralRequestSize ? kWriteRequestSize : kGeneralRequestSize, 0);
  memcpy(slot.data(), record.data(), record.size());
  DWORD length = static_cast<DWORD>(record.size());
  uint32_t opcode = LoadLe32(slot.data() + DriverRequest::kOpcode);
  if (length > kGeneralRequestSize && opcode != OpWrite) return;  // the pump drops these
  KeepProtocol(&slot, &length);
  DWORD capacity = ReplyCapacityFor(opcode);
  std::vector<uint8_t> reply(capacity, 0);
  DWORD replyLength = capacity;
  DriveStatus status = DispatchDriveRequest(g_drive, slot.data(), length, reply.data(), &replyLength);
  if (replyLength > capacity) Broken("reply longer than its buffer");
  if (opcode == OpQueryDirectory && status == Success) {
    uint32_t entries = LoadLe32(reply.data() + DriverReply::kEntryCount);
    if (entries > kMaxReplyEntries) Broken("more entries than a batch holds");
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* entry = reply.data() + DriverReply::kEntries + kReplyEntrySize * i;
      uint32_t nameBytes = LoadLe32(entry + DriverReply::kEntryNameBytes);
      if (nameBytes > kReplyEntryNameBytes || nameBytes % 2 != 0) Broken("an entry's name overruns its field");
    }
  }
  if (opcode == OpCreate && status == Success) openedKeys->push_back(LoadLe64(slot.data() + DriverRequest::kId));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareProcess();
  // Every QUILLMERE_* directory in a fresh directory of this run.
  char scratch[] = "/tmp/quillmere-fuzz-XXXXXX";
  if (!mkdtemp(scratch)) abort();
  for (const char* name : {"QUILLMERE_HOME", "QUILLMERE_MACHINE_HOME", "QUILLMERE_RUNTIME", "QUILLMERE_MOUNT_ROOT"}) {
    std::string path = std::string(scratch) + "/" + name;
    if (!EnsureDirectory(path, 0700)) abort();
    setenv(name, path.c_str(), 1);
  }
  static UserInterfaceDelegateT delegate = MakeAnsweringDelegate(true);
  DriveTable* table = CreateDriveTable();
  g_drive = CreateDrive(table, 'F', &delegate);
  if (!g_drive) abort();
  // The library's own connection stays unused beside the fake; the drive
  // lives as long as the process.
  g_libraryConnection = g_drive->connection;
  g_drive->connection = &g_fakeConnection;
  g_drive->connected = 1;
  g_drive->mounted = 1;
  g_ansiSession = new SessionT();
  g_ansiSession->SetNoUTF8(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _FuzzInput input = MakeFuzzInput(data, size);
  uint8_t flags = TakeByte(&input);
  std::string script = TakeChunk(&input);
  g_script.input = MakeFuzzInput(reinterpret_cast<const uint8_t*>(script.data()), script.size());
  g_drive->session = (flags & RequestAnsiNames) ? g_ansiSession : nullptr;
  std::vector<uint64_t> openedKeys;
  for (int i = 0; i < 64 && RemainingBytes(&input) > 0; ++i) ServeRecord(TakeChunk(&input), &openedKeys);
  for (uint64_t key : openedKeys) RemoveOpenFile(g_drive->openFiles, key);
  for (FakeFile* file : g_script.files) delete file;
  g_script.files.clear();
  return 0;
}
