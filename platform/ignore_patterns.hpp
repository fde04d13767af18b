// Which paths of a tracked folder stay out of it: patterns in gitignore's
// syntax, from a .vorlyignore file and a built-in list.
//
// One pattern per line; blank lines and lines starting with "#" are skipped
// (write "\#" for a leading "#"); trailing blanks go unless escaped with "\".
// "!" in front re-includes what an earlier pattern excluded (write "\!" for
// a leading "!"). A trailing "/" matches folders only. A pattern with a "/"
// elsewhere is anchored at the top of the tracked folder, one without a "/"
// matches a name at any depth. "*" matches anything but "/", "?" one
// character but "/", "[a-z]" and "[!a-z]" one character of (not of) a set,
// "**/" any number of folders, "/**" everything inside. The last pattern
// that matches decides. A path inside an excluded folder cannot be
// re-included, since the folder is not looked into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class IgnorePatterns {
 public:
  // Adds the patterns of a .vorlyignore text, after those added before.
  void add(std::string_view text);

  // Whether the path, relative to the top of the folder with "/" between
  // names, is excluded; `isFolder` tells whether it names a folder.
  bool excludes(std::string_view relativePath, bool isFolder) const;

 private:
  struct Pattern {
    std::string glob;  // without "!", leading "/" and trailing "/"
    bool negated = false;
    bool foldersOnly = false;
    bool anchored = false;  // matched against the whole path, not a name
    // Most patterns are a name or "*" and a name's end: matched without globbing.
    enum class Shape { glob, literal, suffix } shape = Shape::glob;
  };
  std::vector<Pattern> patterns_;
};

// The patterns that every tracked folder has before its own .vorlyignore:
// editors' swap and backup files and version-control folders.
inline constexpr std::string_view kBuiltInIgnorePatterns =
    "*.swp\n*.swo\n*~\n.#*\n.DS_Store\n.git/\n.hg/\n.svn/\n";

// Pure: gitignore's glob match of a whole text ("*" and "?" stop at "/").
bool globMatches(std::string_view glob, std::string_view text);
