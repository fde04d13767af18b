/*
 * Works out how many CPUs the process can really use. usableCpus starts from the machine's count,
 * replaces it with the affinity mask's when that can be read, and lowers it to the cgroup quota if
 * one is set. Files that are missing or not understood just mean no limit.
 */
#include "server/base/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace server {
namespace {

// The process's cgroup v2 folder, from the "0::/path" line of
// /proc/self/cgroup; empty on cgroup v1 or when there is none.
std::string cgroupFolder() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  }
  return {};
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tightest quota of the cgroup and the cgroups above it: each limits
// all below it.
std::optional<unsigned> cgroupCpus() {
  std::string folder = cgroupFolder();
  if (folder.empty()) return std::nullopt;
  std::optional<unsigned> tightest;
  // Climbs one folder at a time: "/sys/fs/cgroup/a/b", then "/sys/fs/cgroup/a", then the root,
  // where it stops after reading. The path always starts with that root, so the loop ends.
  for (;;) {
    if (auto cpus = cpusOfQuota(readSmallFile(folder + "/cpu.max"))) {
      tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
    }
    if (folder == "/sys/fs/cgroup") break;
    folder = folder.substr(0, folder.find_last_of('/'));
  }
  return tightest;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "max" fails, as do trailing characters and values too large for
  // 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<unsigned> cpusOfQuota(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number(cpuMax.substr(0, space));
  auto period = number(cpuMax.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2, and a quota of half a period
  // still gives 1.
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

unsigned usableCpus() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // On failure, such as a machine with more CPUs than the mask can hold, the count from above
  // stands.
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = std::max(1, CPU_COUNT(&mask));
  if (auto granted = cgroupCpus()) cpus = std::min(cpus, *granted);
  return std::max(1u, cpus);
}

}  // namespace server
