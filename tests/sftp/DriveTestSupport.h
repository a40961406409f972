// Drives against real servers in tests: an sshd serving SFTP (optionally
// reached through a second sshd as proxy), drive settings for it, and files
// in the fixture's remote directory owned by the test account.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection/DriveConnection.h"
#include "connection/Session.h"
#include "tests/fixtures/SshdFixture.h"
#include "tests/interop/TransportClient.h"

namespace sftptest {

struct DriveDeleter {
  void operator()(_DriveConnection* drive) const { drive->Destroy(drive); }
};
using DrivePtr = std::unique_ptr<_DriveConnection, DriveDeleter>;

struct ArrayDeleter {
  void operator()(GrowableArray* array) const { DestroyArray(array); }
};
using EntriesPtr = std::unique_ptr<GrowableArray, ArrayDeleter>;

// The legacy methods our client speaks, with an RSA host key.
testsupport::_SshdOptions LegacyServerOptions();

// The drive's server and, when asked, a proxy server in front of it (with
// the server's re-key limit).
class DriveServerT {
 public:
  explicit DriveServerT(bool throughProxy, testsupport::_SshdOptions options = LegacyServerOptions());
  bool Start(std::string* error);
  // Password login to the account; the session's directory is given. With a
  // proxy the session gets a proxy session of its own (which it owns).
  void Configure(SessionT* session, const std::string& directory) const;
  testsupport::SshdFixtureT& Server() { return server_; }
  const std::string& RemoteDirectory() const { return server_.GetRemoteDirectory(); }
  bool ThroughProxy() const { return proxy_ != nullptr; }

 private:
  testsupport::SshdFixtureT server_;
  std::unique_ptr<testsupport::SshdFixtureT> proxy_;
};

// A drive connected to the server; null (with the error code and the
// server's log in *why) when the connect failed.
DrivePtr ConnectDrive(DriveServerT* server, testsupport::RecordingDelegateT* delegate, SessionT* session,
                      std::string* why);

using testsupport::MakeOwnedDirectory;
using testsupport::MakeOwnedSymlink;
using testsupport::WriteOwnedFile;
std::string ReadLocalFile(const std::string& path);
std::string RandomText(size_t n);

EntriesPtr NewEntries();
std::vector<std::string> EntryNames(const GrowableArray* entries);
const DirectoryEntry* FindEntry(const GrowableArray* entries, const std::string& name);

}  // namespace sftptest
