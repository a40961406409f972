/*
 * Decides whether a presented host key is already known by reading known_hosts files line by line,
 * and adds new keys to such a file. A lookup lowers the name, splits a line on white space,
 * decodes its Base64 key and compares whole blobs, with the host field going through either the
 * hashed or the pattern comparison. A changed key is settled only after the last file. Appending
 * uses the same lower-casing, Base64 and HMAC helpers, so that the lookup can read its lines back.
 */
#include "Service/KnownHostsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Service/OpenSshConfig.h"

namespace {

const size_t kSha1Size = 20;

std::string Base64Encode(const uint8_t* data, size_t length) {
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte, which the resize drops
  // again. A 20-byte digest needs 4 * (22 / 3) = 28 characters, so 29 bytes are reserved.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(length));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

bool Base64Decode(const std::string& text, std::string* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string bytes(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts '=' padding as zero bytes, so they are taken off here. A 20-byte salt
  // is 28 characters with one '=': 21 bytes decoded, 20 kept.
  size_t padding = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  bytes.resize(static_cast<size_t>(length) - padding);
  *out = bytes;
  return true;
}

bool HmacSha1(const std::string& key, const std::string& data, std::string* digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &length))
    return false;
  digest->assign(reinterpret_cast<char*>(out), length);
  return true;
}

bool HashedFieldMatches(const std::string& field, const std::string& name) {
  // "|1|" SALT "|" HASH
  size_t bar = field.find('|', 3);
  // For a field shorter than three characters find gives npos, so it is rejected before any
  // substr.
  if (field.rfind("|1|", 0) != 0 || bar == std::string::npos) return false;
  std::string salt, hash, computed;
  if (!Base64Decode(field.substr(3, bar - 3), &salt) || !Base64Decode(field.substr(bar + 1), &hash)) return false;
  return HmacSha1(salt, name, &computed) && computed == hash;
}

// Host names are compared in lower case, as ssh writes and hashes them.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

}  // namespace

std::string KeyBlobType(const uint8_t* key, int keyLength) {
  if (!key || keyLength < 4) return "";
  uint32_t length = (uint32_t(key[0]) << 24) | (uint32_t(key[1]) << 16) | (uint32_t(key[2]) << 8) | key[3];
  // The big-endian length must fit in what follows its four bytes: 00 00 00 0b reads as 11 and
  // gives "ssh-ed25519" when the blob has at least 15 bytes. The first check keeps keyLength - 4
  // from going negative.
  if (length == 0 || length > static_cast<uint32_t>(keyLength - 4)) return "";
  return std::string(reinterpret_cast<const char*>(key + 4), length);
}

std::string KeyTypeDisplayName(const std::string& type) {
  if (type == "ssh-ed25519") return "ED25519";
  if (type.rfind("ecdsa-sha2-", 0) == 0) return "ECDSA";
  if (type == "ssh-rsa") return "RSA";
  if (type == "ssh-dss") return "DSA";
  return type;
}

bool KnownHostsFieldMatches(const std::string& field, const std::string& name) {
  if (field.rfind("|1|", 0) == 0) return HashedFieldMatches(field, name);
  std::vector<std::string> patterns;
  std::stringstream in(field);
  std::string pattern;
  while (std::getline(in, pattern, ',')) patterns.push_back(pattern);
  return MatchSshPatternList(name, patterns) == 1;
}

std::string HashKnownHostName(const std::string& name, const uint8_t* salt, size_t saltLength) {
  std::string key(reinterpret_cast<const char*>(salt), saltLength), digest;
  if (!HmacSha1(key, name, &digest)) return "";
  return "|1|" + Base64Encode(salt, saltLength) + "|" +
         Base64Encode(reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
}

_KnownHostsResult CheckKnownHosts(const std::vector<std::string>& files, const std::string& givenName,
                                  const uint8_t* key, int keyLength) {
  _KnownHostsResult result;
  const std::string name = Lower(givenName);
  std::string presented(reinterpret_cast<const char*>(key), keyLength > 0 ? static_cast<size_t>(keyLength) : 0);
  std::string type = KeyBlobType(key, keyLength);
  bool changed = false;
  std::string changedFile;
  int changedLine = 0;
  for (const std::string& file : files) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      // Counted before any line is skipped, so the number is the line's real place in the file.
      ++number;
      std::vector<std::string> fields = SplitFields(line);
      if (fields.empty() || fields[0][0] == '#') continue;
      std::string marker;
      if (fields[0][0] == '@') {
        marker = fields[0];
        fields.erase(fields.begin());
      }
      // Host field, key type and key must remain once a marker is gone; a lone marker ends here
      // too. The type in fields[1] is not compared: the one inside the blob counts.
      if (fields.size() < 3) continue;
      std::string blob;
      if (!Base64Decode(fields[2], &blob)) continue;  // old RSA1 lines, damaged lines
      // Stands before the host comparison, so that the name on a revoked line does not matter, and
      // returns at once because no other line can outrank it.
      if (marker == "@revoked") {
        if (blob == presented) {
          result.verdict = KnownHostsRevoked;
          result.file = file;
          result.line = number;
          return result;
        }
        continue;
      }
      if (!KnownHostsFieldMatches(fields[0], name)) continue;
      if (marker == "@cert-authority") {
        result.notes.push_back(file + " line " + std::to_string(number) +
                               ": @cert-authority lines are not used; host certificates are not checked");
        continue;
      }
      if (!marker.empty()) continue;
      if (blob == presented) {
        // A later @revoked line still refuses it.
        if (result.verdict != KnownHostsMatch) {
          result.verdict = KnownHostsMatch;
          result.file = file;
          result.line = number;
        }
        continue;
      }
      if (!changed && KeyBlobType(reinterpret_cast<const uint8_t*>(blob.data()), static_cast<int>(blob.size())) ==
                          type) {
        changed = true;
        changedFile = file;
        changedLine = number;
      }
    }
  }
  if (changed && result.verdict != KnownHostsMatch) {
    result.verdict = KnownHostsChanged;
    result.file = changedFile;
    result.line = changedLine;
  }
  return result;
}

bool AppendKnownHost(const std::string& file, const std::string& givenName, const uint8_t* key, int keyLength,
                     bool hashed, std::string* error) {
  const std::string name = Lower(givenName);
  std::string type = KeyBlobType(key, keyLength);
  // Also guarantees a positive keyLength for the Base64 step below.
  if (type.empty()) {
    *error = "the host key has no type";
    return false;
  }
  std::string field = name;
  if (hashed) {
    uint8_t salt[kSha1Size];
    if (RAND_bytes(salt, sizeof salt) != 1) {
      *error = "no random bytes for the hashed name";
      return false;
    }
    field = HashKnownHostName(name, salt, sizeof salt);
  }
  std::string line = field + " " + type + " " + Base64Encode(key, static_cast<size_t>(keyLength)) + "\n";

  size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string directory = file.substr(0, slash);
    // Makes one directory level only, so its parent must exist. A directory that is already there
    // is no error.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make " + directory + ": " + strerror(errno);
      return false;
    }
  }
  // Read access serves the last-byte check below, and O_APPEND puts the write at the file's end
  // wherever the offset stands. The mode applies only when the file is created.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + file + ": " + strerror(errno);
    return false;
  }
  // A last line without its newline gets one first.
  struct stat info = {};
  if (fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') line = "\n" + line;
  }
  // One write carries the whole line, with any newline put before it; a short count is reported as
  // failure.
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (!ok) *error = "cannot write " + file + ": " + strerror(errno);
  close(fd);
  return ok;
}
