/*
 * Turns an strace log into a list of calls and judges from their order whether a file was replaced
 * durably. The launcher's options produce the log format that the expressions here rely on.
 * Reading rejoins calls that were split by another thread's output, then parseLine takes each line
 * apart and makes its paths absolute; lines it cannot match are dropped. The final check finds the
 * last successful rename over the target and looks before it for the temporary file's creation,
 * writes and flush, and after it for the directory's flush.
 */
#include "tests/support/syscall_trace.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>

namespace testing_support {
namespace {

const char* const kTraced =
    "trace=openat,open,creat,write,pwrite64,writev,fsync,fdatasync,rename,renameat,renameat2";

// "/tmp/x" gives "/tmp", "/x" gives "/", and "x" gives ".".
std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absoluteIn(const std::string& path, const std::string& directory) {
  if (path.empty() || path[0] == '/') return path;
  return directory + "/" + path;
}

std::string unquote(const std::string& quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // The backslash is skipped and the character after it kept, so an escaped quote or backslash
    // comes out as itself.
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out += quoted[i];
  }
  return out;
}

// "PID name(arguments) = result" with -y annotations such as 3</tmp/x>.
std::optional<Syscall> parseLine(const std::string& line, const std::string& workingDir) {
  // The result must be a number: a call logged with "?" does not match and gives nothing.
  static const std::regex kCall(R"(^(\d+)\s+([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+)(<([^>]*)>)?.*$)");
  std::smatch match;
  if (!std::regex_match(line, match, kCall)) return std::nullopt;
  Syscall call;
  call.pid = std::stoi(match[1]);
  call.name = match[2];
  call.arguments = match[3];
  call.result = std::stol(match[4]);
  call.resultPath = match[6];
  // A quoted argument, or a descriptor with the path it names.
  static const std::regex kPart(R"re("((?:[^"\\]|\\.)*)"|(?:\b\d+|AT_FDCWD)<([^>]*)>)re");
  // For renameat(AT_FDCWD</w>, "a", 5</d>, "b") the strings become /w/a and /d/b, as each path is
  // joined to the nearest descriptor on its left.
  std::string lastDirectory = workingDir;
  for (std::sregex_iterator it(call.arguments.begin(), call.arguments.end(), kPart), end; it != end; ++it) {
    if ((*it)[2].matched) {
      lastDirectory = (*it)[2];
      call.fdPaths.push_back(lastDirectory);
    } else {
      // A path relative to the directory descriptor before it, if any.
      call.strings.push_back(absoluteIn(unquote((*it)[1]), lastDirectory));
    }
  }
  return call;
}

bool isRename(const Syscall& call) {
  return call.name == "rename" || call.name == "renameat" || call.name == "renameat2";
}
bool isWrite(const Syscall& call) {
  return call.name == "write" || call.name == "pwrite64" || call.name == "writev";
}
bool isFlush(const Syscall& call) { return call.name == "fsync" || call.name == "fdatasync"; }
bool isOpen(const Syscall& call) {
  return call.name == "openat" || call.name == "open" || call.name == "creat";
}

bool on(const Syscall& call, const std::string& path) {
  // The first descriptor is the one that a write or flush acts on.
  return !call.fdPaths.empty() && call.fdPaths[0] == path;
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace

std::vector<std::string> straceLauncher(const std::string& logPath) {
  for (const char* strace : {"/usr/bin/strace", "/bin/strace"}) {
    if (::access(strace, X_OK) == 0) {
      // -f follows child processes and threads, and -y adds the paths that parseLine needs. -s 0
      // leaves written data out of the log, while file names are still printed in full.
      return {strace, "-f", "-y", "-qq", "-s", "0", "-e", kTraced, "-o", logPath};
    }
  }
  return {};
}

std::vector<Syscall> readSyscallLog(const std::string& logPath, const std::string& workingDir) {
  std::vector<Syscall> calls;
  std::map<int, std::string> unfinished;  // per thread: the start of a call another one interrupted
  std::ifstream log(logPath);
  static const std::regex kResumed(R"(^(\d+)\s+<\.\.\. [a-z0-9_]+ resumed>(.*)$)");
  for (std::string line; std::getline(log, line);) {
    const std::string kUnfinished = " <unfinished ...>";
    std::smatch match;
    if (line.size() > kUnfinished.size() && line.ends_with(kUnfinished)) {
      // stoi stops after the leading process number, which is the key for finding the rest of the
      // call.
      unfinished[std::stoi(line)] = line.substr(0, line.size() - kUnfinished.size());
      continue;
    }
    if (std::regex_match(line, match, kResumed)) {
      int pid = std::stoi(match[1]);
      // "12 fsync(3</t>" and ") = 0" join to "12 fsync(3</t>) = 0", which then parses like an
      // uninterrupted call. It takes its place in the list where it finished.
      line = unfinished[pid] + std::string(match[2]);
      unfinished.erase(pid);
    }
    if (auto call = parseLine(line, workingDir)) calls.push_back(*call);
  }
  return calls;
}

std::vector<std::string> replacementProblems(const std::vector<Syscall>& calls, const std::string& target,
                                             std::size_t size, std::optional<mode_t> temporaryMode) {
  std::vector<std::string> problems;
  std::optional<std::size_t> rename;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (isRename(calls[i]) && calls[i].result == 0 && calls[i].strings.size() == 2 &&
        calls[i].strings[1] == target) {
      // A later match overwrites an earlier one, so the last replacement is the one examined.
      rename = i;
    }
    if (isWrite(calls[i]) && on(calls[i], target))
      problems.push_back("written in place: " + calls[i].arguments);
  }
  if (!rename) {
    problems.push_back("no rename over " + target);
    // The remaining checks need the temporary file's name, which comes from the rename.
    return problems;
  }
  const std::string temporary = calls[*rename].strings[0];

  std::size_t written = 0;
  std::optional<std::size_t> lastWrite;
  bool created = false;
  for (std::size_t i = 0; i < *rename; ++i) {
    const Syscall& call = calls[i];
    if (isOpen(call) && call.resultPath == temporary && call.arguments.find("O_CREAT") != std::string::npos) {
      created = true;
      // The mode is compared as text, so 0600 is looked for as ", 0600" after the open flags.
      if (temporaryMode && call.arguments.find(", " + octal(*temporaryMode)) == std::string::npos) {
        problems.push_back("temporary file not created with mode " + octal(*temporaryMode) + ": " +
                           call.arguments);
      }
    }
    // Partial writes add up: results of 4096 and 904 make 5000. Failed calls, with -1, do not
    // count.
    if (isWrite(call) && on(call, temporary) && call.result > 0) {
      written += static_cast<std::size_t>(call.result);
      lastWrite = i;
    }
  }
  if (!created) problems.push_back("the temporary file " + temporary + " was not created by this run");
  if (written != size) {
    problems.push_back(std::to_string(written) + " bytes written to " + temporary + ", not " +
                       std::to_string(size));
  }
  bool flushed = false;
  // A flush before the last write would not cover that write's data, so the search starts just
  // after it, or at the first call when nothing was written.
  for (std::size_t i = lastWrite ? *lastWrite + 1 : 0; i < *rename; ++i) {
    flushed = flushed || (isFlush(calls[i]) && on(calls[i], temporary) && calls[i].result == 0);
  }
  if (!flushed) problems.push_back(temporary + " not flushed between its last write and the rename");
  bool directoryFlushed = false;
  // The new name is an entry in the directory, so a flush made before the rename would not secure
  // it.
  for (std::size_t i = *rename + 1; i < calls.size(); ++i) {
    directoryFlushed =
        directoryFlushed || (isFlush(calls[i]) && on(calls[i], directoryOf(target)) && calls[i].result == 0);
  }
  if (!directoryFlushed)
    problems.push_back("the directory " + directoryOf(target) + " not flushed after the rename");
  return problems;
}

}  // namespace testing_support
