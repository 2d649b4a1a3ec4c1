/*
 * Checks how p_ReadMonitorConfig fills a T_RegCfgMonitor from the ini in the fixture's folder, and
 * how ReadListenSettings reads the [TCPMonitor] keys on its own. One case has no ini and expects
 * every default. One writes a mix of set, empty and non-numeric values. One stores an encoded
 * password, together with the three key values in [Criptografia], and expects it back in plain
 * text.
 */
#include "monitor/monitor_config.h"

#include "monitor/tests/unit_fixture.h"
#include "shared/key_stream.h"

namespace monitor_test {
namespace {

class MonitorConfigTest : public MonitorFolderTest {};

TEST_F(MonitorConfigTest, WithoutIniEveryDefault) {
  shared::T_RegCfgMonitor cfg;
  monitor::p_ReadMonitorConfig(Ini(), cfg);
  EXPECT_EQ(cfg.ArqErros, shared::AppDir() + "ErrosMon.log");
  EXPECT_FALSE(cfg.LogErros);
  EXPECT_TRUE(cfg.Visivel);
  EXPECT_TRUE(cfg.Executa);
  EXPECT_EQ(cfg.Horario, "00:00");
  EXPECT_FALSE(cfg.ReiniciarErroAbertura);
  EXPECT_FALSE(cfg.ReiniciarErroUpload);
  EXPECT_EQ(cfg.OutrosServicos, "");
  EXPECT_EQ(cfg.ContextoLogon, "PARVENKOM");
  EXPECT_EQ(cfg.UsuarioLogon, monitor::kDefaultTestUser);
  EXPECT_EQ(cfg.SenhaLogon, monitor::kDefaultTestPassword);
  // With no ini both users follow UsuarioLogon, so they are compared with it rather than with a
  // fixed name.
  EXPECT_EQ(cfg.UsuarioOrigem, cfg.UsuarioLogon);
  EXPECT_EQ(cfg.UsuarioDestino, cfg.UsuarioLogon);
  EXPECT_EQ(cfg.IntervaloExecRotinaServidor, 60);
  EXPECT_EQ(cfg.IntervaloRetentativasRotinaServidor, 10);
  EXPECT_EQ(cfg.RetentativasAposErroExecRot, 5);
  EXPECT_EQ(cfg.TempoEsperaExecRot, 5);
  EXPECT_TRUE(cfg.Ativar);
  EXPECT_TRUE(cfg.GravarLog);
  EXPECT_EQ(cfg.ArqLogEmail, shared::AppDir() + "LogEmail.log");
  // The listen settings come from a separate reader, not from cfg; the next test shows
  // cfg.PortaTcp left empty.
  const monitor::ListenSettings listen = monitor::ReadListenSettings(Ini());
  EXPECT_EQ(listen.PortaTcp, "50001");
  EXPECT_EQ(listen.Endereco, "");
  EXPECT_EQ(listen.ClientesPermitidos, "127.0.0.1;::1");
  EXPECT_EQ(listen.UsuariosPermitidos, "");  // root and the monitor's own user
}

TEST_F(MonitorConfigTest, ValuesEmptyValuesAndBadNumbers) {
  // Each key probes one rule: UsuarioDestino is empty, IntervaloExecRotinaServidor is not a
  // number, Executa and ReiniciarErroAbertura use the words nao and sim, and Ativar is empty.
  WriteIni(
      "[ParvenkomCliente]\r\nUsuarioLogon=TESTADOR\r\nUsuarioDestino=\r\n"
      "IntervaloExecRotinaServidor=x15\r\nRetentativasAposErroExecRot=7\r\n"
      "[Restart]\r\nExecuta=nao\r\nReiniciarErroAbertura=sim\r\nOutrosServicos=A;B\r\n"
      "[E-MAIL]\r\nAtivar=\r\n[TCPMonitor]\r\nPortaTcp=6000\r\nClientesPermitidos=*\r\n"
      "UsuariosPermitidos=root;nobody\r\n");
  shared::T_RegCfgMonitor cfg;
  monitor::p_ReadMonitorConfig(Ini(), cfg);
  EXPECT_EQ(cfg.UsuarioLogon, "TESTADOR");
  // UsuarioOrigem is absent, so it follows the UsuarioLogon just read, TESTADOR.
  EXPECT_EQ(cfg.UsuarioOrigem, "TESTADOR");
  EXPECT_EQ(cfg.UsuarioDestino, "TESTADOR");  // an empty value gives the default
  // "x15" does not parse, so the default 60 stays.
  EXPECT_EQ(cfg.IntervaloExecRotinaServidor, 60);
  EXPECT_EQ(cfg.RetentativasAposErroExecRot, 7);
  EXPECT_FALSE(cfg.Executa);
  EXPECT_TRUE(cfg.ReiniciarErroAbertura);
  EXPECT_EQ(cfg.OutrosServicos, "A;B");
  // An empty Ativar keeps the default true, as the empty UsuarioDestino does.
  EXPECT_TRUE(cfg.Ativar);
  EXPECT_EQ(cfg.PortaTcp, "");  // not read here
  EXPECT_EQ(monitor::ReadListenSettings(Ini()).PortaTcp, "6000");
  EXPECT_EQ(monitor::ReadListenSettings(Ini()).ClientesPermitidos, "*");
  EXPECT_EQ(monitor::ReadListenSettings(Ini()).UsuariosPermitidos, "root;nobody");
}

TEST_F(MonitorConfigTest, ScrambledPasswordDecodesWithTheIniKeys) {
  // The same three numbers are written to [Criptografia], so decoding uses the keys the ini holds.
  const shared::DecoderKeys keys{1234, 5678, 910};
  WriteIni(
      "[Criptografia]\r\nChaveInicial=1234\r\nChaveMultiplicador=5678\r\nChaveSoma=910\r\n"
      "[ParvenkomCliente]\r\nSenhaLogon=" +
      shared::EncodeIniValue("s3gr3do", keys) + "\r\n");
  shared::T_RegCfgMonitor cfg;
  monitor::p_ReadMonitorConfig(Ini(), cfg);
  EXPECT_EQ(cfg.SenhaLogon, "s3gr3do");
  // A plain-text value passed to f_DecodePassword comes back unchanged even with keys present.
  EXPECT_EQ(monitor::f_DecodePassword(Ini(), "em claro"), "em claro");
}

}  // namespace
}  // namespace monitor_test
