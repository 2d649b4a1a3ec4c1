/*
 * Loads the executor's settings from the server ini into one T_RegCfgServidor, with one reader per
 * group of sections and a default for each key. Table and sequence names come from a fixed list of
 * slot defaults, each overridable by a [Tabelas] or [Sequences] key. The name checks run over the
 * loaded record before any name is joined into a statement. The folder helpers derive the working
 * and data folders from the loaded paths and create the working ones.
 */
#include "purge/executor_settings.h"

#include <array>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/locale_format.h"
#include "shared/file_helpers.h"
#include "shared/ini_helpers.h"
#include "shared/key_stream.h"
#include "shared/number_helpers.h"
#include "shared/path_helpers.h"

namespace purge {
namespace {

using shared::IsSim;
using shared::ReadIniString;

// One row of slot defaults; slot is 1-based and addresses index slot - 1 of both Tabelas and
// Sequences.
struct TableDefault {
  int slot;
  const char* key;  // [Tabelas] and [Sequences] key; nullptr: none
  const char* table;
  const char* sequence;  // nullptr: no [Sequences] key
};

// Slot 19 has no row, so ReadDatabaseSettings never writes its entries. Slots 20 and 21 carry no
// sequence default and receive theirs by copying afterwards.
constexpr std::array<TableDefault, 21> kTables = {{
    {1, "tbSistema", "CSISTEMA", "SQ_CSISTEMA"},
    {2, "tbGrupos", "CGRUPOS", "SQ_CGRUPOS"},
    {3, "tbArquivos", "CARQUIVO", "SQ_CARQUIVO"},
    {4, "tbUsrGrp", "CUSRGRUP", "SQ_CUSRGRUP"},
    {5, "tbUsuarios", "CUSUARIO", "SQ_CUSUARIO"},
    {6, "tbConexoes", "CCONEXOE", "SQ_CCONEXOE"},
    {7, "tbLogin", "CLOGIN", "SQ_CLOGIN"},
    {8, "tbPermissoes", "CPERMISS", "SQ_CPERMISS"},
    {9, "tbUsrArq", "CUSRARQU", "SQ_CUSRARQU"},
    {10, "tbContextos", "CCONTEXT", "SQ_CCONTEXT"},
    {11, "tbxContex", "CXCONTEX", "SQ_CXCONTEX"},
    {12, "tbProtGab", "PROTGAB", "SQ_PROTGAB"},
    {13, "tbProtDad", "PROTDAD", "SQ_PROTDAD"},
    {14, "tbExpurgo", "CEXPURGO", "SQ_CEXPURGO"},
    {15, "tbInfAdic", "CINFADIC", "SQ_CINFADIC"},
    {16, "tbArqExc", "CARQEXCL", "SQ_CARQEXCL"},
    {17, "tbEstatisticas", "CESTATIS", "SQ_CESTATIS"},
    {18, "tbInfComplArq", "CINFCARQ", "SQ_CINFARQ"},
    {20, "tbArquivosHist", "HIST_CARQUIVO", nullptr},
    {21, "tbUsrArqHist", "HIST_CUSRARQU", nullptr},
    {22, "tbUsrArqExc", "CUSRARQX", "SQ_CUSRARQX"},
}};

// An ASCII-only test, so any byte of a multibyte character fails it.
bool IdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '#' || c == '.';
}

}  // namespace

// The index is taken with at(), so a slot outside the container's range raises instead of reading
// past it; slot 3 reads index 2.
const std::string& TableName(const shared::T_RegCfgServidor& c, int slot) {
  return c.Tabelas.at(static_cast<std::size_t>(slot - 1)).str();
}

// Any value other than 1 gets the SQL Server string, including 0, which is what a missing or
// unparsable TipoBancoDados becomes.
std::string DefaultConnectionString(int TipoBancoDados) {
  if (TipoBancoDados == 1) return "Provider=MSDAORA.1;Data Source=prod;";
  return "Provider=SQLOLEDB.1;Persist Security Info=False;Initial Catalog=parvenkom;Data "
         "Source=127.0.0.1";
}

void ReadTempFolderSetting(const std::string& ini, shared::T_RegCfgServidor& c) {
  c.DiretorioTemporario =
      ReadIniString(ini, "Trabalho", "DiretorioTemporario", shared::TempFolder());
}

// Both switches default to "Nao", so a missing key leaves that log off.
void ReadLogSettings(const std::string& ini, shared::T_RegCfgServidor& c) {
  c.LogEventos = IsSim(ReadIniString(ini, "LOGS", "LogEventos", "Nao"));
  c.ArqEventos = ReadIniString(ini, "LOGS", "ArqEventos", ".\\Eventos.log");
  c.LogErros = IsSim(ReadIniString(ini, "LOGS", "LogErros", "Nao"));
  c.ArqErros = ReadIniString(ini, "LOGS", "ArqErros", ".\\Erros.log");
}

// The connections table defaults to off; the other two tables default to on.
void ReadRecordSwitches(const std::string& ini, shared::T_RegCfgServidor& c) {
  c.GravarTabelaConexoes = IsSim(ReadIniString(ini, "Conexoes", "GravarTabela", "NÃO"));
  c.GravarTabelaArqExcluidos =
      IsSim(ReadIniString(ini, "ArquivosExcluidos", "GravarTabela", "SIM"));
  c.GravarTabelaEstatisticas = IsSim(ReadIniString(ini, "Estatisticas", "GravarTabela", "SIM"));
}

// Text that does not parse leaves tipo at 0. The uint16 cast keeps the low 16 bits, so -1 is
// stored as 65535, while the default connection string is still chosen from the uncut int.
void ReadDatabaseSettings(const std::string& ini, shared::T_RegCfgServidor& c,
                          const shared::DecoderKeys& keys) {
  std::int32_t tipo = 0;
  if (!shared::TryParseInt32(ReadIniString(ini, "DataBase", "TipoBancoDados", "0"), &tipo))
    tipo = 0;
  c.TipoBancoDados = static_cast<std::uint16_t>(tipo);
  c.UsarSequence = IsSim(ReadIniString(ini, "DataBase", "UsarSequence", "Nao"));
  c.ConnectionString =
      ReadIniString(ini, "DataBase", "ConnectionString", DefaultConnectionString(tipo));
  c.LoginPrompt = IsSim(ReadIniString(ini, "DataBase", "LoginPrompt", "Nao"));
  c.UserName = ReadIniString(ini, "DataBase", "UserName", "");
  c.Password = DecodeIniPassword(ReadIniString(ini, "DataBase", "Password", ""), keys);
  c.KeepConnection = IsSim(ReadIniString(ini, "DataBase", "KeepConnection", "SIM"));
  c.TemTabICA = IsSim(ReadIniString(ini, "DataBase", "TemTabICA", "SIM"));
  c.LimpaRelDesvinc = IsSim(ReadIniString(ini, "Expurgo", "LimpaRelDesvinc", "NAO"));

  // Every listed slot is overwritten with the ini value or its default. A sequence is read only
  // when the slot has a default for one.
  for (const TableDefault& t : kTables) {
    const std::size_t i = static_cast<std::size_t>(t.slot - 1);
    c.Tabelas[i] = ReadIniString(ini, "Tabelas", t.key, t.table);
    if (t.sequence) c.Sequences[i] = ReadIniString(ini, "Sequences", t.key, t.sequence);
  }
  // The history slots take the sequence of their live tables: slot 20 copies slot 3's and slot 21
  // copies slot 9's. This runs after the loop, so ini overrides of slots 3 and 9 carry over.
  c.Sequences[kTbArquivosHist - 1] = c.Sequences[kTbArquivos - 1];
  c.Sequences[kTbUsrArqHist - 1] = c.Sequences[kTbUsrArq - 1];

  // [ARQUIVOS] Caminho wins. Only when it is empty is [FTP] DiretorioArquivosTxRx read, falling
  // back to its default.
  std::string folder = ReadIniString(ini, "ARQUIVOS", "Caminho", "");
  if (folder.empty())
    folder = ReadIniString(ini, "FTP", "DiretorioArquivosTxRx", "\\parvenkom\\arquivos");
  c.DiretorioArquivos.Path = folder;
  c.DiretorioArquivos.Flag = 1;
  ReadTempFolderSetting(ini, c);
}

// When Programado reads as yes, the function returns at once and leaves every other schedule field
// of c as it was.
bool ReadScheduleSettings(const std::string& ini, shared::T_RegCfgServidor& c) {
  const bool scheduled = IsSim(ReadIniString(ini, "Expurgo", "Programado", "Não"));
  if (scheduled) return true;
  c.Ativo = IsSim(ReadIniString(ini, "Expurgo", "Ativo", "Sim"));
  const std::string hora = ReadIniString(ini, "Expurgo", "HorarioExpurgo", "00:00:00");
  // The time is parsed against the day 30/12/1899, so only the time of day is stored. Unparsable
  // text leaves 0.
  c.HorarioExpurgo = 0;
  if (auto t = platform::TextToDateTime("30/12/1899 " + hora)) c.HorarioExpurgo = *t;
  // Only the low byte is kept: 257 becomes 1.
  c.Periodicidade = static_cast<std::uint8_t>(
      shared::ShortToInt64(ReadIniString(ini, "Expurgo", "Periodicidade", "1")) & 0xFF);
  c.Dia =
      static_cast<std::int32_t>(shared::ShortToInt64(ReadIniString(ini, "Expurgo", "Dia", "1")));
  // Dia is forced into 1..7 for Periodicidade 1 and 1..31 for Periodicidade 2, so Periodicidade 1
  // with Dia 9 gives 1. Other periodicities keep any Dia.
  if (c.Periodicidade == 1 && (c.Dia < 1 || c.Dia > 7)) c.Dia = 1;
  if (c.Periodicidade == 2 && (c.Dia < 1 || c.Dia > 31)) c.Dia = 1;
  c.Individual = IsSim(ReadIniString(ini, "Expurgo", "Individual", "Sim"));
  c.DeleteNoDataSet = IsSim(ReadIniString(ini, "Expurgo", "DeleteNoDataSet", "Sim"));
  return false;
}

std::string DecodeIniPassword(std::string_view stored, const shared::DecoderKeys& keys) {
  return shared::DecodeIniValue(stored, keys);
}

// Walks every slot in order with an exact, case-sensitive comparison and returns the first match's
// sequence, even if that sequence is empty.
std::string SequenceForTable(const shared::T_RegCfgServidor& c, std::string_view table) {
  for (std::size_t i = 0; i < shared::kTableSlots; ++i) {
    if (c.Tabelas[i].str() == table) return c.Sequences[i].str();
  }
  return "*";
}

bool IsSafeIdentifier(std::string_view name) {
  // An empty name or one longer than kTableNameChars fails before any character is checked.
  if (name.empty() || name.size() > shared::kTableNameChars) return false;
  for (char ch : name) {
    if (!IdentifierChar(ch)) return false;
  }
  return true;
}

// Per slot, the table name is checked before the sequence name. The first failing name is returned
// as is; empty names are skipped.
std::optional<std::string> FirstUnsafeName(const shared::T_RegCfgServidor& c) {
  for (std::size_t i = 0; i < shared::kTableSlots; ++i) {
    for (const std::string* name : {&c.Tabelas[i].str(), &c.Sequences[i].str()}) {
      if (!name->empty() && !IsSafeIdentifier(*name)) return *name;
    }
  }
  return std::nullopt;
}

std::string ServerTempFolder(const shared::T_RegCfgServidor& c) {
  return shared::AddTrailingBackslash(c.DiretorioTemporario) + "~PavrixSrTmp";
}

// The results of the three creation calls are ignored. Success is judged only by both folders
// existing afterwards, so folders already present count as success.
bool InitTempFolders(const shared::T_RegCfgServidor& c) {
  const std::string t = ServerTempFolder(c);
  const std::string rx = shared::AddTrailingBackslash(t) + "Rx";
  (void)shared::ForceDirs(rx);
  (void)shared::MakeDirPath(t);
  (void)shared::MakeDirPath(rx);
  return platform::FolderExists(shared::NativePath(t)) &&
         platform::FolderExists(shared::NativePath(rx));
}

// The path is returned as configured, with no check that it exists.
std::string DataFolder(const shared::T_RegCfgServidor& c) {
  return shared::StripTrailingBackslash(c.DiretorioArquivos.Path.str());
}

}  // namespace purge
