/*
 * Turns ignore text into a list of patterns and tests paths against that list. Adding text strips
 * each line's markers into flags and keeps the bare glob, with a shape that lets simple patterns
 * be compared as plain strings. A query walks the list in order, carrying the verdict so far, and
 * calls the recursive glob matcher only for the remaining shapes. Patterns must therefore be added
 * in order of precedence, later ones overriding earlier ones.
 */
#include "platform/ignore_patterns.hpp"

#include <cstddef>

#include "platform/text.hpp"

namespace {

// A "[...]" set at the start of `glob` (after the "["): whether `c` is in it,
// and how long the set is; 0 when the "[" opens no set.
std::size_t matchSet(std::string_view glob, char c, bool& inSet) {
  std::size_t i = 0;
  bool negated = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negated = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // A "]" in first place is a member, so "[]a]" holds "]" and "a".
  while (i < glob.size() && (glob[i] != ']' || first)) {
    first = false;
    char low = glob[i];
    if (low == '\\' && i + 1 < glob.size()) low = glob[++i];
    char high = low;
    // A "-" just before the closing "]" is an ordinary member, as in "[a-]".
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      high = glob[i + 2];
      if (high == '\\' && i + 3 < glob.size()) high = glob[i + 3], ++i;
      i += 2;
    }
    if (c >= low && c <= high) found = true;
    ++i;
  }
  if (i >= glob.size()) return 0;  // no closing "]": an ordinary "["
  // A "/" stays outside even a negated set, so "[!a]" cannot cross a folder boundary.
  inSet = found != negated && c != '/';
  return i + 1;
}

bool matchFrom(std::string_view glob, std::string_view text) {
  while (!glob.empty()) {
    char g = glob[0];
    if (g == '*') {
      bool doubled = glob.size() >= 2 && glob[1] == '*';
      if (doubled) {
        std::string_view rest = glob.substr(2);
        // "**/" matches no folder or any number of them.
        if (!rest.empty() && rest[0] == '/') {
          std::string_view after = rest.substr(1);
          if (matchFrom(after, text)) return true;
          for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '/' && matchFrom(after, text.substr(i + 1))) return true;
          }
          return false;
        }
        for (std::size_t i = 0; i <= text.size(); ++i) {
          if (matchFrom(rest, text.substr(i))) return true;
        }
        return false;
      }
      std::string_view rest = glob.substr(1);
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (matchFrom(rest, text.substr(i))) return true;
        if (i < text.size() && text[i] == '/') return false;
      }
      return false;
    }
    // Checked after the stars, since only they can match empty text.
    if (text.empty()) return false;
    if (g == '?') {
      if (text[0] == '/') return false;
      glob.remove_prefix(1);
      text.remove_prefix(1);
      continue;
    }
    if (g == '[') {
      bool inSet = false;
      // The length counts the "]" but not the "[", hence the extra 1 below; 0 falls through to
      // compare "[" literally.
      if (std::size_t length = matchSet(glob.substr(1), text[0], inSet)) {
        if (!inSet) return false;
        glob.remove_prefix(1 + length);
        text.remove_prefix(1);
        continue;
      }
    }
    if (g == '\\' && glob.size() > 1) {
      glob.remove_prefix(1);
      g = glob[0];
    }
    if (g != text[0]) return false;
    glob.remove_prefix(1);
    text.remove_prefix(1);
  }
  return text.empty();
}

// Trailing blanks go unless the last one is escaped.
std::string_view trimTrailingBlanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool globMatches(std::string_view glob, std::string_view text) { return matchFrom(glob, text); }

void IgnorePatterns::add(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = takeLine(text);
    // Must go before the blanks are trimmed, as a "\r" at the end would hide them.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimTrailingBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    Pattern pattern;
    if (line[0] == '!') {
      pattern.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pattern.foldersOnly = true;
      line.remove_suffix(1);
    }
    // Tested after the trailing "/" is gone and before the leading one goes: "build/" stays
    // unanchored, "/build" becomes anchored.
    if (line.find('/') != std::string_view::npos) pattern.anchored = true;
    if (!line.empty() && line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    pattern.glob = std::string(line);
    // "*.swp" leaves ".swp", free of special characters, so it becomes a suffix; "*.sw?" stays a
    // glob.
    std::string_view rest = line.substr(line[0] == '*' ? 1 : 0);
    if (rest.find_first_of("*?[\\") == std::string_view::npos)
      pattern.shape = line[0] == '*' ? Pattern::Shape::suffix : Pattern::Shape::literal;
    patterns_.push_back(std::move(pattern));
  }
}

// Judges this path alone, not its parents: with "build/", the file "build/x" is not excluded here,
// so a caller has to stop at the excluded folder.
bool IgnorePatterns::excludes(std::string_view relativePath, bool isFolder) const {
  std::size_t slash = relativePath.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
  bool excluded = false;
  for (const Pattern& pattern : patterns_) {
    if (pattern.foldersOnly && !isFolder) continue;
    if (excluded != pattern.negated) continue;  // this one cannot change the outcome
    std::string_view text = pattern.anchored ? relativePath : name;
    bool matches = false;
    switch (pattern.shape) {
      case Pattern::Shape::literal: matches = text == pattern.glob; break;
      case Pattern::Shape::suffix:
        // The length test keeps the unsigned subtraction below from wrapping when the text is
        // shorter than the suffix.
        matches = text.size() >= pattern.glob.size() - 1 &&
                  text.substr(text.size() - (pattern.glob.size() - 1)) ==
                      std::string_view(pattern.glob).substr(1) &&
                  (!pattern.anchored || text.find('/') == std::string_view::npos);
        break;
      case Pattern::Shape::glob: matches = globMatches(pattern.glob, text); break;
    }
    if (matches) excluded = !pattern.negated;
  }
  return excluded;
}
