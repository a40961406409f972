/*
 * Puts one drive of the request service in front of a live sshd. Start brings up the server, then
 * the service, then creates the drive on the service's table and, unless told not to, connects it
 * with the configured session. After that Request numbers a record, and Serve hands it to the
 * service and returns the reply; Create does both for an open request.
 */
#include "tests/service/ServedDrive.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace servicetest {

ServedDriveT::ServedDriveT(char letter)
    : letter_(letter), server_(false), delegate_(AcceptingDelegate()) {}

ServedDriveT::~ServedDriveT() {
  // Shutdown destroys the drive table while sshd still runs; the server stops only after that.
  service_.Shutdown();
  server_.Server().Stop();
}

bool ServedDriveT::Start(std::string* why, bool connect) {
  if (!server_.Start(why)) return false;
  if (!service_.Start(why)) return false;
  server_.Configure(&session_, server_.RemoteDirectory());
  drive_ = CreateDrive(service_.Table(), letter_, &delegate_);
  if (!drive_) {
    *why = "no drive for the letter";
    return false;
  }
  if (!connect) return true;
  int error = 0;
  if (!ConnectDrive(drive_, &session_, &error)) {
    *why = "connect error " + std::to_string(error) + "\n" + server_.Server().GetLogText();
    return false;
  }
  return true;
}

testsupport::RequestRecordT ServedDriveT::Request(uint32_t opcode, uint64_t fileKey, size_t size) {
  return testsupport::RequestRecordT(++nextId_, letter_, opcode, fileKey, size);
}

testsupport::_FakeReply ServedDriveT::Serve(const testsupport::RequestRecordT& request) {
  // When the record cannot be delivered the reply stays as set here, so the caller sees
  // 0xFFFFFFFF.
  testsupport::_FakeReply reply{0xFFFFFFFF, {}};
  service_.Serve(request, &reply);
  return reply;
}

testsupport::_FakeReply ServedDriveT::Create(const std::u16string& name, uint32_t disposition, uint32_t access,
                                             uint32_t options) {
  auto request = Request(OpCreate);
  request.PutName(32, 36, name).Put32(556, disposition).Put32(560, access).Put32(564, options);
  return Serve(request);
}

void SetFileTimes(const std::string& path, time_t accessTime, time_t modificationTime) {
  timespec times[2] = {{accessTime, 0}, {modificationTime, 0}};
  // Flags of 0 follow a symbolic link, so the target's times change.
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace servicetest
