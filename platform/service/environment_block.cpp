/*
 * Builds environment and argument vectors for exec. WithChanges removes every entry named by each
 * change and appends the change when it has a value. EnvironmentWith starts from environ, and
 * CStringArray turns strings into a nullptr-ended pointer array.
 */
#include "platform/service/environment_block.h"

#include <algorithm>

extern char** environ;

namespace platform::service_internal {
namespace {

// With no '=', find returns npos and the whole string is the name, which is how a bare "NAME"
// becomes a removal.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> WithChanges(std::vector<std::string> env,
                                     const std::vector<std::string>& changes) {
  for (const auto& change : changes) {
    const std::string name = NameOf(change);
    // Every entry with that name goes: two "A=1" entries plus the change "A=2" leave one "A=2", at
    // the end.
    std::erase_if(env, [&](const std::string& x) { return NameOf(x) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return WithChanges(std::move(env), changes);
}

std::vector<char*> CStringArray(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace platform::service_internal
