#include "purge/purge_env.h"

#include "platform/os/ini.h"
#include "purge/executor_log.h"
#include "shared/ini_helpers.h"

namespace purge {
namespace {

template <typename Keys>
void WriteExpurgoKeys(const PurgeEnv& env, const Keys& keys) {
  if (std::empty(keys)) return;
  std::vector<platform::IniKeyValue> entries;
  std::string names;
  for (const auto& [key, value] : keys) {
    entries.push_back({"Expurgo", key, value});
    names += (names.empty() ? "" : ", ") + std::string(key);
  }
  // Progress and cut-off keys: a power cut that gives back their previous values loses nothing
  // (the next start plans again; an older cut-off only widens the next search).
  const platform::Status s =
      platform::IniWriteStrings(env.ServerIni, entries, platform::IniFlush::kAtomic);
  if (!s.ok()) env.Log.LogError("Não gravou [Expurgo] " + names, s.message());
}

}  // namespace

void PurgeEnv::WriteExpurgo(std::string_view key, std::string_view value) const {
  WriteExpurgo({{key, value}});
}

void PurgeEnv::WriteExpurgo(
    std::initializer_list<std::pair<std::string_view, std::string_view>> keys) const {
  WriteExpurgoKeys(*this, keys);
}

void PurgeEnv::WriteExpurgo(const std::vector<std::pair<std::string, std::string>>& keys) const {
  WriteExpurgoKeys(*this, keys);
}

void PurgeEnv::DeleteExpurgo(std::string_view key) const {
  const platform::Status s = shared::WriteIniOrDelete(ServerIni, "Expurgo", key, "");
  if (!s.ok()) Log.LogError("Não gravou [Expurgo] " + std::string(key), s.message());
}

}  // namespace purge
