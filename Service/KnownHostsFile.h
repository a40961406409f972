// OpenSSH's known_hosts files (~/.ssh/known_hosts, /etc/ssh/ssh_known_hosts):
// lines "HOSTS KEYTYPE BASE64 [comment]" whose host field is a comma list of
// names and patterns ("[host]:port" for ports other than 22, "!" negates)
// or one hashed name "|1|SALT|HMAC-SHA1(SALT, name)" in Base64. A line may
// start with a marker: "@revoked" keys are refused for every host,
// "@cert-authority" lines are certificate authorities, which this client
// does not use (a note says so).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum KnownHostsVerdict {
  KnownHostsUnknown,  // no line names the host with a key of this type
  KnownHostsMatch,    // a line names the host with exactly this key
  KnownHostsChanged,  // lines name the host with keys of this type, none of them this key
  KnownHostsRevoked,  // the key is marked @revoked
};

struct _KnownHostsResult {
  KnownHostsVerdict verdict = KnownHostsUnknown;
  // The line that decided (the first offending one for a changed key).
  std::string file;
  int line = 0;
  std::vector<std::string> notes;
};

// Looks the key blob (its first string the key type) up for the name
// ("host", or "[host]:port", compared in lower case) in the files in order; missing files are
// skipped. A revoked key is refused wherever its @revoked line stands; else
// a match in any file decides; else a line with another key of the same
// type makes the key changed.
_KnownHostsResult CheckKnownHosts(const std::vector<std::string>& files, const std::string& name,
                                  const uint8_t* key, int keyLength);

// Whether a known_hosts host field names the host: a hashed entry or a comma
// list of patterns.
bool KnownHostsFieldMatches(const std::string& field, const std::string& name);

// The hashed form of a name, "|1|SALT|HASH", with the given salt (20 bytes).
std::string HashKnownHostName(const std::string& name, const uint8_t* salt, size_t saltLength);

// Appends "NAME KEYTYPE BASE64" (the name in lower case, hashed with a
// fresh salt when asked) to the file, making the file (0600) and its directory (0700)
// when they do not exist. False with the reason in *error.
bool AppendKnownHost(const std::string& file, const std::string& name, const uint8_t* key, int keyLength,
                     bool hashed, std::string* error);

// The key type a blob starts with ("ssh-ed25519"), or empty.
std::string KeyBlobType(const uint8_t* key, int keyLength);
// How ssh names a key type in its messages: "ED25519", "ECDSA", "RSA", "DSA".
std::string KeyTypeDisplayName(const std::string& type);
