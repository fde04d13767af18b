// How many CPUs the service may run on: the CPUs of its affinity mask (as
// taskset or systemd's CPUAffinity= set it), fewer when its cgroup's CPU
// quota (cpu.max, as a container's or systemd's CPUQuota= limit) grants
// less time than that. std::thread::hardware_concurrency() counts every CPU
// of the machine instead, and threads past these only wait for one another.
#pragma once

#include <optional>
#include <string_view>

namespace server {

// At least 1.
unsigned usableCpus();

// The CPUs that a cgroup v2 `cpu.max` text ("QUOTA PERIOD", or "max PERIOD"
// for none) grants, rounded up; nullopt when it sets no limit or is not
// understood.
std::optional<unsigned> cpusOfQuota(std::string_view cpuMax);

}  // namespace server
