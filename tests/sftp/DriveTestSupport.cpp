/*
 * Builds the real-server setting the drive tests run in. A DriveServerT holds one sshd and perhaps
 * a second as proxy; it is started, then Configure fills a session with the matching address and
 * login, and ConnectDrive turns that session into a live drive. The remaining helpers make random
 * file contents and look through directory listings.
 */
#include "tests/sftp/DriveTestSupport.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/TestSupport.h"

namespace sftptest {

testsupport::_SshdOptions LegacyServerOptions() {
  testsupport::_SshdOptions options;
  options.legacyAlgorithms = true;
  options.hostKeyTypes = {"rsa"};
  options.logLevel = "VERBOSE";
  return options;
}

DriveServerT::DriveServerT(bool throughProxy, testsupport::_SshdOptions options) : server_(options) {
  if (throughProxy) {
    // Starts from the legacy defaults, not from the caller's options, so a scripted subsystem or
    // extra configuration stays on the server alone.
    testsupport::_SshdOptions proxyOptions = LegacyServerOptions();
    // A server that re-keys often has a proxy that does so too.
    proxyOptions.rekeyLimit = options.rekeyLimit;
    proxyOptions.allowTcpForwarding = true;
    // The proxy offers no SFTP itself, so a working drive shows that the connection went through
    // to server_.
    proxyOptions.sftp = testsupport::SshdSubsystem::None;
    proxy_ = std::make_unique<testsupport::SshdFixtureT>(proxyOptions);
  }
}

bool DriveServerT::Start(std::string* error) {
  if (!server_.Start()) {
    *error = "server: " + server_.GetError();
    return false;
  }
  if (proxy_ && !proxy_->Start()) {
    *error = "proxy: " + proxy_->GetError();
    return false;
  }
  return true;
}

void DriveServerT::Configure(SessionT* session, const std::string& directory) const {
  session->SetServer(proxy_ ? "localhost" : "127.0.0.1");
  session->SetPort(server_.GetPort());
  session->SetUsername(testsupport::kSshdTestUser);
  session->SetPassword(testsupport::kSshdTestPassword);
  session->SetAuthOption(AuthPassword);
  session->SetDirectory(directory.c_str());
  if (proxy_) {
    auto* proxy = new SessionT();
    proxy->SetServer("127.0.0.1");
    proxy->SetPort(proxy_->GetPort());
    proxy->SetUsername(testsupport::kSshdTestUser);
    proxy->SetPassword(testsupport::kSshdTestPassword);
    proxy->SetAuthOption(AuthPassword);
    // The session owns its proxy, so one left from an earlier Configure is freed before being
    // replaced.
    delete session->GetProxy();
    session->SetProxy(proxy);
  }
}

DrivePtr ConnectDrive(DriveServerT* server, testsupport::RecordingDelegateT* delegate, SessionT* session,
                      std::string* why) {
  DrivePtr drive(CreateTarnwick(delegate->Get()));
  int error = 0;
  if (drive->Connect(drive.get(), session, &error) != Success) {
    *why = "connect error " + std::to_string(error) + "\n" + server->Server().GetLogText();
    // Returning null lets drive go out of scope, which destroys the unconnected drive.
    return nullptr;
  }
  return drive;
}

std::string ReadLocalFile(const std::string& path) { return testsupport::ReadFileText(path); }

std::string RandomText(size_t n) {
  // The bytes are arbitrary, NULs included, so compare results by length and not as C strings.
  std::string data(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(n));
  return data;
}

// The 64 is no upper limit: a listing of 128 names also fits.
EntriesPtr NewEntries() { return EntriesPtr(CreateArray(sizeof(DirectoryEntry), 64, nullptr)); }

std::vector<std::string> EntryNames(const GrowableArray* entries) {
  std::vector<std::string> names;
  for (int i = 0; i < ArrayCount(entries); ++i)
    names.push_back(static_cast<const DirectoryEntry*>(ArrayAt(entries, i))->name);
  return names;
}

// The result points into the array and must not outlive it; names match exactly, case included.
const DirectoryEntry* FindEntry(const GrowableArray* entries, const std::string& name) {
  for (int i = 0; i < ArrayCount(entries); ++i) {
    auto* entry = static_cast<const DirectoryEntry*>(ArrayAt(entries, i));
    if (name == entry->name) return entry;
  }
  return nullptr;
}

}  // namespace sftptest
