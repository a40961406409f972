// SessionT: one drive's settings — what to connect to, how to log in, where
// to mount and how to show it. Saves itself into and loads itself from a
// registry key the caller opens; the password and the key are stored protected
// for the current user.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/SecretBuffer.h"
#include "connection/Export.h"
#include "connection/PublicKey.h"
#include "platform/registry.h"

enum SessionAuthOption : int32_t {
  AuthPassword = 0,
  AuthKeyboardInteractive = 1,
  AuthPublicKey = 2,
};

enum SessionPasswordState : int32_t {
  PasswordStored = 0,
  PasswordToSave = 1,
  PasswordNotSaved = 2,
};

enum {
  kSessionTextSize = 257,       // names, host, user, password: 256 bytes + terminator
  kSessionPathSize = 261,       // directory: 260 bytes + terminator
  kSessionIconPathSize = 261,   // UTF-16 characters
};

class TARNWICK_API SessionT {
 public:
  SessionT();
  ~SessionT();
  // Copies every field, the owned key and proxy pointers included: only one of
  // the two sessions may then be destroyed with them. The password is copied
  // into a secret buffer of the copy's own.
  SessionT(const SessionT& other) = default;
  SessionT& operator=(const SessionT& other) = default;

  bool GetSaveState() const { return saveState_; }
  void SetSaveState(bool value) { saveState_ = value; }
  const char* GetName() const { return name_; }
  void SetName(const char* name);
  bool GetShowBanner() const { return showBanner_; }
  void SetShowBanner(bool value) { showBanner_ = value; }
  const char16_t* GetIconpath(int* index) const;
  void SetIconPath(const char16_t* path, int index);
  bool GetReconnectOnLogin() const { return reconnectOnLogin_; }
  void SetReconnectOnLogin(bool value) { reconnectOnLogin_ = value; }
  char GetDriveLetter() const { return driveLetter_; }
  void SetDriveLetter(char letter);
  const char* GetDirectory() const { return directory_; }
  void SetDirectory(const char* directory);
  const char* GetServer() const { return server_; }
  void SetServer(const char* server);
  int GetPort() const { return port_; }
  void SetPort(int port) { port_ = port; }
  const char* GetUsername() const { return username_; }
  void SetUsername(const char* username);
  SessionAuthOption GetAuthOption() const { return authOption_; }
  void SetAuthOption(SessionAuthOption option) { authOption_ = option; }
  const char* GetSessionPassword() const { return password_.Get(); }
  void SetPassword(const char* password);
  SessionPasswordState GetPasswordState() const { return passwordState_; }
  void SetPasswordState(SessionPasswordState state) { passwordState_ = state; }
  bool GetNoUTF8() const { return noUtf8_; }
  void SetNoUTF8(bool value) { noUtf8_ = value; }
  bool IsCustomMask() const { return customMask_; }
  uint32_t GetCreationMask() const { return creationMask_; }
  void SetFileCreationMask(uint32_t mask, bool custom);
  PublicKeyT* GetPublicKey() const { return publicKey_; }
  void SetPublicKey(PublicKeyT* key) { publicKey_ = key; }
  // Further private keys a public-key login offers after the session's own
  // key, in order (ssh's other default identities, or further IdentityFile
  // keys). Shared by copies of the session; never saved.
  const std::vector<std::shared_ptr<PublicKeyT>>& GetIdentityKeys() const { return identityKeys_; }
  void AddIdentityKey(PublicKeyT* key) { identityKeys_.emplace_back(key); }
  // Whether a public-key login also offers the keys of the ssh-agent at
  // SSH_AUTH_SOCK, after the session's own key ("agent" as a drive's key source).
  bool GetUseAgent() const { return useAgent_; }
  void SetUseAgent(bool value) { useAgent_ = value; }
  // The agent's socket for that: empty for SSH_AUTH_SOCK. Never saved: it
  // names the agent of the process that set up the drive, when another
  // process connects it.
  const char* GetAgentSocket() const { return agentSocket_; }
  void SetAgentSocket(const char* path);
  SessionT* GetProxy() const { return proxy_; }
  void SetProxy(SessionT* proxy) { proxy_ = proxy; }
  // Seconds the server may keep each stage of connecting waiting (the TCP
  // connect, the version and key exchange, each wait of the login, the
  // tunnel and the SFTP start); 25 by default. Values outside 1..3600 are
  // ignored.
  int GetConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int seconds);
  // The name (an alias of ~/.ssh/config) that the ssh configuration is read
  // for before each connect, filling the server and what else the drive
  // leaves open; empty: the configuration is not used.
  const char* GetOpenSshHost() const { return openSshHost_; }
  void SetOpenSshHost(const char* name);

  void LoadSession(HKEY key);
  void SaveSession(HKEY key);

  void LoadName(HKEY key);
  void SaveName(HKEY key);
  void LoadDrive(HKEY key);
  void SaveDrive(HKEY key);
  void LoadDirectory(HKEY key);
  void SaveDirectory(HKEY key);
  void LoadShowBanner(HKEY key);
  void SaveShowBanner(HKEY key);
  void LoadIcon(HKEY key);
  void SaveIcon(HKEY key);
  void LoadHostname(HKEY key);
  void SaveHostname(HKEY key);
  void LoadPort(HKEY key);
  void SavePort(HKEY key);
  void LoadReconnectOnLogin(HKEY key);
  void SaveReconnectOnLogin(HKEY key);
  void LoadUsername(HKEY key);
  void SaveUsername(HKEY key);
  void LoadAuthentication(HKEY key);
  void SaveAuthentication(HKEY key);
  void LoadPasswordState(HKEY key);
  void SavePasswordState(HKEY key);
  void LoadPassword(HKEY key);
  void SavePassword(HKEY key);
  void LoadPublicKey(HKEY key);
  void SavePublicKey(HKEY key);
  void LoadProxy(HKEY key);
  void SaveProxy(HKEY key);
  void LoadCreationMask(HKEY key);
  void SaveCreationMask(HKEY key);
  void LoadNoUTF8(HKEY key);
  void SaveNoUTF8(HKEY key);
  void LoadConnectTimeout(HKEY key);
  void SaveConnectTimeout(HKEY key);
  void LoadOpenSshHost(HKEY key);
  void SaveOpenSshHost(HKEY key);
  void LoadUseAgent(HKEY key);
  void SaveUseAgent(HKEY key);

  // Data protection for the current user. On success *out is a new buffer of
  // *outSize bytes that the caller frees with LocalFree.
  static bool EncryptData(const void* data, uint32_t size, uint8_t** out, uint32_t* outSize);
  static bool DecryptData(const void* data, uint32_t size, uint8_t** out, uint32_t* outSize);

 private:
  bool saveState_;
  char name_[kSessionTextSize];
  bool showBanner_;
  char16_t iconPath_[kSessionIconPathSize];
  int iconIndex_;
  bool reconnectOnLogin_;
  char driveLetter_;
  char directory_[kSessionPathSize];
  char server_[kSessionTextSize];
  int port_;
  char username_[kSessionTextSize];
  SessionAuthOption authOption_;
  SecretBufferT password_;  // kSessionTextSize bytes, kept out of core dumps
  SessionPasswordState passwordState_;
  bool noUtf8_;
  bool customMask_;
  uint32_t creationMask_;
  PublicKeyT* publicKey_;
  std::vector<std::shared_ptr<PublicKeyT>> identityKeys_;
  SessionT* proxy_;
  int connectTimeout_;
  char openSshHost_[kSessionTextSize];
  bool useAgent_;
  char agentSocket_[kSessionPathSize];
};
