// The second half of a purge run: per context, closed connections are purged and the excluded
// files whose grace periods have passed are deleted (data files first, then rows), the freed
// area is taken off the day's statistics, and stale link files of EXCLUIDOS are removed.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/beneath.h"
#include "purge/excluded_area.h"
#include "purge/executor_database.h"
#include "purge/purge_env.h"

namespace purge {

class ExcludedPurge {
 public:
  explicit ExcludedPurge(PurgeEnv& env) : env_(env) {}
  ~ExcludedPurge();
  ExcludedPurge(const ExcludedPurge&) = delete;
  ExcludedPurge& operator=(const ExcludedPurge&) = delete;

  void p_ExclusaoAutomaticaConexoesArqExpurgados();
  // One grace-period pass for the current row of `contexts`, on `work`.
  void p_ExcluiArquivosEmExpurgo(TCustomSqlQuery& contexts, TCustomSqlQuery& work,
                                 std::string_view GraceColumn, bool RecordPass);
  void CleanLinkFiles();
  // Adds signed amounts to the named columns of the context's statistics row of today.
  void GravaEstatisticas(const ColumnList& Names, const ValueList& Values);

  struct Totals {
    std::int64_t Area = 0, Files = 0, Users = 0, Groups = 0, Excluded = 0;
  };
  Totals RecountTotals();

 private:
  void ScanLinkFiles(const platform::CheckedFolder& folder, int depth);
  // The data folder, opened once a run (looked for again while it is missing).
  void OpenDataArea();
  // The excluded file `leaf` of the dated folder, else of EXCLUIDOS itself; true when deleted.
  bool DeleteExcludedFile(const std::string& date, const std::string& leaf);
  // A refusal of the data folder's rules, logged once a run.
  void LogRefused(std::string_view what, const platform::Status& s);
  // A pass's cut-off, read back (one not yet written wins over the server ini) and stored.
  // Stored cut-offs wait and are written together, at the end of the contexts or once the
  // oldest waited a second: a cut-off lost to a power cut only widens the next window.
  std::string ReadCutOff(const std::string& key) const;
  void StoreCutOff(const std::string& key, std::string value);
  void WriteCutOffs();
  // Opens, for editing, the context's statistics row of the day of `day`; true when found.
  bool OpenDayRow(TCustomSqlQuery& q, const platform::db::Value& context, platform::TDateTime day);

  PurgeEnv& env_;
  DataArea data_area_;
  std::set<std::string> refused_;
  std::vector<std::pair<std::string, std::string>> cut_offs_;  // not written yet, in order
  std::chrono::steady_clock::time_point cut_offs_since_;
};

// "DataMenorExpurgada" + pass word + "_" + context.
std::string CutOffKey(std::string_view pass_word, std::string_view context);

}  // namespace purge
