#include "Service/OpenSshSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Service/OpenSshHost.h"
#include "connection/DriveConnection.h"
#include "connection/KeyFile.h"
#include "connection/Session.h"

namespace {

// The unencrypted keys of the files that load, in order (the caller owns
// them): a drive connects unattended and asks for no passphrase here. A key
// file others may read is not used, as ssh refuses it.
std::vector<PublicKeyT*> LoadIdentities(const std::vector<std::string>& files) {
  std::vector<PublicKeyT*> keys;
  for (const std::string& file : files) {
    struct stat info;
    if (stat(file.c_str(), &info) != 0) continue;
    PublicKeyT* key = new PublicKeyT();
    _KeyFileResult loaded;
    if (LoadPrivateKeyFile(key, file.c_str(), true, nullptr, nullptr, nullptr, 0, &loaded)) keys.push_back(key);
    else delete key;
  }
  return keys;
}

// The first key of the files, or null; the others are deleted.
PublicKeyT* LoadIdentity(const std::vector<std::string>& files) {
  std::vector<PublicKeyT*> keys = LoadIdentities(files);
  for (size_t i = 1; i < keys.size(); ++i) delete keys[i];
  return keys.empty() ? nullptr : keys[0];
}

// "host", "host:port", "[host]:port" or "[v6-address]"; *port 0 when none is given.
bool SplitHostPort(std::string* name, int* port) {
  std::string text = *name, portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    size_t colon = text.find(':');
    portText = text.substr(colon + 1);
    text = text.substr(0, colon);
  }
  *port = 0;
  if (!portText.empty()) {
    char* end = nullptr;
    long value = strtol(portText.c_str(), &end, 10);
    if (*end || value <= 0 || value > 65535) return false;
    *port = static_cast<int>(value);
  }
  *name = text;
  return !text.empty();
}

}  // namespace

bool ApplyOpenSshConfig(SessionT* session, std::string* error) {
  if (!session->GetOpenSshHost()[0]) return true;
  _SshConfigSources sources;
  sources.home = OpenSshHomeDirectory();
  std::vector<std::string> notes;
  _SshHost host;
  // The configuration decides the port when it names one (the drive keeps
  // the one it resolved to last time, which must not outvote it).
  if (!ResolveSshHost(sources, session->GetOpenSshHost(), session->GetUsername(), 0, &host, &notes, error))
    return false;
  _SshHost jump;
  bool proxied = !session->GetProxy() && !host.proxyJump.empty();
  if (proxied) {
    if (host.proxyJump.find(',') != std::string::npos) {
      *error = "ProxyJump " + host.proxyJump + ": only one jump host is supported";
      return false;
    }
    // [user@]host[:port], the host itself looked up in the configuration.
    std::string text = host.proxyJump.rfind("ssh://", 0) == 0 ? host.proxyJump.substr(6) : host.proxyJump;
    size_t at = text.rfind('@');
    std::string user = at == std::string::npos ? "" : text.substr(0, at);
    std::string name = at == std::string::npos ? text : text.substr(at + 1);
    int jumpPort = 0;
    if (!SplitHostPort(&name, &jumpPort)) {
      *error = "ProxyJump " + host.proxyJump + ": not [user@]host[:port]";
      return false;
    }
    if (!ResolveSshHost(sources, name, user, jumpPort, &jump, &notes, error)) return false;
  }

  session->SetServer(host.host.c_str());
  if (host.portNamed) session->SetPort(host.port);
  if (!session->GetUsername()[0]) session->SetUsername(host.user.c_str());
  // Every IdentityFile key that loads is offered, as ssh offers them: the
  // first as the drive's key, the others after it.
  if (!session->GetPublicKey() && host.identitiesNamed) {
    std::vector<PublicKeyT*> keys = LoadIdentities(host.identityFiles);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i == 0) session->SetPublicKey(keys[i]);
      else session->AddIdentityKey(keys[i]);
    }
    if (!keys.empty()) session->SetAuthOption(AuthPublicKey);
  }
  if (host.connectTimeout > 0 && session->GetConnectTimeout() == kDefaultConnectTimeoutSeconds)
    session->SetConnectTimeout(host.connectTimeout);
  if (proxied) {
    SessionT* proxy = new SessionT();
    proxy->SetServer(jump.host.c_str());
    proxy->SetPort(jump.port);
    proxy->SetUsername(jump.user.c_str());
    proxy->SetConnectTimeout(session->GetConnectTimeout());
    // The drive's own login, as a proxy given by hand gets it.
    proxy->SetAuthOption(session->GetAuthOption());
    proxy->SetPassword(session->GetSessionPassword());
    PublicKeyT* key = jump.identitiesNamed ? LoadIdentity(jump.identityFiles) : nullptr;
    if (!key && session->GetPublicKey()) key = new PublicKeyT(*session->GetPublicKey());
    if (key) {
      proxy->SetPublicKey(key);
      proxy->SetAuthOption(AuthPublicKey);
    }
    session->SetProxy(proxy);  // owned by the session
  }
  return true;
}
