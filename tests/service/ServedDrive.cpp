#include "tests/service/ServedDrive.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

namespace servicetest {

namespace {

testsupport::_SshdOptions ServerOptions() {
  testsupport::_SshdOptions options;
  options.legacyAlgorithms = true;
  options.hostKeyTypes = {"rsa"};
  options.logLevel = "VERBOSE";
  return options;
}

void Own(const std::string& path) {
  passwd* account = getpwnam(testsupport::kSshdTestUser);
  if (account && lchown(path.c_str(), account->pw_uid, account->pw_gid) != 0) perror(path.c_str());
}

}  // namespace

ServedDriveT::ServedDriveT(char letter)
    : letter_(letter), server_(ServerOptions()), delegate_(AcceptingDelegate()) {}

ServedDriveT::~ServedDriveT() {
  service_.Shutdown();
  server_.Stop();
}

bool ServedDriveT::Start(std::string* why, bool connect) {
  if (!server_.Start()) {
    *why = "sshd: " + server_.GetError();
    return false;
  }
  if (!service_.Start(why)) return false;
  session_.SetServer("127.0.0.1");
  session_.SetPort(server_.GetPort());
  session_.SetUsername(testsupport::kSshdTestUser);
  session_.SetPassword(testsupport::kSshdTestPassword);
  session_.SetAuthOption(AuthPassword);
  session_.SetDirectory(server_.GetRemoteDirectory().c_str());
  drive_ = CreateDrive(service_.Table(), letter_, &delegate_);
  if (!drive_) {
    *why = "no drive for the letter";
    return false;
  }
  if (!connect) return true;
  int error = 0;
  if (!ConnectDrive(drive_, &session_, &error)) {
    *why = "connect error " + std::to_string(error) + "\n" + server_.GetLogText();
    return false;
  }
  return true;
}

testsupport::RequestRecordT ServedDriveT::Request(uint32_t opcode, uint64_t fileKey, size_t size) {
  return testsupport::RequestRecordT(++nextId_, letter_, opcode, fileKey, size);
}

testsupport::_FakeReply ServedDriveT::Serve(const testsupport::RequestRecordT& request) {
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

void WriteOwnedFile(const std::string& path, const std::string& content) {
  testsupport::WriteFileText(path, content);
  Own(path);
}

void MakeOwnedDirectory(const std::string& path) {
  mkdir(path.c_str(), 0755);
  Own(path);
}

void SetFileTimes(const std::string& path, time_t accessTime, time_t modificationTime) {
  timespec times[2] = {{accessTime, 0}, {modificationTime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace servicetest
