// The second half of a purge run: per context, closed connections are purged and the excluded
// files whose grace periods have passed are deleted (data files first, then rows), the freed
// area is taken off the day's statistics, and stale link files of EXCLUIDOS are removed.
#pragma once

#include <string>
#include <string_view>

#include "purge/executor_database.h"
#include "purge/purge_env.h"

namespace purge {

class ExcludedPurge {
 public:
  explicit ExcludedPurge(PurgeEnv& env) : env_(env) {}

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
  void ScanLinkFiles(const std::string& folder, int depth);
  // Opens, for editing, the context's statistics row of the day of `day`; true when found.
  bool OpenDayRow(TCustomSqlQuery& q, const platform::db::Value& context, platform::TDateTime day);

  PurgeEnv& env_;
};

// "DataMenorExpurgada" + pass word + "_" + context.
std::string CutOffKey(std::string_view pass_word, std::string_view context);

}  // namespace purge
