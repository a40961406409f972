// A drive of the request service connected to a real sshd through the fake
// driver: requests go in as records, replies come back as the driver sees
// them.
#pragma once

#include <memory>
#include <string>

#include "connection/Session.h"
#include "tests/sftp/DriveTestSupport.h"
#include "tests/service/ServiceHarness.h"

namespace servicetest {

class ServedDriveT {
 public:
  explicit ServedDriveT(char letter = 'Q');
  ~ServedDriveT();

  // Starts sshd and the service and creates the drive, connected unless
  // told otherwise. False with the reason in *why.
  bool Start(std::string* why, bool connect = true);

  testsupport::SshdFixtureT& Server() { return server_.Server(); }
  ServiceHarnessT& Service() { return service_; }
  SessionT& Session() { return session_; }
  Drive* GetDrive() { return drive_; }
  const std::string& Remote() const { return server_.RemoteDirectory(); }
  char Letter() const { return letter_; }

  // A record for this drive with a fresh request id.
  testsupport::RequestRecordT Request(uint32_t opcode, uint64_t fileKey = 0, size_t size = 1088);
  testsupport::_FakeReply Serve(const testsupport::RequestRecordT& request);
  // OpCreate of a name; returns the reply (its id is the new file key).
  testsupport::_FakeReply Create(const std::u16string& name, uint32_t disposition, uint32_t access,
                                 uint32_t options = 0);

 private:
  char letter_;
  sftptest::DriveServerT server_;
  ServiceHarnessT service_;
  SessionT session_;
  UserInterfaceDelegateT delegate_;
  Drive* drive_ = nullptr;
  uint64_t nextId_ = 0x7100000000000000ull;
};

void SetFileTimes(const std::string& path, time_t accessTime, time_t modificationTime);

}  // namespace servicetest
