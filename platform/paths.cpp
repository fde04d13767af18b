#include "platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/home.hpp"

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer take an element away
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps the ".." that climb above its start.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<std::string> systemWorkingDirectory() {
  std::string buffer(256, '\0');
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// The non-empty ones of the two paths joined by "/" and cleaned; "" when both are empty.
std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return cleanPath(second);
  if (second.empty()) return cleanPath(first);
  std::string joined(first);
  joined += '/';
  joined += second;
  return cleanPath(joined);
}

}  // namespace

std::optional<std::string> workingDirectory() {
  // $PWD keeps the names the user sees (symbolic links not resolved), so it
  // is preferred whenever it still names the current directory.
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat fromEnvironment, current;
    if (::stat(pwd, &fromEnvironment) == 0 && ::stat(".", &current) == 0 && sameFile(fromEnvironment, current)) {
      return std::string(pwd);
    }
  }
  return systemWorkingDirectory();
}

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::optional<std::string> directory = workingDirectory();
  if (!directory) return "";
  return joinPath(*directory, path);
}

namespace {
// Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "~" + text.
std::string tildeBefore(std::string_view rest) {
  std::string text = "~";
  text += rest;
  return text;
}
}  // namespace

std::string replaceHomePrefix(std::string_view absolute, std::string_view home) {
  if (home.empty()) return std::string(absolute);
  std::string cleanHome = cleanPath(home);
  if (absolute == cleanHome) return "~";
  if (cleanHome == "/") {
    // Every absolute path lies below the root: "~/etc/hosts" expands back.
    if (!absolute.empty() && absolute[0] == '/') return tildeBefore(absolute);
    return std::string(absolute);
  }
  if (absolute.size() > cleanHome.size() && absolute.substr(0, cleanHome.size()) == cleanHome &&
      absolute[cleanHome.size()] == '/') {
    return tildeBefore(absolute.substr(cleanHome.size()));
  }
  return std::string(absolute);
}

std::string homeRelativeForm(std::string_view typedPath) {
  std::string absolute = absolutePath(typedPath);
  Result<std::string> home = homeDirectory();
  if (!home.ok()) return absolute;
  return replaceHomePrefix(absolute, home.value());
}

Result<std::string> expandHomeIn(std::string_view path, std::string_view home) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') {
    return Error{"cannot expand user-specific home dir"};
  }
  return joinPath(home, path.substr(1));
}

Result<std::string> expandHome(std::string_view path) {
  // Only a path that expansion would really join asks for the home directory.
  Result<std::string> unchangedOrFailed = expandHomeIn(path, "");
  if (path.empty() || path[0] != '~' || !unchangedOrFailed.ok()) return unchangedOrFailed;
  Result<std::string> home = homeDirectory();
  if (!home.ok()) return home.error();
  return expandHomeIn(path, home.value());
}
