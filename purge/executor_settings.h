// The executor's settings: the keys of the server ini (PAVRIXSR.INI) and the overrides of the
// system table, kept in one T_RegCfgServidor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/config_records.h"
#include "shared/key_stream.h"

namespace purge {

class ExecutorDatabase;
class ExecutorLog;

// Table slots (slot i is Config.Tabelas[i - 1]).
enum TableSlot : int {
  kTbSistema = 1,
  kTbGrupos = 2,
  kTbArquivos = 3,
  kTbUsrGrp = 4,
  kTbUsuarios = 5,
  kTbConexoes = 6,
  kTbLogin = 7,
  kTbPermissoes = 8,
  kTbUsrArq = 9,
  kTbContextos = 10,
  kTbxContex = 11,
  kTbProtGab = 12,
  kTbProtDad = 13,
  kTbExpurgo = 14,
  kTbInfAdic = 15,
  kTbArqExc = 16,
  kTbEstatisticas = 17,
  kTbInfComplArq = 18,
  kTbArquivosHist = 20,
  kTbUsrArqHist = 21,
  kTbUsrArqExc = 22,
};

// The table name of a slot.
const std::string& TableName(const shared::T_RegCfgServidor& c, int slot);

// "Provider=MSDAORA.1;..." for TipoBancoDados 1, else the SQL Server default.
std::string DefaultConnectionString(int TipoBancoDados);

// [Trabalho] DiretorioTemporario.
void ReadTempFolderSetting(const std::string& ini, shared::T_RegCfgServidor& c);
// [LOGS] (the four keys, names as read) into the record; see ExecutorLog::Configure.
void ReadLogSettings(const std::string& ini, shared::T_RegCfgServidor& c);
// [Conexoes], [ArquivosExcluidos] and [Estatisticas] GravarTabela.
void ReadRecordSwitches(const std::string& ini, shared::T_RegCfgServidor& c);
// [DataBase], [Expurgo] LimpaRelDesvinc, [Tabelas], [Sequences], the data folder, [Trabalho].
void ReadDatabaseSettings(const std::string& ini, shared::T_RegCfgServidor& c,
                          const shared::DecoderKeys& keys);
// The schedule part of LerCfgExpurgo: returns Scheduled ([Expurgo] Programado is "SIM"); when it
// is false, also reads Ativo, HorarioExpurgo, Periodicidade, Dia, Individual and DeleteNoDataSet.
bool ReadScheduleSettings(const std::string& ini, shared::T_RegCfgServidor& c);

// A stored [DataBase] Password: "*" or "þ" then hexadecimal pairs unscrambled, else in clear.
std::string DecodeIniPassword(std::string_view stored, const shared::DecoderKeys& keys);
// The sequence of the first table slot holding exactly `table`; "*" when none does.
std::string SequenceForTable(const shared::T_RegCfgServidor& c, std::string_view table);

// Table and sequence names are joined into statements: they must be identifiers (letters,
// digits, "_", "$", "#", ".", 1 to 60 characters).
bool IsSafeIdentifier(std::string_view name);
// The first configured table or sequence name that is not an identifier (empty slots pass).
std::optional<std::string> FirstUnsafeName(const shared::T_RegCfgServidor& c);

// Reads the first row of the system table into the record (p_LerCfgSistema).
void p_LerCfgSistema(ExecutorDatabase& db, shared::T_RegCfgServidor& c, const ExecutorLog& log);

// The working folders: the temporary folder + "~PavrixSrTmp" and its "Rx" folder.
std::string ServerTempFolder(const shared::T_RegCfgServidor& c);
bool InitTempFolders(const shared::T_RegCfgServidor& c);

// The data folder as set (without a trailing separator).
std::string DataFolder(const shared::T_RegCfgServidor& c);

}  // namespace purge
