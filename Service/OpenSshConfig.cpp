/*
 * Resolves one host name to a set of raw settings by walking configuration lines in order of
 * precedence. ResolveSshConfig clears the result and runs one ReaderT over the command line's
 * options, then the files. Each line is split, then switches its block on or off, pulls in further
 * files, or goes to Apply. Apply fills only what is still unset, so the order of reading is what
 * decides between sources. The pattern, splitting and path functions at the end keep no state and
 * can be called on their own.
 */
#include "Service/OpenSshConfig.h"

#include <glob.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

// Include files that include others: as deep as ssh goes.
const int kMaxIncludeDepth = 16;

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char
// above 127 can have.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Walks name and pattern together and recurses only at a star, trying the rest of the pattern at
// each remaining position. For "web.lan" and "*.lan" the rest ".lan" fails at 'w', 'e' and 'b' and
// matches at the dot.
bool MatchFrom(const char* name, const char* pattern) {
  for (;;) {
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      // A star at the end takes whatever is left, even nothing, so "web*" matches "web".
      if (*pattern == '\0') return true;
      // The empty tail of the name need not be tried: the pattern left here starts with something
      // other than a star, which needs a character.
      for (const char* at = name; *at; ++at)
        if (MatchFrom(at, pattern)) return true;
      return false;
    }
    if (*name == '\0') return false;
    if (*pattern != '?' && tolower(static_cast<unsigned char>(*pattern)) != tolower(static_cast<unsigned char>(*name)))
      return false;
    ++name;
    ++pattern;
  }
}

// A time as ssh writes it: seconds, or numbers with s, m, h, d or w after
// them ("1m30s"). False for anything else.
bool ParseSshTime(const std::string& text, int* seconds) {
  if (text.empty()) return false;
  long total = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = at;
    long value = 0;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + (text[at] - '0');
      // Checked after every digit, so a long run of digits stops here before value can overflow.
      if (value > 100000000) return false;
      ++at;
    }
    // A unit without a number before it, as in "m" or "5mm", is refused.
    if (at == start) return false;
    // Digits that end the text count as seconds, so "1m30" gives the same 90 as "1m30s".
    long unit = 1;
    if (at < text.size()) {
      switch (tolower(static_cast<unsigned char>(text[at]))) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 604800; break;
        default: return false;
      }
      ++at;
    }
    // "1m30s" adds 1 * 60, then 30 * 1, which makes 90. The limit below is tested after each part,
    // so the final cast to int cannot lose anything.
    total += value * unit;
    if (total > 0x7fffffff) return false;
  }
  *seconds = static_cast<int>(total);
  return true;
}

// Accepts the four words in any case. On any other text it returns false and leaves *flag as it
// was.
bool ParseFlag(const std::string& text, int* flag) {
  std::string value = Lower(text);
  if (value == "yes" || value == "true") *flag = 1;
  else if (value == "no" || value == "false") *flag = 0;
  else return false;
  return true;
}

// Carries the state of one resolution across all its sources. Each read adds to the same config,
// so callers must read the source with the highest precedence first and stop at the first false,
// by which time *error is set.
class ReaderT {
 public:
  ReaderT(const _SshConfigSources& sources, const std::string& host, _SshConfig* config,
          std::vector<std::string>* notes, std::string* error)
      : sources_(sources), host_(Lower(host)), config_(config), notes_(notes), error_(error) {}

  bool ReadCommandLine() {
    for (const std::string& line : sources_.commandLine) {
      // Starts afresh for each option, so a Host line given as one option does not switch off the
      // next.
      bool active = true;
      // Number 0 keeps a line number out of Fail's messages, and userFile true makes a relative
      // Include look below ~/.ssh.
      if (!ReadLine(line, "command line", 0, true, &active, false, 0)) return false;
    }
    return true;
  }

  // A file as the user's (relative includes below ~/.ssh) or the system's
  // (below /etc/ssh). A missing file reads as empty unless required.
  bool ReadFile(const std::string& path, bool userFile, bool required, bool neverMatch, int depth) {
    std::ifstream in(path);
    if (!in) {
      if (required) *error_ = "cannot read the configuration file " + path;
      return !required;
    }
    // As ssh: a user's file that another user may change is not trusted.
    struct stat info = {};
    // Root and the user are accepted as owners, and 022 picks the write bits of group and others:
    // mode 0644 passes, 0664 does not. The system's files skip this test. Included files inherit
    // userFile and so are tested too.
    if (userFile && stat(path.c_str(), &info) == 0 &&
        ((info.st_uid != 0 && info.st_uid != getuid()) || (info.st_mode & 022) != 0)) {
      *error_ = "bad owner or permissions on " + path + " (it must be the user's own, writable by nobody else)";
      return false;
    }
    // Each file starts in the state of the line that included it.
    bool active = !neverMatch;
    std::string line;
    int number = 0;
    // A carriage return before the newline stays in the line, but SplitSshConfigLine treats it as
    // white space, so files with CRLF line ends read alike.
    while (std::getline(in, line)) {
      ++number;
      // active is passed by address because a Host or Match line changes it for the lines that
      // follow in this file. It is local to the call, so an included file cannot alter the block
      // that included it.
      if (!ReadLine(line, path, number, userFile, &active, neverMatch, depth)) return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& where, int number, const std::string& text) {
    *error_ = number > 0 ? where + " line " + std::to_string(number) + ": " + text : where + ": " + text;
    return false;
  }

  // Handles the keywords that steer the reading before it looks at *active, since they must work
  // inside a block that is off. All other keywords count only while the block is on.
  bool ReadLine(const std::string& line, const std::string& where, int number, bool userFile, bool* active,
                bool neverMatch, int depth) {
    std::string keyword;
    std::vector<std::string> args;
    // Comes before the test for an active block, so an unterminated quote is an error even under a
    // Host that does not match.
    if (!SplitSshConfigLine(line, &keyword, &args)) return Fail(where, number, "unterminated quote");
    if (keyword.empty()) return true;
    keyword = Lower(keyword);
    // Each Host line sets the state anew, whatever the block before it was. Only a result of 1
    // switches it on: 0 (no match) and -1 (a negated match) both leave it off, and neverMatch
    // overrules even a match.
    if (keyword == "host") {
      *active = !neverMatch && MatchSshPatternList(host_, args) == 1;
      return true;
    }
    if (keyword == "match") {
      // Its criteria (exec, canonical, originalhost...) are not evaluated:
      // the block is skipped rather than guessed at.
      notes_->push_back(where + " line " + std::to_string(number) +
                        ": \"Match\" blocks are not supported; the lines up to the next Host or Match are ignored");
      *active = false;
      return true;
    }
    // Also followed from a block that is off, so that errors of form in the included files still
    // surface; their settings are then not applied.
    if (keyword == "include") return Include(args, where, number, userFile, *active && !neverMatch, depth);
    // Values in a block that is off are not checked: "Port abc" there is no error.
    if (!*active) return true;
    return Apply(keyword, args, where, number);
  }

  bool Include(const std::vector<std::string>& args, const std::string& where, int number, bool userFile,
               bool active, int depth) {
    // The files ResolveSshConfig opens have depth 0, so 16 levels may follow. This also ends a
    // file that includes itself.
    if (depth + 1 > kMaxIncludeDepth) return Fail(where, number, "Include nested too deeply");
    if (args.empty()) return Fail(where, number, "Include without a file");
    for (const std::string& arg : args) {
      std::string pattern = arg;
      // substr(1) drops only the tilde and keeps the slash: with home "/home/me", "~/x" becomes
      // "/home/me/x".
      if (pattern.rfind("~/", 0) == 0) pattern = sources_.home + pattern.substr(1);
      else if (pattern[0] != '/') pattern = (userFile ? sources_.home + "/.ssh/" : std::string("/etc/ssh/")) + pattern;
      glob_t found = {};
      // Without flags glob returns its matches sorted, which fixes which file's value comes first.
      // A pattern that matches nothing gives a non-zero result and is passed over without an
      // error.
      int rc = glob(pattern.c_str(), 0, nullptr, &found);
      if (rc == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
          // An Include in a block that does not apply reads its files
          // without letting their Host lines switch anything on.
          if (!ReadFile(found.gl_pathv[i], userFile, false, !active, depth + 1)) {
            // The matches belong to glob's own allocation, so the early return has to release them
            // too.
            globfree(&found);
            return false;
          }
        }
      }
      globfree(&found);
    }
    return true;
  }

  // Stores one setting of an active block; the keyword must already be in lower case. A value is
  // checked even when its field is already set, so a bad one further down still fails the
  // resolution. IdentityFile differs from the rest in that every line is added.
  bool Apply(const std::string& keyword, const std::vector<std::string>& args, const std::string& where,
             int number) {
    // Reads args[0], so it may be called only after the test for empty args below. A value of ""
    // leaves the field unset, and a later line can still fill it.
    auto first = [&](std::string* field) {
      if (field->empty()) *field = args[0];
    };
    if (args.empty()) {
      // ssh refuses a keyword without a value; one we do not use stays ignored.
      static const char* const kUsed[] = {"hostname", "user", "port", "identityfile", "identitiesonly",
                                          "proxyjump", "connecttimeout", "serveraliveinterval",
                                          "stricthostkeychecking", "userknownhostsfile", "globalknownhostsfile",
                                          "hashknownhosts"};
      for (const char* used : kUsed)
        if (keyword == used) return Fail(where, number, keyword + " needs a value");
      return true;
    }
    if (keyword == "hostname") first(&config_->hostName);
    else if (keyword == "user") first(&config_->user);
    else if (keyword == "proxyjump") first(&config_->proxyJump);
    else if (keyword == "identityfile") config_->identityFiles.push_back(args[0]);
    else if (keyword == "port") {
      char* end = nullptr;
      long port = strtol(args[0].c_str(), &end, 10);
      // *end catches trailing text such as "22x". An empty value parses as 0 and falls to the
      // range test.
      if (*end || port <= 0 || port > 65535) return Fail(where, number, "bad port '" + args[0] + "'");
      if (config_->port < 0) config_->port = static_cast<int>(port);
    } else if (keyword == "identitiesonly" || keyword == "hashknownhosts") {
      int flag = 0;
      if (!ParseFlag(args[0], &flag)) return Fail(where, number, "bad value '" + args[0] + "' for " + keyword);
      int* field = keyword == "identitiesonly" ? &config_->identitiesOnly : &config_->hashKnownHosts;
      // Unset is -1, not 0, so an earlier "no" holds against a later "yes".
      if (*field < 0) *field = flag;
    } else if (keyword == "connecttimeout" || keyword == "serveraliveinterval") {
      // "none" leaves this at -1, the same as not set, so a later line with a time can still
      // apply.
      int seconds = -1;
      if (Lower(args[0]) != "none" && !ParseSshTime(args[0], &seconds))
        return Fail(where, number, "bad time '" + args[0] + "' for " + keyword);
      int* field = keyword == "connecttimeout" ? &config_->connectTimeout : &config_->serverAliveInterval;
      if (*field < 0) *field = seconds;
    } else if (keyword == "stricthostkeychecking") {
      std::string value = Lower(args[0]);
      // Synonyms are folded before the check, so the field only ever holds one of the four words
      // tested below.
      if (value == "true") value = "yes";
      else if (value == "false" || value == "off") value = "no";
      if (value != "yes" && value != "no" && value != "ask" && value != "accept-new")
        return Fail(where, number, "bad value '" + args[0] + "' for StrictHostKeyChecking");
      if (config_->strictHostKeyChecking.empty()) config_->strictHostKeyChecking = value;
    } else if (keyword == "userknownhostsfile" || keyword == "globalknownhostsfile") {
      std::vector<std::string>* field =
          keyword == "userknownhostsfile" ? &config_->userKnownHostsFiles : &config_->globalKnownHostsFiles;
      // The first line gives the whole list; files from later lines are not added to it.
      if (field->empty()) *field = args;
    }
    // Every other keyword is one this client has no use for.
    return true;
  }

  // A reference, so the caller's sources must outlive the reader.
  const _SshConfigSources& sources_;
  std::string host_;
  _SshConfig* config_;
  std::vector<std::string>* notes_;
  std::string* error_;
};

}  // namespace

bool MatchSshPattern(const std::string& name, const std::string& pattern) {
  return MatchFrom(name.c_str(), pattern.c_str());
}

// Goes through the whole list even after a match, because a negated pattern anywhere overrules it.
// For "db*" and "!db1", the name "db2" gives 1 and "db1" gives -1. A list of negated patterns
// alone can never give 1.
int MatchSshPatternList(const std::string& name, const std::vector<std::string>& patterns) {
  int result = 0;
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && pattern[0] == '!') {
      if (MatchSshPattern(name, pattern.substr(1))) return -1;
    } else if (MatchSshPattern(name, pattern)) {
      result = 1;
    }
  }
  return result;
}

// Moves one index over the line: keyword, optional '=', then the arguments. Both outputs are
// cleared first, so nothing from an earlier line remains.
bool SplitSshConfigLine(const std::string& line, std::string* keyword, std::vector<std::string>* arguments) {
  keyword->clear();
  arguments->clear();
  size_t at = 0;
  // Includes the bounds check, so the skipping loops stop at the end of the line.
  auto space = [&](size_t i) { return i < line.size() && isspace(static_cast<unsigned char>(line[i])); };
  while (space(at)) ++at;
  // A '#' starts a comment only as the first character that is not white space; further on it is
  // part of an argument.
  if (at >= line.size() || line[at] == '#') return true;
  size_t start = at;
  while (at < line.size() && !space(at) && line[at] != '=') ++at;
  *keyword = line.substr(start, at - start);
  while (space(at)) ++at;
  // Only one '=' is taken as the separator; a second one becomes part of the first argument.
  if (at < line.size() && line[at] == '=') {
    ++at;
    while (space(at)) ++at;
  }
  while (at < line.size()) {
    std::string argument;
    // Quotes group only at the start of an argument: "a b" in quotes is one argument and "" an
    // empty one, while a quote inside a word is an ordinary character.
    if (line[at] == '"') {
      size_t close = line.find('"', at + 1);
      if (close == std::string::npos) return false;
      argument = line.substr(at + 1, close - at - 1);
      at = close + 1;
    } else {
      start = at;
      while (at < line.size() && !space(at)) ++at;
      argument = line.substr(start, at - start);
    }
    arguments->push_back(argument);
    while (space(at)) ++at;
  }
  return true;
}

// Builds the result in a local string and assigns *path only on success. Inserted values are not
// scanned again, so a '%' in the home directory stays as it is. "~/.ssh/%h" with home "/home/me"
// and host "db1" gives "/home/me/.ssh/db1".
bool ExpandSshPath(const std::string& text, const _SshTokens& tokens, std::string* path, std::string* error) {
  std::string out;
  size_t at = 0;
  if (text == "~" || text.rfind("~/", 0) == 0) {
    out = tokens.home;
    // Skips only the tilde; the slash after it is copied by the loop.
    at = 1;
  } else if (!text.empty() && text[0] == '~') {
    *error = "'" + text + "': only ~ for the own home directory is understood";
    return false;
  }
  for (; at < text.size(); ++at) {
    if (text[at] != '%') {
      out += text[at];
      continue;
    }
    // Steps onto the token's letter; the loop's own increment then moves past it.
    if (++at >= text.size()) {
      *error = "'" + text + "' ends in a lone %";
      return false;
    }
    switch (text[at]) {
      case '%': out += '%'; break;
      case 'd': out += tokens.home; break;
      case 'u': out += tokens.localUser; break;
      case 'h': out += tokens.host; break;
      case 'r': out += tokens.remoteUser; break;
      case 'n': out += tokens.alias; break;
      case 'p': out += std::to_string(tokens.port); break;
      case 'i': out += tokens.uid; break;
      case 'l': out += tokens.localHost; break;
      default:
        *error = "'" + text + "': unknown token %" + text[at];
        return false;
    }
  }
  *path = out;
  return true;
}

// On false, *config may hold the values read before the error. *notes is added to, not cleared.
bool ResolveSshConfig(const _SshConfigSources& sources, const std::string& host, _SshConfig* config,
                      std::vector<std::string>* notes, std::string* error) {
  *config = _SshConfig();
  ReaderT reader(sources, host, config, notes, error);
  if (!reader.ReadCommandLine()) return false;
  if (!sources.configFile.empty()) {
    std::string file = sources.configFile;
    if (file.rfind("~/", 0) == 0) file = sources.home + file.substr(1);
    // Treated as a user's file, so the owner test and includes below ~/.ssh apply, and required,
    // so a missing file is an error.
    return reader.ReadFile(file, true, true, false, 0);
  }
  // Without a home directory there is no user's file to look for, and reading goes on with the
  // system's.
  if (!sources.home.empty() && !reader.ReadFile(sources.home + "/.ssh/config", true, false, false, 0)) return false;
  return sources.systemFile.empty() || reader.ReadFile(sources.systemFile, false, false, false, 0);
}
