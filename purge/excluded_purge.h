// The second half of a purge run: per context, closed connections are purged and the excluded
// files whose grace periods have passed are deleted (data files first, then rows), the freed
// area is taken off the day's statistics, and stale link files of EXCLUIDOS are removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

  // Rows a pass reads at a time: its memory stays that of one batch whatever its window holds,
  // and a record pass's batch is one transaction, so that its rows share a commit.
  static constexpr int kBatchRows = 500;

  void p_ExclusaoAutomaticaConexoesArqExpurgados();
  // One grace-period pass for the current row of `contexts`, on `work`.
  void p_ExcluiArquivosEmExpurgo(TCustomSqlQuery& contexts, TCustomSqlQuery& work,
                                 std::string_view GraceColumn, bool RecordPass);
  void CleanLinkFiles();
  // Adds signed amounts to the named columns of the context's statistics row of today; false
  // (logged) when they did not land.
  bool GravaEstatisticas(const ColumnList& Names, const ValueList& Values);

  struct Totals {
    std::int64_t Area = 0, Files = 0, Users = 0, Groups = 0, Excluded = 0;
  };
  Totals RecountTotals();

 private:
  struct ExcludedRow {
    std::int64_t isn = 0;
    platform::TDateTime entered = 0, excluded_at = 0;
    std::int64_t size = 0;
  };
  struct PassProgress {
    std::string context;
    std::int64_t k = 0;  // rows done
    // The earliest exclusion time of a row whose removal failed.
    std::optional<platform::TDateTime> kept_from;
    bool stopped = false;
  };
  // One batch of the record pass, as one transaction; the files of its removed rows are deleted
  // once it has committed.
  void RecordBatch(const std::vector<ExcludedRow>& batch, PassProgress& progress);
  // The files of a batch under their deletion names (the leaf + kDeletionSuffix) until it
  // commits; without Delete they get their names back.
  class PendingDeletions {
   public:
    explicit PendingDeletions(ExcludedPurge& owner) : owner_(owner) {}
    ~PendingDeletions();
    PendingDeletions(const PendingDeletions&) = delete;
    PendingDeletions& operator=(const PendingDeletions&) = delete;
    // kThere: the row's file was there (under either name) and goes at the commit, its area
    // freed; kRefused: it is there and cannot be renamed.
    enum class Found { kThere, kMissing, kRefused };
    Found Add(const std::string& date, const std::string& leaf);
    void Delete();

   private:
    struct Entry {
      const platform::CheckedFolder* folder;
      std::string leaf;
    };
    ExcludedPurge& owner_;
    std::vector<Entry> entries_;  // renamed by this batch
    std::vector<Entry> deleted_;  // to delete as they are named
  };
  // The folder that holds the excluded file `leaf` (or its deletion name) of the dated folder,
  // else of EXCLUIDOS itself; null when neither does.
  const platform::CheckedFolder* FindExcludedFile(const std::string& date, const std::string& leaf);
  // A file left under its deletion name whose row is gone is deleted.
  void DeleteLeftoverPending(const platform::CheckedFolder& folder, const std::string& name);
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

// Appended to an excluded file's name while the removal of its row waits for its commit.
inline constexpr char kDeletionSuffix[] = ".apagar";

// "DataMenorExpurgada" + pass word + "_" + context.
std::string CutOffKey(std::string_view pass_word, std::string_view context);

}  // namespace purge
