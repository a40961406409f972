// The update check: once per start of the manager (not at logon), when an
// administrator has switched it on, ask the update host for the newest
// version; download a newer installer and its detached signature into the
// updates folder, verify the signature against the publisher's key, fetch
// the release notes and ask the user whether to quit and install.
//
// Settings, all under HKLM "SOFTWARE\Quillmere":
//   "Auto_Update"          4-byte number; the check runs when it is above 0
//   "Install_Dir"          the installation directory
//   "Update_Host"          the update host's root address (https:// only);
//                          its "/version.php", "/releasenotes.html" and root
//                          are the three addresses unless set one by one:
//   "Update_Version_Url", "Update_Notes_Url", "Update_Download_Base"
//   "Update_CA_Bundle"     a file of trusted certificates (private mirrors,
//                          tests); otherwise the system's
//   "Update_Public_Key"    the publisher's Ed25519 public key (PEM)
//   "Update_Folder"        where installers are kept; "<Install_Dir>/Updates"
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

// The shipped update host.
extern const char kDefaultUpdateHost[];

struct _UpdateVersion {
  int major, minor, patch, build;
};

// The thread-pool work item start-up queues; its argument is not used.
DWORD RunUpdateCheck(void* unused);

bool IsAutoUpdateOn();
// Only for an administrator; nothing is reported.
void SetAutoUpdate(bool on);

// "%d.%d.%d.%d" with the build optional (0).
bool ParseOwnVersion(const char* text, _UpdateVersion* version);
// "major.minor.patch.build-<file name>": false for anything else, and for a
// file name that is not a plain name (letters, digits, '.', '_', '+', '-',
// not starting with '.'), which would otherwise choose where the download
// is written.
bool ParseVersionAnswer(const std::string& answer, _UpdateVersion* version, std::string* fileName);
// Newer when (major, minor) as 16-bit numbers is greater, or equal with a
// greater patch; the build is not compared.
bool IsNewerVersion(const _UpdateVersion& answer, const _UpdateVersion& own);
// Whether signature (64 bytes, Ed25519) signs the whole file under the PEM
// public key.
bool VerifyDetachedSignature(const std::string& filePath, const std::string& signature, const std::string& publicKeyPem);
