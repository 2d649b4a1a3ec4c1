// One file purge: the rules of CEXPURGO mark active files, at most 100 marked files are treated
// (recorded as excluded, data file moved, links re-pointed, relations moved, row disposed of),
// rows left at "3" are deleted and relations that point nowhere are cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/db/query.h"
#include "purge/excluded_area.h"
#include "purge/purge_env.h"

namespace purge {

class FilePurge {
 public:
  explicit FilePurge(PurgeEnv& env);
  ~FilePurge();
  FilePurge(const FilePurge&) = delete;
  FilePurge& operator=(const FilePurge&) = delete;

  void p_ExpurgoAutomaticoArquivos(const std::string& FilesTable,
                                   const std::string& UserFilesTable);

  // A rule pattern as a LIKE pattern: "%" and "_" escaped with "\", "*" -> "%", "?" -> "_".
  static std::string LikePattern(std::string_view Pattern);

  // Rows taken up by the treatment loop of the last run.
  int MarkedCount() const { return marked_count_; }

 private:
  bool MarkByRules();
  void TreatMarkedFiles();
  void CleanUpRelations();
  void p_atribui(std::string_view ParamName, const platform::db::Value& Value);
  void FillPurgeParams(const std::string& Contexto);

  // The treatment of one marked row (the current row of QyQueryArq); false stops the loop. Its
  // changes after the excluded record and the data file's move are one transaction.
  bool TreatCurrentRow();
  // True when a step failed while the program stops: taken for a statement abandoned on the
  // stop, it ends the row's work, and the row's transaction is rolled back.
  bool Abandoned();
  bool f_IncluiTabArqExcl(std::int64_t& ExcludedIsn);
  // Its steps: the excluded record inserted, its ISN or -1 (logged); the data file moved into
  // EXCLUIDOS, or linked there while other rows name it.
  std::int64_t InsertExcludedRecord(std::string* error_text);
  bool MoveToExcludedArea(std::int64_t ExcludedIsn, const std::string& D, const std::string& nome,
                          std::int64_t checksum, const std::string& date);
  bool UpdateProtocolLinks(std::int64_t ExcludedIsn);
  bool f_ExcluiRelacionamentoUsuarioArquivo(std::int64_t ExcludedIsn);
  bool DeleteInfArq();
  bool DisposeMarkedRow(bool Ok);
  bool f_MarcaParaApagarDepois(bool Ok);
  void p_SuprimeRegistrosStatus3();
  void p_DeletaRegistrosIndividualmente(const std::string& StatementText);
  // Rows other than the current one naming the same data file, whatever their status except "3"
  // (those go at the end of the run); -1 when the count fails.
  std::int64_t CountSharingRows();

  PurgeEnv& env_;
  DataArea data_area_;  // the data folder, opened at the run's first marked file
  std::string files_table_;
  std::string user_files_table_;
  std::unique_ptr<platform::db::Query> rules_;
  std::unique_ptr<platform::db::Query> qy_query_arq_;
  std::unique_ptr<platform::db::Query> aux_;
  std::string statement_text_;
  int marked_count_ = 0;
  bool row_abandoned_ = false;
  std::int64_t excluded_isn_ = 0;
  // The current rule's filters.
  std::string nome_arquivo_, remetente_, destinatario_;
  platform::TDateTime data_menor_entrada_rx_ = 0, data_menor_entrada_nao_rx_ = 0,
                      data_menor_rx_dono_ = 0;
};

// The field's value, or Null when the query has no field of that name.
platform::db::Value FieldValueOrNull(platform::db::Query& Query, std::string_view FieldName);

// The date test of a rule's marking UPDATE, from " and (" on, with the parameters
// DataMenorEntradaRx, DataMenorRxDono, DataMenorEntradaNaoRx and DataMenorEntrada (the later of
// the two entry cut-offs).
std::string RuleDateCondition();

}  // namespace purge
