#include "purge/purge_env.h"

#include "purge/executor_log.h"
#include "shared/ini_helpers.h"

namespace purge {

void PurgeEnv::WriteExpurgo(std::string_view key, std::string_view value) const {
  const platform::Status s = shared::WriteIniString(ServerIni, "Expurgo", key, value);
  if (!s.ok()) Log.LogError("Não gravou [Expurgo] " + std::string(key), s.message());
}

void PurgeEnv::DeleteExpurgo(std::string_view key) const {
  const platform::Status s = shared::WriteIniOrDelete(ServerIni, "Expurgo", key, "");
  if (!s.ok()) Log.LogError("Não gravou [Expurgo] " + std::string(key), s.message());
}

}  // namespace purge
