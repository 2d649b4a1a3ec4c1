/*
 * Fills the monitor's configuration record and the coordination port's settings from an ini file,
 * each key falling back to a default when missing. Yes/no keys go through shared::IsSim, numeric
 * keys must be plain decimal numbers, and the logon password is decoded with decoder keys read
 * from the same ini. Several defaults build on values read earlier, so the order of the reads
 * matters.
 */
#include "monitor/monitor_config.h"

#include "monitor/decimal_number.h"
#include "shared/ini_helpers.h"
#include "shared/key_stream.h"
#include "shared/number_helpers.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace monitor {
namespace {

bool ReadYesNo(const std::string& ini, std::string_view section, std::string_view key,
               std::string_view def) {
  // The default text is read like any stored value, so a default such as "Nao" is judged by
  // shared::IsSim exactly as a written key would be.
  return shared::IsSim(shared::ReadIniString(ini, section, key, def));
}

// A value that is no decimal number gives the default.
std::int32_t ReadNumber(const std::string& ini, std::string_view section, std::string_view key,
                        std::int32_t def) {
  // The default goes in as its own decimal text, so a missing key parses back to def; a present
  // value such as "x15", or one beyond 32 bits, fails ParseDecimal32 and also gives def.
  const std::string text = shared::ReadIniString(ini, section, key, std::to_string(def));
  std::int32_t value = 0;
  return ParseDecimal32(text, &value) ? value : def;
}

}  // namespace

void p_ReadMonitorConfig(const std::string& IniFile, shared::T_RegCfgMonitor& Cfg) {
  const std::string& ini = IniFile;
  // Read once: the default log and e-mail log files sit in the application folder when the ini
  // names none.
  const std::string app_dir = shared::AppDir();
  Cfg.LogErros = ReadYesNo(ini, "LogsMonitor", "LogErros", "Nao");
  Cfg.ArqErros = shared::ReadIniString(ini, "LogsMonitor", "ArqErros", app_dir + "ErrosMon.log");
  Cfg.Visivel = ReadYesNo(ini, "InterfaceMonitor", "Visivel", "Sim");
  Cfg.Executa = ReadYesNo(ini, "Restart", "Executa", "Sim");
  Cfg.Horario = shared::ReadIniString(ini, "Restart", "Horario", "00:00");
  Cfg.ReiniciarErroAbertura = ReadYesNo(ini, "Restart", "ReiniciarErroAbertura", "Não");
  Cfg.ReiniciarErroUpload = ReadYesNo(ini, "Restart", "ReiniciarErroUpload", "Nao");
  Cfg.ReiniciarErroConsulta = ReadYesNo(ini, "Restart", "ReiniciarErroConsulta", "Nao");
  Cfg.ReiniciarErroDownload = ReadYesNo(ini, "Restart", "ReiniciarErroDownload", "Nao");
  Cfg.ReiniciarErroRemove = ReadYesNo(ini, "Restart", "ReiniciarErroRemove", "Nao");
  Cfg.OutrosServicos = shared::ReadIniString(ini, "Restart", "OutrosServicos", "");
  Cfg.ContextoLogon = shared::ReadIniString(ini, "ParvenkomCliente", "ContextoLogon",
                                            shared::ProductConstants().ProductCode);
  Cfg.UsuarioLogon =
      shared::ReadIniString(ini, "ParvenkomCliente", "UsuarioLogon", kDefaultTestUser);
  // The stored value, or the built-in default when the key is missing, goes through
  // f_DecodePassword with this ini's keys.
  Cfg.SenhaLogon = f_DecodePassword(
      ini, shared::ReadIniString(ini, "ParvenkomCliente", "SenhaLogon", kDefaultTestPassword));
  // UsuarioLogon must already be filled here: the origin and destination users default to the
  // logon user just read.
  Cfg.UsuarioOrigem =
      shared::ReadIniString(ini, "ParvenkomCliente", "UsuarioOrigem", Cfg.UsuarioLogon);
  Cfg.UsuarioDestino =
      shared::ReadIniString(ini, "ParvenkomCliente", "UsuarioDestino", Cfg.UsuarioLogon);
  Cfg.IntervaloExecRotinaServidor =
      ReadNumber(ini, "ParvenkomCliente", "IntervaloExecRotinaServidor", 60);
  Cfg.IntervaloRetentativasRotinaServidor =
      ReadNumber(ini, "ParvenkomCliente", "IntervaloRetentativasRotinaServidor", 10);
  Cfg.RetentativasAposErroExecRot =
      ReadNumber(ini, "ParvenkomCliente", "RetentativasAposErroExecRot", 5);
  Cfg.TempoEsperaExecRot = ReadNumber(ini, "ParvenkomCliente", "TempoEsperaExecRot", 5);
  Cfg.Ativar = ReadYesNo(ini, "E-MAIL", "Ativar", "SIM");
  Cfg.De = shared::ReadIniString(ini, "E-MAIL", "De", kDefaultMailFrom);
  Cfg.Para = shared::ReadIniString(ini, "E-MAIL", "Para", kDefaultMailTo);
  Cfg.Servidor = shared::ReadIniString(ini, "E-MAIL", "Servidor", kDefaultMailServer);
  Cfg.GravarLog = ReadYesNo(ini, "E-MAIL", "GravarLog", "SIM");
  Cfg.ArqLogEmail = shared::ReadIniString(ini, "E-MAIL", "ArqLogEmail", app_dir + "LogEmail.log");
}

std::string f_DecodePassword(const std::string& IniFile, const std::string& Stored) {
  shared::DecoderKeys keys = shared::kDefaultDecoderKeys;
  // A bad key keeps its default; the value then simply does not decode to the password.
  (void)shared::ReadDecoderKeys(IniFile, &keys);
  return shared::DecodeIniValue(Stored, keys);
}

// Returns the texts as stored and unchecked: the port is not parsed here, and the allowed peers
// default to the two loopback addresses.
ListenSettings ReadListenSettings(const std::string& IniFile) {
  ListenSettings s;
  s.PortaTcp = shared::ReadIniString(IniFile, "TCPMonitor", "PortaTcp",
                                     shared::ProductConstants().DefaultMonitorPort);
  s.Endereco = shared::ReadIniString(IniFile, "TCPMonitor", "Endereco", "");
  s.ClientesPermitidos =
      shared::ReadIniString(IniFile, "TCPMonitor", "ClientesPermitidos", "127.0.0.1;::1");
  s.UsuariosPermitidos = shared::ReadIniString(IniFile, "TCPMonitor", "UsuariosPermitidos", "");
  return s;
}

}  // namespace monitor
