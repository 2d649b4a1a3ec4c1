#include "platform/service/environment_block.h"

#include <algorithm>

extern char** environ;

namespace platform::service_internal {
namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes,
                                         const std::string& drop_prefix) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!drop_prefix.empty() && entry.rfind(drop_prefix, 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& change : changes) {
    const std::string name = NameOf(change);
    std::erase_if(env, [&](const std::string& x) { return NameOf(x) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char*> CStringArray(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace platform::service_internal
