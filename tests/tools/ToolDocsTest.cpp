// The manual pages render without a warning and name every option the
// tools' --help shows; the bash completion loads and completes commands,
// mount options and saved drives' names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;

// Each name serves as the stem of the page's file name and as the name expected in its NAME
// section.
const char* const kPages[] = {"quillmere",        "quillmere-fsd",    "quillmere-sftp",    "quillmere-mount",
                              "quillmere-drives", "quillmere-install", "quillmere-net"};

std::string PagePath(const std::string& page) { return std::string(QUILLMERE_MAN_DIR) + "/" + page + ".1"; }

// The page as man shows it, as plain text.
std::string Rendered(const std::string& page) {
  // The path is passed as $1, so the shell does not interpret it; the "sh" before it becomes $0.
  // The fixed width keeps line breaks the same on any terminal, and col -b removes the
  // overstriking that would split words for the searches.
  CommandResult shown = RunCommand({"sh", "-c", "MANWIDTH=100 man -l -- \"$1\" | col -b", "sh", PagePath(page)});
  return shown.out;
}

TEST(ToolDocsTest, EveryPageRendersWithoutWarnings) {
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(testsupport::FileExists(PagePath(page)));
    // -z drops the formatted output and -t runs tbl first. Warnings go to standard error and need
    // not change the exit status, hence the check that err is empty.
    CommandResult groff = RunCommand({"groff", "-ww", "-z", "-man", "-t", PagePath(page)});
    EXPECT_EQ(groff.exitCode, 0);
    EXPECT_EQ(groff.err, "");
    CommandResult man = RunCommand({"man", "--warnings=w", "-l", PagePath(page)});
    EXPECT_EQ(man.exitCode, 0);
    EXPECT_EQ(man.err, "");
    std::string text = Rendered(page);
    // The seven spaces are the indentation man gives a section's text.
    EXPECT_NE(text.find("NAME\n       " + std::string(page) + " - "), std::string::npos) << text;
    // The version comes from the build.
    EXPECT_NE(text.find(std::string("Quillmere ") + QUILLMERE_VERSION_TEXT), std::string::npos) << text;
  }
}

TEST(ToolDocsTest, EachToolsPageNamesEveryOptionOfItsHelp) {
  const struct {
    const char* page;
    std::string program;
  } tools[] = {
      {"quillmere-sftp", QUILLMERE_SFTP_TOOL},
      {"quillmere-mount", QUILLMERE_MOUNT_TOOL},
      {"quillmere-drives", QUILLMERE_DRIVES_TOOL},
      {"quillmere-install", QUILLMERE_INSTALL_TOOL},
      {"quillmere-net", QUILLMERE_NET_TOOL},
  };
  // Group 2 is the option and group 1 the character before it, so that a hyphen inside a word does
  // not count: "[--auth" gives "--auth", while "read-only" gives nothing.
  const std::regex option("(^|[ ,|\\[])(--[a-z0-9][a-z0-9-]*|-[a-zA-Z])\\b");
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.page);
    CommandResult help = RunCommand({tool.program, "--help"});
    ASSERT_EQ(help.exitCode, 0);
    std::string text = Rendered(tool.page);
    std::set<std::string> options;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it)
      options.insert((*it)[2]);
    // Guards the loop below, which would pass without checking anything if the pattern found no
    // options.
    EXPECT_GE(options.size(), 3u) << help.out;
    for (const std::string& name : options) EXPECT_NE(text.find(name), std::string::npos) << name << " in\n" << text;
  }
}

// What the completion offers for a command line; the cursor is on its
// last word.
std::string Complete(const std::string& function, const std::vector<std::string>& words) {
  // Single quotes keep an empty word as a word of its own; a word must not contain a single quote
  // itself. For quillmere-sftp and --ver the array holds two words and COMP_CWORD is 1. words must
  // not be empty, or the index would wrap around.
  std::string array;
  for (const std::string& word : words) array += " '" + word + "'";
  // Sets by hand the variables bash fills in before it calls a completion function, calls the
  // function and prints COMPREPLY one entry per line. With nothing to offer, printf still prints a
  // single line end.
  std::string script = "source \"$1\" || exit 3; COMP_WORDS=(" + array + "); COMP_CWORD=" +
                       std::to_string(words.size() - 1) + "; " + function +
                       "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  CommandResult result = RunCommand({"bash", "--norc", "--noprofile", "-c", script, "bash", QUILLMERE_COMPLETION});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return result.out;
}

TEST(ToolDocsTest, BashCompletionLoadsAndCompletes) {
  // complete -p fails if one of the names has no completion registered.
  CommandResult loaded =
      RunCommand({"bash", "--norc", "--noprofile", "-c",
                  "source \"$1\" && complete -p quillmere-sftp quillmere-mount quillmere-drives quillmere-install",
                  "bash", QUILLMERE_COMPLETION});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_EQ(loaded.err, "");
  // The command name comes last on a line of complete -p, so the line end keeps a longer name from
  // matching.
  for (const char* tool : {"quillmere-sftp", "quillmere-mount", "quillmere-drives", "quillmere-install"})
    EXPECT_NE(loaded.out.find(std::string(" ") + tool + "\n"), std::string::npos) << loaded.out;

  // The saved drives' names come from quillmere-drives on the PATH.
  const std::string bin = std::string(QUILLMERE_DRIVES_TOOL).substr(0, std::string(QUILLMERE_DRIVES_TOOL).rfind('/'));
  // RunCommand hands on this process's environment, so the change reaches the bash that Complete
  // starts.
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  // Two names that share "ho": completing "ho" must offer both, and neither of them twice.
  ASSERT_EQ(RunCommand({QUILLMERE_DRIVES_TOOL, "add", "home", "--server", "h", "--user", "u"}).exitCode, 0);
  ASSERT_EQ(RunCommand({QUILLMERE_DRIVES_TOOL, "add", "hobby", "--server", "h", "--user", "u"}).exitCode, 0);

  // offered is the complete answer in sorted order, not a part of it, so a new command or option
  // that shares a prefix used here changes the expected text. The "q" case expects "Q": a drive
  // letter typed in lower case is offered in upper case.
  const struct {
    const char* function;
    std::vector<std::string> words;
    const char* offered;
  } cases[] = {
      {"_quillmere_sftp", {"quillmere-sftp", "u@h", "re"}, "realpath\n"},
      {"_quillmere_sftp", {"quillmere-sftp", "-p", "22", "u@h", "g"}, "get\n"},
      {"_quillmere_sftp", {"quillmere-sftp", "--auth", "k"}, "keyboard-interactive\n"},
      {"_quillmere_sftp", {"quillmere-sftp", "--ver"}, "--version\n"},
      {"_quillmere_mount", {"quillmere-mount", "-o", "r"}, "ro\nrw\n"},
      {"_quillmere_mount", {"quillmere-mount", "u@h", "q"}, "Q\n"},
      {"_quillmere_drives", {"quillmere-drives", "re"}, "remove\nrename\n"},
      {"_quillmere_drives", {"quillmere-drives", "edit", "ho"}, "hobby\nhome\n"},
      {"_quillmere_drives", {"quillmere-drives", "edit", "home", "--no-p"}, "--no-proxy\n"},
      {"_quillmere_drives", {"quillmere-drives", "list", "--j"}, "--json\n"},
      {"_quillmere_install", {"quillmere-install", "--q"}, "--query\n"},
  };
  // line only labels a failure with the words that were completed.
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    std::string offered = Complete(c.function, c.words);
    // compgen gives the words in its own order; sorted for the comparison.
    CommandResult sorted = RunCommand({"sort"}, offered);
    EXPECT_EQ(sorted.out, c.offered) << line;
  }
}

}  // namespace
