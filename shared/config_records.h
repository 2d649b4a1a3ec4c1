// The configuration records the monitor and the purge executor fill from ini files. Plain
// values: copying a record copies its texts. Which key fills a field, with which default, is
// decided by the program that fills it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "shared/short_text.h"

namespace shared {

inline constexpr std::size_t kTableSlots = 23;  // slot i is element [i - 1]
inline constexpr std::size_t kTableNameChars = 60;
inline constexpr std::size_t kDbParameters = 20;  // Parametro1 is element [0]
inline constexpr std::size_t kDataFolderChars = 128;

// The folder of the server's data files; Flag is 1 once the folder is filled in.
struct DataFolderField {
  std::uint8_t Flag = 0;
  ShortText<kDataFolderChars> Path;
  bool operator==(const DataFolderField&) const = default;
};

// Settings of one instance of the product's server (its PAVRIXSR.INI). A yes/no field is true
// when the ini value, upper-cased, is "SIM".
struct T_RegCfgServidor {
  std::string PortaTcp;                   // [TCP]
  bool LogEventos = false;                // [LOGS]
  std::string ArqEventos;                 // [LOGS]
  bool LogErros = false;                  // [LOGS]
  std::string ArqErros;                   // [LOGS]
  bool Visivel = false;                   // [INTERFACE]
  bool GravarTabelaConexoes = false;      // [Conexoes] GravarTabela
  bool GravarTabelaArqExcluidos = false;  // [ArquivosExcluidos] GravarTabela
  bool GravarTabelaEstatisticas = false;  // [Estatisticas] GravarTabela
  std::uint16_t TipoBancoDados = 0;       // [DataBase]: 1 Oracle, other values SQL Server
  std::string DatabaseName;               // [DataBase]
  std::array<std::string, kDbParameters> Parametro;  // [DataBase] Parametro1..Parametro20
  std::string ConnectionString;                      // [DataBase]
  bool LoginPrompt = false;                          // [DataBase]
  std::string NetFileDir;                            // [DataBase]
  std::string PrivateDir;                            // [DataBase]
  std::string UserName;                              // [DataBase]
  std::string Password;                              // [DataBase], unscrambled; never log it
  bool KeepConnection = false;                       // [DataBase]
  bool TemTabICA = false;                            // [DataBase]
  bool LimpaRelDesvinc = false;                      // [Expurgo]
  std::array<ShortText<kTableNameChars>, kTableSlots> Tabelas;    // [Tabelas]
  std::array<ShortText<kTableNameChars>, kTableSlots> Sequences;  // [Sequences]
  DataFolderField DiretorioArquivos;       // [ARQUIVOS] Caminho, else [FTP] DiretorioArquivosTxRx
  bool Processar = false;                  // [ProtocoloDeEnvio]
  bool Ativo = false;                      // [Expurgo]
  platform::TDateTime HorarioExpurgo = 0;  // [Expurgo], time of day
  std::uint8_t Periodicidade = 0;          // [Expurgo]: 0 daily, 1 weekly, 2 monthly, else never
  std::int32_t Dia = 0;                    // [Expurgo]: 1 Sunday..7 Saturday, or day of month
  bool Individual = false;                 // [Expurgo]
  bool DeleteNoDataSet = false;            // [Expurgo]
  std::string DiretorioTemporario;         // [Trabalho]
  bool UsarSequence = false;               // [DataBase]

  bool operator==(const T_RegCfgServidor&) const = default;
};

// The monitor's own settings (PavrixMt.INI), in declared order.
struct T_RegCfgMonitor {
  std::string PortaTcp;                          // [TCPMonitor]
  bool LogErros = false;                         // [LogsMonitor], read and not acted on
  std::string ArqErros;                          // [LogsMonitor]
  bool Visivel = false;                          // [InterfaceMonitor], read and not acted on
  bool Executa = false;                          // [Restart]
  std::string Horario;                           // [Restart], hh:mm separated by ";"
  bool ReiniciarErroAbertura = false;            // [Restart]
  bool ReiniciarErroUpload = false;              // [Restart]
  bool ReiniciarErroConsulta = false;            // [Restart]
  bool ReiniciarErroDownload = false;            // [Restart]
  bool ReiniciarErroRemove = false;              // [Restart]
  bool Ativar = false;                           // [E-MAIL]
  std::string De;                                // [E-MAIL]
  std::string Para;                              // [E-MAIL]
  std::string Servidor;                          // [E-MAIL]
  std::string MensagemExtra;                     // filled by no reader; appended to the alert
  bool GravarLog = false;                        // [E-MAIL]
  std::string ArqLogEmail;                       // [E-MAIL]
  std::int32_t IntervaloExecRotinaServidor = 0;  // [ParvenkomCliente], minutes
  std::int32_t IntervaloRetentativasRotinaServidor = 0;  // [ParvenkomCliente], minutes
  std::int32_t RetentativasAposErroExecRot = 0;          // [ParvenkomCliente]
  std::int32_t TempoEsperaExecRot = 0;                   // [ParvenkomCliente], minutes
  std::string ContextoLogon;                             // [ParvenkomCliente]
  std::string UsuarioLogon;                              // [ParvenkomCliente]
  std::string SenhaLogon;      // [ParvenkomCliente], unscrambled; never log it
  std::string UsuarioOrigem;   // [ParvenkomCliente]
  std::string UsuarioDestino;  // [ParvenkomCliente]
  std::string OutrosServicos;  // [Restart], ";"-separated

  bool operator==(const T_RegCfgMonitor&) const = default;
};

// True when an ini value, upper-cased, is "SIM".
bool IsSim(std::string_view value);

}  // namespace shared
