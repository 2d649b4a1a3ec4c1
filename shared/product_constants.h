// The product's shared constants: file and service names the programs use to find each other,
// default ports, and the name tables of the family.
//
// ProductConstants() and ServiceNames() are writable: a program overwrites some items once at
// start (absolute paths, configured names) before any other thread reads them; afterwards every
// thread only reads.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace shared {

// The 19 items, in their order; the unnamed ones are read by no program of the system.
struct ProductConstantsData {
  std::string ProductCode = "PARVENKOM";    // default logon context of the test session
  std::string DefaultServerPort = "50000";  // default [TCP] PortaTcp of a server instance
  std::string Reserved3;                    // empty
  std::string ClientIniName = "PavrixCl.INI";
  std::string ServerIniName = "PavrixSr.INI";   // overwritten with the server ini's path
  std::string MonitorIniName = "PavrixMt.INI";  // overwritten with the monitor ini's path
  std::string PanelIniName = "PavrixPC.INI";    // overwritten with the panel ini's path
  std::string PanelInstanceName = "PavrixPC.mon";
  std::string DefaultMonitorPort = "50001";    // default [TCPMonitor] PortaTcp
  std::string ServerExeName = "PavrixSr.EXE";  // overwritten with the server program's path
  std::string MonitorExeName = "PavrixMt.EXE";
  std::string PanelExeName = "PavrixPc.EXE";
  std::string PurgeExeName = "PavrixEx.EXE";
  std::string MailerExeName = "Quirell.Exe";  // overwritten with the mail program's path
  std::string ClientExeName = "PavrixCl.EXE";
  std::string AdminExeName = "PavrixAd.EXE";
  std::string UpdaterExeName = "PavrixUg.EXE";
  std::string ClientLheName = "PavrixCl.LHE";
  std::string ClientLhsName = "PavrixCl.LHS";
};

// The process's one instance, with the start values until a program overwrites them.
ProductConstantsData& ProductConstants();

// Service names of the family (writable like ProductConstants()).
struct ServiceNamesData {
  // Default [Servico] ServiceName of a server instance; the monitor overwrites it at start.
  std::string ServerServiceName = "Parvenkom";
  std::string ServerDisplayName = "Parvenkom Servidor";
  std::string MonitorServiceName = "ParvenMon";
  std::string MonitorDisplayName = "Parvenkom Monitor";
};
ServiceNamesData& ServiceNames();

// Name tables. The family numbers their items from 1: item N is element [N - 1].
inline constexpr std::array<std::string_view, 8> ComparisonNames = {
    "Igual", "Menor", "MenorIgual", "MaiorIgual", "Maior", "Diferente", "Qualquer", "Entre"};
inline constexpr std::array<std::string_view, 4> FileActionNames = {"Receber", "Liberar", "Remover",
                                                                    "Transmitir"};
inline constexpr std::array<std::string_view, 3> ReceptionFilterNames = {"Qualquer", "JaRecebido",
                                                                         "NaoRecebido"};
inline constexpr std::array<std::string_view, 7> DataFileExtensions = {
    ".dat", ".tab", ".csv", ".txt", ".rtf", ".ptd", ".est"};
inline constexpr std::array<std::string_view, 12> FieldTypeNames = {
    "NENHUM",      "ALFANUMERICO", "NUMERICO", "LOGICOSIMNAO", "LOGICOCHECK", "LISTAFECHADA",
    "LISTAABERTA", "ROTULO",       "GRUPO",    "OPCOES",       "DATA",        "NUMEROPROTOCOLO"};

// Texts of errors that count as fatal; items 13 to 20 are empty.
extern const std::array<std::string_view, 20> FatalErrorTexts;

// Indexed by a service state: 0 is "not installed", 1 to 7 the states of the service manager.
inline constexpr std::array<std::string_view, 8> ServiceStateNames = {
    "Não Instalado", "Parado",      "Iniciando...", "Parando...",
    "Ativo",         "Continua...", "Pausa...",     "Em pausa"};
// The name of a state, or nullopt for a state outside 0 to 7 (it has no name).
std::optional<std::string_view> ServiceStateName(int state);

// Placeholder tags of the product's text templates.
extern const std::array<std::string_view, 52> TemplateTags;
// "[LinhaComentario1]" to "[LinhaComentario20]".
extern const std::array<std::string_view, 20> CommentLineTags;

}  // namespace shared
