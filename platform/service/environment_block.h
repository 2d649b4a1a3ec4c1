// Environment and argument vectors for exec: built before fork, so the child only reads them.
#pragma once

#include <string>
#include <vector>

namespace platform::service_internal {

// `env` ("NAME=value" entries) with `changes` applied: "NAME=value" sets NAME, a bare "NAME"
// removes it.
std::vector<std::string> WithChanges(std::vector<std::string> env,
                                     const std::vector<std::string>& changes);
// The process's environment with `changes` applied.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);
// Pointers into `v`, ending in nullptr; valid while `v` is unchanged.
std::vector<char*> CStringArray(std::vector<std::string>& v);

}  // namespace platform::service_internal
