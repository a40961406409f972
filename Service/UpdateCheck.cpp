/*
 * Looks for a newer release on the update host and offers it to the user. RunUpdateCheck is the
 * path through it: settings come from the machine's registry key, the version answer is fetched
 * and parsed, and a newer installer is downloaded with its detached signature. Only an installer
 * whose Ed25519 signature matches is offered and started, after which the manager's window is
 * asked to close. Both kinds of transfer go through Fetch and differ in the writer they pass, one
 * collecting text and one filling a file. An earlier failure ends the check without a message to
 * the user.
 */
#include "Service/UpdateCheck.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Service/Manager.h"
#include "common/DebugLog.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui/ui.h"

const char kDefaultUpdateHost[] = "https://updates.quillmere.example";

namespace {

const char kMachineKey[] = "SOFTWARE\\Quillmere";
const char kOwnVersion[] = QUILLMERE_VERSION;
// The publisher's key that signs every installer.
const char kDefaultPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAjvYcMyLEybTanOeU+QiA3cuvfz2y7U1KSnUifTuW4NU=\n"
    "-----END PUBLIC KEY-----\n";
// The shortest answer that is still parsed, for example "1.2.3-a.sh" with exactly 10 characters.
const size_t kMinimumAnswer = 10;
const size_t kMaxFileName = 511;
const size_t kMaxTargetPath = 259;
const size_t kMaxDownloadAddress = 1023;
const size_t kMaxQuestion = 1007;
const size_t kSignatureSize = 64;
// Nothing the update host sends is kept beyond this.
const size_t kMaxTextSize = 64 * 1024;
// Bounds the transfer only; VerifyDetachedSignature then insists on exactly 64 bytes.
const size_t kMaxSignatureDownload = 4096;

// Returns "" for a missing key or value, a type other than string and a failed read, so callers
// cannot tell these from an empty setting.
std::string ReadSetting(const char* name) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, KEY_READ, &key) != ERROR_SUCCESS) return "";
  std::string value;
  DWORD type = REG_NONE, size = 0;
  if (RegQueryValueExA(key, name, &type, nullptr, &size) == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
      size > 0) {
    value.resize(size);
    if (RegQueryValueExA(key, name, &type, value.data(), &size) != ERROR_SUCCESS) size = 0;
    // The size reported by the registry may count the terminator; cutting at the first NUL drops
    // it, and strnlen also copes with a value stored without one.
    value.resize(strnlen(value.data(), size));
  }
  RegCloseKey(key);
  return value;
}

std::string SettingOr(const char* name, const std::string& fallback) {
  std::string value = ReadSetting(name);
  return value.empty() ? fallback : value;
}

// The comparison is case-sensitive, and an address shorter than the prefix simply compares
// unequal.
bool IsHttps(const std::string& address) { return address.compare(0, 8, "https://") == 0; }

struct _Text {
  std::string data;
};

// The text collector: appends what arrives and logs the text so far.
size_t CollectText(char* data, size_t size, size_t count, void* context) {
  _Text* text = static_cast<_Text*>(context);
  // libcurl ends a transfer with a write error when the writer returns a count other than the
  // bytes it was given, so 0 means stop. What was collected before stays in data.
  if (!text) return 0;
  size_t bytes = size * count;
  if (text->data.size() + bytes > kMaxTextSize) return 0;  // ends the transfer
  text->data.append(data, bytes);
  DebugLog(1, "%s", text->data.c_str());
  return bytes;
}

int ReportProgress(void*, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  DebugLog(1, "progress is %e of %e\n", static_cast<double>(received), static_cast<double>(total));
  // Any other value would make libcurl abort the transfer.
  return 0;
}

struct _Transfer {
  FILE* file = nullptr;
  size_t limit = 0;  // 0: none
  size_t written = 0;
};

size_t WriteFile(char* data, size_t size, size_t count, void* context) {
  _Transfer* transfer = static_cast<_Transfer*>(context);
  size_t bytes = size * count;
  // A block that would cross the limit is refused whole; a file of exactly limit bytes still
  // passes.
  if (transfer->limit && transfer->written + bytes > transfer->limit) return 0;
  transfer->written += bytes;
  // On a full disk fwrite returns less than bytes, which libcurl takes as a write error, so a
  // short file is never reported as complete.
  return fwrite(data, 1, bytes, transfer->file);
}

// One GET over https only (redirects too), with the peer's certificate and
// name checked. True when the transfer completed with a 2xx answer.
bool Fetch(const std::string& address, curl_write_callback writer, void* context, const std::string& caBundle) {
  if (!IsHttps(address)) return false;
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Without this a redirect followed below could leave https, since IsHttps has looked only at the
  // first address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Turns answers of 400 and above into a failed transfer, so an error page is not taken for a
  // version text or an installer.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on the total time, as an installer may be large. A transfer ends only after
  // 60 seconds below one byte per second.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // The check runs on a pool thread, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, context);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ReportProgress);
  // ReportProgress is called only while this option is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) DebugLog(1, "update request %s: %s\n", address.c_str(), curl_easy_strerror(result));
  curl_easy_cleanup(curl);
  return result == CURLE_OK;
}

bool FetchText(const std::string& address, _Text* text, const std::string& caBundle) {
  return Fetch(address, CollectText, text, caBundle);
}

// Downloads into path (created 0600, truncated); false, and nothing left
// behind, on any failure.
bool Download(const std::string& address, const std::string& path, size_t limit, const std::string& caBundle) {
  // The "x" makes the open fail when the path already exists, so callers must remove an old file
  // first. That existing file is left untouched, because the return comes before the unlink.
  FILE* file = fopen(path.c_str(), "wbx");
  if (!file) return false;
  _Transfer transfer;
  transfer.file = file;
  transfer.limit = limit;
  bool ok = Fetch(address, WriteFile, &transfer, caBundle);
  // Closing writes out the last buffered bytes, so a failure here means an incomplete file.
  if (fclose(file) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The name comes from the host and becomes part of a local path and of an address. Refusing
// slashes and a leading dot keeps the target inside the update folder.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxFileName || name[0] == '.') return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

bool ReadVersionNumbers(const char* text, _UpdateVersion* version, const char** rest) {
  int values[4] = {0, 0, 0, 0};
  const char* at = text;
  for (int i = 0; i < 4; ++i) {
    if (!isdigit(static_cast<unsigned char>(*at))) {
      if (i == 3) break;  // the build is optional
      return false;
    }
    long value = 0;
    while (isdigit(static_cast<unsigned char>(*at))) {
      value = value * 10 + (*at++ - '0');
      // Tested after each digit, so value stops growing soon after it passes the range of an int.
      if (value > 0x7FFFFFFF) return false;
    }
    values[i] = static_cast<int>(value);
    if (i < 3) {
      if (*at != '.') {
        if (i == 2) break;
        return false;
      }
      ++at;
    }
  }
  *version = {values[0], values[1], values[2], values[3]};
  *rest = at;
  return true;
}

// Hands the verified installer over: a package goes to the desktop's
// package installer, anything else is run as a program.
bool StartInstaller(const std::string& path) {
  bool package = path.size() > 4 && path.compare(path.size() - 4, 4, ".deb") == 0;
  // The download is created without execute permission, which a program needs and a package does
  // not.
  if (!package) chmod(path.c_str(), 0700);
  HINSTANCE started = ShellExecuteA(GetDesktopWindow(), nullptr, path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecute reports success with a value above 32; smaller ones are error codes.
  return reinterpret_cast<intptr_t>(started) > 32;
}

}  // namespace

bool IsAutoUpdateOn() {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, KEY_READ, &key) != ERROR_SUCCESS) return false;
  int32_t value = 0;
  DWORD type = REG_NONE, size = sizeof value;
  // A missing value or one that is not four bytes long counts as off. The number is read as
  // signed, so 0xFFFFFFFF is -1 and also means off.
  bool on = RegQueryValueExA(key, "Auto_Update", &type, &value, &size) == ERROR_SUCCESS && size == sizeof value &&
            value > 0;
  RegCloseKey(key);
  return on;
}

// Does nothing for a user who is not an administrator, or when the key does not exist, as it is
// opened and not created.
void SetAutoUpdate(bool on) {
  if (!IsUserAdministrator()) return;
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Quillmere", KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  DWORD value = on ? 1 : 0;
  RegSetValueExA(key, "Auto_Update", REG_DWORD, &value, sizeof value);
  RegCloseKey(key);
}

// Text after the numbers is ignored, so "5.2.1-beta" reads as 5.2.1.
bool ParseOwnVersion(const char* text, _UpdateVersion* version) {
  const char* rest = nullptr;
  return ReadVersionNumbers(text, version, &rest);
}

// Splits "5.2.1-setup.deb" into version 5.2.1 and file name "setup.deb". On false the version may
// already be written, but fileName is not.
bool ParseVersionAnswer(const std::string& answer, _UpdateVersion* version, std::string* fileName) {
  const char* rest = nullptr;
  if (!ReadVersionNumbers(answer.c_str(), version, &rest) || *rest != '-') return false;
  std::string name(rest + 1);
  // Only the first word counts; a line end or further lines after the name are dropped.
  size_t end = name.find_first_of("\r\n \t");
  if (end != std::string::npos) name.resize(end);
  if (!IsPlainFileName(name)) return false;
  *fileName = name;
  return true;
}

bool IsNewerVersion(const _UpdateVersion& answer, const _UpdateVersion& own) {
  // Major and minor share one number, so that minor decides only between equal majors: 5.10
  // becomes 0x0005000A and beats 5.9 at 0x00050009. Patch breaks a tie, and the build number plays
  // no part.
  uint32_t newer = (static_cast<uint32_t>(answer.major & 0xFFFF) << 16) | static_cast<uint32_t>(answer.minor & 0xFFFF);
  uint32_t current = (static_cast<uint32_t>(own.major & 0xFFFF) << 16) | static_cast<uint32_t>(own.minor & 0xFFFF);
  return newer > current || (newer == current && answer.patch > own.patch);
}

bool VerifyDetachedSignature(const std::string& filePath, const std::string& signature,
                             const std::string& publicKeyPem) {
  // The signature is the raw 64 bytes, not a hex or base64 text.
  if (signature.size() != kSignatureSize) return false;
  std::string data;
  if (!ReadWholeFile(filePath, &data)) return false;
  BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key) return false;
  bool valid = false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null one, and OpenSSL verifies it only in a
    // single call over the whole message. That is why the file is read into memory in full.
    valid = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(context);
  }
  EVP_PKEY_free(key);
  return valid;
}

DWORD RunUpdateCheck(void*) {
  if (!IsUserAdministrator() || !IsAutoUpdateOn()) return 0;
  // Required even when Update_Folder is set; without it the check ends here.
  std::string installDir = ReadSetting("Install_Dir");
  if (installDir.empty() || installDir.size() > 511) return 0;
  std::string host = SettingOr("Update_Host", kDefaultUpdateHost);
  std::string versionAddress = SettingOr("Update_Version_Url", host + "/version.php");
  std::string notesAddress = SettingOr("Update_Notes_Url", host + "/releasenotes.html");
  // The file name is appended directly, so a configured base must bring its own final slash.
  std::string downloadBase = SettingOr("Update_Download_Base", host + "/");
  std::string caBundle = ReadSetting("Update_CA_Bundle");
  std::string publicKey = SettingOr("Update_Public_Key", kDefaultPublicKey);
  std::string folder = SettingOr("Update_Folder", installDir + "/Updates");
  // Every address is https; any other ends the check before a byte is sent.
  if (!IsHttps(versionAddress) || !IsHttps(notesAddress) || !IsHttps(downloadBase)) {
    DebugLog(1, "update check: only https addresses are used\n");
    return 0;
  }

  _Text text;
  FetchText(versionAddress, &text, caBundle);
  if (text.data.size() < kMinimumAnswer) return 0;
  _UpdateVersion answer, own;
  std::string fileName;
  if (!ParseVersionAnswer(text.data, &answer, &fileName) || !ParseOwnVersion(kOwnVersion, &own)) return 0;
  if (!IsNewerVersion(answer, own)) return 0;

  std::string target = folder + "/" + fileName;
  if (target.size() > kMaxTargetPath) return 0;
  // An installer once downloaded and verified is not fetched or offered again.
  if (access(target.c_str(), R_OK) == 0) return 0;
  std::string address = downloadBase + fileName;
  // The 4 leaves room for the ".sig" added to the same address below.
  if (address.size() + 4 > kMaxDownloadAddress) return 0;
  mkdir(folder.c_str(), 0755);
  std::string signaturePath = target + ".sig";
  // A leftover signature would make the exclusive open in Download fail.
  unlink(signaturePath.c_str());
  bool downloaded = Download(address, target, 0, caBundle);
  bool verified = false;
  if (downloaded && Download(address + ".sig", signaturePath, kMaxSignatureDownload, caBundle)) {
    std::string signature;
    verified = ReadWholeFile(signaturePath, &signature) && VerifyDetachedSignature(target, signature, publicKey);
  }
  unlink(signaturePath.c_str());
  if (!verified) {
    // A failed or unverified download is not kept: the next start tries again.
    if (downloaded) DebugLog(1, "update check: %s is not signed by the publisher\n", fileName.c_str());
    // If it stayed, the access test above would take it for a verified installer at the next
    // start.
    unlink(target.c_str());
    return 0;
  }

  // CollectText appends, so without this the version answer would stand before the notes.
  text.data.clear();
  FetchText(notesAddress, &text, caBundle);
  char question[kMaxQuestion + 1];
  snprintf(question, sizeof question,
           "Quillmere version %d.%d.%d has been downloaded and is ready to be installed.\n\n%s\n\nClick 'Yes' to quit "
           "Quillmere and install the update.",
           answer.major, answer.minor, answer.patch, text.data.c_str());
  if (MessageBoxA(GetDesktopWindow(), question, "Quillmere - Update Available", MB_YESNO | MB_SETFOREGROUND) != IDYES)
    return 0;
  StartInstaller(target);
  // Posted rather than sent, so this thread does not wait for the window to shut down.
  if (HWND window = FindWindowA(kMainWindowClass, "Quillmere")) PostMessageA(window, WM_CLOSE, 0, 0);
  return 0;
}
