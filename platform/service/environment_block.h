// Environment and argument vectors for exec: built before fork, so the child only reads them.
#pragma once

#include <string>
#include <vector>

namespace platform::service_internal {

// The process's environment with `changes` applied: "NAME=value" sets NAME, a bare "NAME" removes
// it; inherited variables starting with drop_prefix (when not empty) are left out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes,
                                         const std::string& drop_prefix = "");
// Pointers into `v`, ending in nullptr; valid while `v` is unchanged.
std::vector<char*> CStringArray(std::vector<std::string>& v);

}  // namespace platform::service_internal
