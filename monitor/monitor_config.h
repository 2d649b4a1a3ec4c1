// The monitor's settings as read from its ini (PavrixMt.INI or the file given with "/CONFIG:").
#pragma once

#include <string>

#include "shared/config_records.h"

namespace monitor {

// Defaults of the settings the installation chooses.
inline constexpr const char* kDefaultTestUser = "MONITORTEST";
inline constexpr const char* kDefaultTestPassword = "KARMU";
inline constexpr const char* kDefaultMailFrom = "monitor@localhost";
inline constexpr const char* kDefaultMailTo = "root@localhost";
inline constexpr const char* kDefaultMailServer = "localhost";

// Fills every field of Cfg but PortaTcp from IniFile: [LogsMonitor] to [E-MAIL].
void p_ReadMonitorConfig(const std::string& IniFile, shared::T_RegCfgMonitor& Cfg);
// The password of a stored value; scrambled values decode with the keys of IniFile.
std::string f_DecodePassword(const std::string& IniFile, const std::string& Stored);

// The coordination port's own keys of [TCPMonitor].
struct ListenSettings {
  std::string PortaTcp;            // PortaTcp, default "50001"
  std::string Endereco;            // local address; empty: every address
  std::string ClientesPermitidos;  // peers served
  std::string UsuariosPermitidos;  // local users served; empty: root and the monitor's user
};
ListenSettings ReadListenSettings(const std::string& IniFile);

}  // namespace monitor
