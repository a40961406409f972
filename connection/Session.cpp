#include "connection/Session.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "platform/protect.h"

namespace {

// Room for a protected blob: the plaintext plus what protection adds (version
// byte, nonce and tag), so that everything that can be saved loads back.
constexpr DWORD kProtectionOverhead = 64;
constexpr DWORD kTextReadSize = 261;
constexpr DWORD kIconReadSize = 522;
constexpr DWORD kPasswordReadSize = 261 + kProtectionOverhead;
constexpr DWORD kKeyReadSize = kKeyTextSize + kProtectionOverhead;

const char kProxyKeyName[] = "Proxy SessionT";

// Reads a REG_SZ value into a 261-byte buffer, terminated at its stored length.
bool QueryText(HKEY key, const char* name, char* buffer) {
  DWORD type = REG_NONE;
  DWORD size = kTextReadSize;
  if (RegQueryValueExA(key, name, &type, buffer, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
  buffer[size < kTextReadSize ? size : kTextReadSize - 1] = '\0';
  return true;
}

bool QueryDword(HKEY key, const char* name, DWORD* value) {
  DWORD type = REG_NONE;
  DWORD size = sizeof *value;
  return RegQueryValueExA(key, name, &type, value, &size) == ERROR_SUCCESS && type == REG_DWORD &&
         size == sizeof *value;
}

// Reads a REG_BINARY value of at most room bytes.
bool QueryBinary(HKEY key, const char* name, uint8_t* buffer, DWORD room, DWORD* size) {
  DWORD type = REG_NONE;
  *size = room;
  return RegQueryValueExA(key, name, &type, buffer, size) == ERROR_SUCCESS && type == REG_BINARY;
}

void SetText(HKEY key, const char* name, const char* text) {
  RegSetValueExA(key, name, REG_SZ, text, static_cast<DWORD>(strlen(text) + 1));
}

void SetDword(HKEY key, const char* name, DWORD value) { RegSetValueExA(key, name, REG_DWORD, &value, sizeof value); }

// Protects size bytes and writes them as a REG_BINARY value.
bool SetProtected(HKEY key, const char* name, const void* data, uint32_t size) {
  uint8_t* blob = nullptr;
  uint32_t blobSize = 0;
  if (!SessionT::EncryptData(data, size, &blob, &blobSize)) return false;
  bool written = RegSetValueExA(key, name, REG_BINARY, blob, blobSize) == ERROR_SUCCESS;
  LocalFree(blob);
  return written;
}

size_t Utf16Length(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

SessionT::SessionT()
    : saveState_(true),
      name_(),
      showBanner_(true),
      iconPath_(),
      iconIndex_(0),
      reconnectOnLogin_(false),
      driveLetter_('D'),
      directory_(),
      server_(),
      port_(22),
      username_(),
      authOption_(AuthPassword),
      password_(kSessionTextSize),
      passwordState_(PasswordToSave),
      noUtf8_(false),
      customMask_(false),
      creationMask_(0),
      publicKey_(nullptr),
      proxy_(nullptr),
      connectTimeout_(kDefaultConnectTimeoutSeconds),
      openSshHost_(),
      useAgent_(false),
      agentSocket_() {
  CopyString(directory_, ".", sizeof directory_);
}

SessionT::~SessionT() {
  delete publicKey_;
  delete proxy_;
}

void SessionT::SetName(const char* name) { CopyString(name_, name, sizeof name_); }
void SessionT::SetDirectory(const char* directory) { CopyString(directory_, directory, sizeof directory_); }
void SessionT::SetServer(const char* server) { CopyString(server_, server, sizeof server_); }
void SessionT::SetUsername(const char* username) { CopyString(username_, username, sizeof username_); }
void SessionT::SetOpenSshHost(const char* name) { CopyString(openSshHost_, name, sizeof openSshHost_); }
void SessionT::SetAgentSocket(const char* path) { CopyString(agentSocket_, path, sizeof agentSocket_); }
void SessionT::SetPassword(const char* password) { CopyString(password_.Get(), password, password_.Size()); }

const char16_t* SessionT::GetIconpath(int* index) const {
  if (index) *index = iconIndex_;
  return iconPath_;
}

void SessionT::SetIconPath(const char16_t* path, int index) {
  size_t n = path ? Utf16Length(path) : 0;
  if (n > kSessionIconPathSize - 1) n = kSessionIconPathSize - 1;
  if (n) memcpy(iconPath_, path, n * sizeof(char16_t));
  iconPath_[n] = u'\0';
  iconIndex_ = index;
}

void SessionT::SetDriveLetter(char letter) {
  if (letter >= 'a' && letter <= 'z') driveLetter_ = static_cast<char>(letter - 'a' + 'A');
  else if (letter >= 'A' && letter <= 'Z') driveLetter_ = letter;
}

void SessionT::SetConnectTimeout(int seconds) {
  if (seconds >= 1 && seconds <= kMaxConnectTimeoutSeconds) connectTimeout_ = seconds;
}

void SessionT::SetFileCreationMask(uint32_t mask, bool custom) {
  creationMask_ = mask;
  customMask_ = custom;
}

bool SessionT::EncryptData(const void* data, uint32_t size, uint8_t** out, uint32_t* outSize) {
  DATA_BLOB in = {size, static_cast<BYTE*>(const_cast<void*>(data))};
  DATA_BLOB result = {0, nullptr};
  if (!CryptProtectData(&in, &result)) return false;
  *out = result.pbData;
  *outSize = result.cbData;
  return true;
}

bool SessionT::DecryptData(const void* data, uint32_t size, uint8_t** out, uint32_t* outSize) {
  DATA_BLOB in = {size, static_cast<BYTE*>(const_cast<void*>(data))};
  DATA_BLOB result = {0, nullptr};
  if (!CryptUnprotectData(&in, &result)) return false;
  *out = result.pbData;
  *outSize = result.cbData;
  return true;
}

// ---- loading ----

void SessionT::LoadSession(HKEY key) {
  LoadName(key);
  LoadDrive(key);
  LoadDirectory(key);
  LoadShowBanner(key);
  LoadIcon(key);
  LoadHostname(key);
  LoadPort(key);
  LoadReconnectOnLogin(key);
  LoadUsername(key);
  LoadAuthentication(key);
  LoadPasswordState(key);
  LoadPassword(key);
  LoadPublicKey(key);
  LoadProxy(key);
  LoadCreationMask(key);
  LoadNoUTF8(key);
  LoadConnectTimeout(key);
  LoadOpenSshHost(key);
  LoadUseAgent(key);
}

void SessionT::LoadName(HKEY key) {
  char buffer[kTextReadSize];
  if (QueryText(key, "Session Name", buffer)) SetName(buffer);
}

void SessionT::LoadDrive(HKEY key) {
  DWORD value = 0;
  if (!QueryDword(key, "Drive", &value)) return;
  int letter = 'A' + static_cast<int>(value & 0xFF);
  if (letter <= 'Z') SetDriveLetter(static_cast<char>(letter));
}

void SessionT::LoadDirectory(HKEY key) {
  char buffer[kTextReadSize];
  if (QueryText(key, "Directory", buffer)) SetDirectory(buffer);
}

void SessionT::LoadShowBanner(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "Show Banner", &value)) showBanner_ = value != 0;
}

void SessionT::LoadIcon(HKEY key) {
  char16_t buffer[kIconReadSize / sizeof(char16_t)];
  DWORD type = REG_NONE;
  DWORD size = kIconReadSize;
  if (RegQueryValueExW(key, "Icon Path", &type, buffer, &size) != ERROR_SUCCESS || type != REG_SZ) return;
  DWORD index = 0;
  if (!QueryDword(key, "Icon Index", &index)) return;
  size_t units = size / sizeof(char16_t);
  buffer[units < kSessionIconPathSize ? units : kSessionIconPathSize - 1] = u'\0';
  SetIconPath(buffer, static_cast<int>(index));
}

void SessionT::LoadHostname(HKEY key) {
  char buffer[kTextReadSize];
  if (QueryText(key, "Hostname", buffer)) SetServer(buffer);
}

void SessionT::LoadPort(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "Port", &value)) port_ = static_cast<int>(value);
}

void SessionT::LoadReconnectOnLogin(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "Reconnect on login", &value)) reconnectOnLogin_ = value != 0;
}

void SessionT::LoadUsername(HKEY key) {
  char buffer[kTextReadSize];
  if (QueryText(key, "Username", buffer)) SetUsername(buffer);
}

void SessionT::LoadAuthentication(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "Authentication", &value)) authOption_ = static_cast<SessionAuthOption>(value);
}

void SessionT::LoadPasswordState(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "Password State", &value)) passwordState_ = static_cast<SessionPasswordState>(value);
}

void SessionT::LoadPassword(HKEY key) {
  if (passwordState_ != PasswordStored) return;
  uint8_t stored[kPasswordReadSize];
  DWORD size = 0;
  uint8_t* plain = nullptr;
  uint32_t plainSize = 0;
  if (!QueryBinary(key, "Password", stored, sizeof stored, &size) ||
      !DecryptData(stored, size, &plain, &plainSize)) {
    password_.Get()[0] = '\0';
    return;
  }
  size_t n = plainSize < kSessionTextSize - 1 ? plainSize : kSessionTextSize - 1;
  memcpy(password_.Get(), plain, n);
  password_.Get()[n] = '\0';
  LocalFree(plain);  // a secure block: wiped on release
}

void SessionT::LoadPublicKey(HKEY key) {
  uint8_t* stored = new uint8_t[kKeyReadSize];
  uint8_t* publicText = nullptr;
  uint8_t* privateText = nullptr;
  uint32_t publicSize = 0, privateSize = 0;
  DWORD size = 0;
  bool ok = QueryBinary(key, "Public Key", stored, kKeyReadSize, &size) &&
            DecryptData(stored, size, &publicText, &publicSize) &&
            QueryBinary(key, "Private Key", stored, kKeyReadSize, &size) &&
            DecryptData(stored, size, &privateText, &privateSize);
  OPENSSL_cleanse(stored, kKeyReadSize);
  delete[] stored;

  if (ok) {
    // The texts were stored with their terminators; make sure of it anyway.
    std::string publicString(reinterpret_cast<char*>(publicText), strnlen(reinterpret_cast<char*>(publicText), publicSize));
    SecretBufferT privateString(privateSize + 1u);
    memcpy(privateString.Get(), privateText, privateSize);
    PublicKeyT* loaded = new PublicKeyT();
    if (loaded->LoadPublicKeyFromString(publicString.c_str()) &&
        loaded->LoadPrivateKeyFromString(privateString.Get(), nullptr, nullptr)) {
      delete publicKey_;
      publicKey_ = loaded;
    } else {
      delete loaded;
    }
  }
  if (publicText) LocalFree(publicText);
  if (privateText) LocalFree(privateText);  // a secure block: wiped on release
}

void SessionT::LoadProxy(HKEY key) {
  HKEY proxyKey = nullptr;
  if (RegOpenKeyEx(key, kProxyKeyName, KEY_ALL_ACCESS, &proxyKey) != ERROR_SUCCESS) return;
  SessionT* proxy = new SessionT();
  proxy->LoadSession(proxyKey);
  RegCloseKey(proxyKey);
  delete proxy_;
  proxy_ = proxy;
}

void SessionT::LoadCreationMask(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "CreationMask", &value) && value != 0) {
    SetFileCreationMask(value, true);
  } else {
    customMask_ = false;
  }
}

void SessionT::LoadNoUTF8(HKEY key) {
  DWORD value = 0;
  noUtf8_ = QueryDword(key, "NoUTF8", &value) && value != 0;
}

// ---- saving ----

void SessionT::SaveSession(HKEY key) {
  SaveName(key);
  SaveDrive(key);
  SaveDirectory(key);
  SaveShowBanner(key);
  SaveIcon(key);
  SaveHostname(key);
  SavePort(key);
  SaveReconnectOnLogin(key);
  SaveUsername(key);
  SaveAuthentication(key);
  SavePassword(key);
  SavePasswordState(key);
  SavePublicKey(key);
  SaveProxy(key);
  SaveCreationMask(key);
  SaveNoUTF8(key);
  SaveConnectTimeout(key);
  SaveOpenSshHost(key);
  SaveUseAgent(key);
}

void SessionT::SaveName(HKEY key) { SetText(key, "Session Name", name_); }
void SessionT::SaveDrive(HKEY key) { SetDword(key, "Drive", static_cast<DWORD>(driveLetter_ - 'A')); }
void SessionT::SaveDirectory(HKEY key) { SetText(key, "Directory", directory_); }
void SessionT::SaveShowBanner(HKEY key) { SetDword(key, "Show Banner", showBanner_ ? 1 : 0); }

void SessionT::SaveIcon(HKEY key) {
  DWORD bytes = static_cast<DWORD>((Utf16Length(iconPath_) + 1) * sizeof(char16_t));
  RegSetValueExW(key, "Icon Path", REG_SZ, iconPath_, bytes);
  SetDword(key, "Icon Index", static_cast<DWORD>(iconIndex_));
}

void SessionT::SaveHostname(HKEY key) { SetText(key, "Hostname", server_); }
void SessionT::SavePort(HKEY key) { SetDword(key, "Port", static_cast<DWORD>(port_)); }
void SessionT::SaveReconnectOnLogin(HKEY key) { SetDword(key, "Reconnect on login", reconnectOnLogin_ ? 1 : 0); }
void SessionT::SaveUsername(HKEY key) { SetText(key, "Username", username_); }
void SessionT::SaveAuthentication(HKEY key) { SetDword(key, "Authentication", static_cast<DWORD>(authOption_)); }
void SessionT::SavePasswordState(HKEY key) { SetDword(key, "Password State", static_cast<DWORD>(passwordState_)); }

void SessionT::SavePassword(HKEY key) {
  if (passwordState_ == PasswordNotSaved) {
    OPENSSL_cleanse(password_.Get(), password_.Size());
    return;
  }
  const char* password = password_.Get();
  if (password[0] == '\0') return;
  if (SetProtected(key, "Password", password, static_cast<uint32_t>(strlen(password) + 1)) &&
      passwordState_ == PasswordToSave)
    passwordState_ = PasswordStored;
}

void SessionT::SavePublicKey(HKEY key) {
  if (!publicKey_) return;
  // The private key's PEM is written unencrypted: a secret buffer.
  SecretBufferT text(kKeyTextSize);
  int size = kKeyTextSize;
  if (publicKey_->SavePublicKeyToString(text.Get(), &size))
    SetProtected(key, "Public Key", text.Get(), static_cast<uint32_t>(size));
  size = kKeyTextSize;
  if (publicKey_->SavePrivateKeyToString(text.Get(), &size, nullptr))
    SetProtected(key, "Private Key", text.Get(), static_cast<uint32_t>(size));
}

void SessionT::SaveProxy(HKEY key) {
  if (!proxy_) return;
  HKEY proxyKey = nullptr;
  if (RegCreateKeyEx(key, kProxyKeyName, KEY_ALL_ACCESS, &proxyKey, nullptr) != ERROR_SUCCESS) return;
  proxy_->SaveSession(proxyKey);
  RegCloseKey(proxyKey);
}

void SessionT::SaveCreationMask(HKEY key) { SetDword(key, "CreationMask", customMask_ ? creationMask_ : 0); }

void SessionT::SaveNoUTF8(HKEY key) {
  if (noUtf8_) SetDword(key, "NoUTF8", 1);
  else RegDeleteValue(key, "NoUTF8");
}

void SessionT::LoadConnectTimeout(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "Connect Timeout", &value) && value <= static_cast<DWORD>(kMaxConnectTimeoutSeconds))
    SetConnectTimeout(static_cast<int>(value));
}

void SessionT::SaveConnectTimeout(HKEY key) {
  SetDword(key, "Connect Timeout", static_cast<DWORD>(connectTimeout_));
}

void SessionT::LoadOpenSshHost(HKEY key) {
  char buffer[kTextReadSize];
  if (QueryText(key, "OpenSSH Host", buffer)) SetOpenSshHost(buffer);
}

void SessionT::SaveOpenSshHost(HKEY key) {
  if (openSshHost_[0]) SetText(key, "OpenSSH Host", openSshHost_);
  else RegDeleteValue(key, "OpenSSH Host");
}

void SessionT::LoadUseAgent(HKEY key) {
  DWORD value = 0;
  if (QueryDword(key, "Use Agent", &value)) useAgent_ = value != 0;
}

// Written only when chosen, so that drives saved without it keep their layout.
void SessionT::SaveUseAgent(HKEY key) {
  if (useAgent_) SetDword(key, "Use Agent", 1);
  else RegDeleteValue(key, "Use Agent");
}
