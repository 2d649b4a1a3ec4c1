// p_LerCfgSistema: the first row of the system table overrides the schedule, the three
// record-keeping switches and the data folder.
#include <exception>
#include <optional>

#include "platform/db/error.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "purge/executor_settings.h"

namespace purge {
namespace {

using platform::db::Query;

// A required column must be readable; an optional one may be missing.
struct SystemColumnReader {
  Query& q;
  platform::db::Field* Find(const char* name) {
    platform::db::Field* f = q.FindField(name);
    // A missing required column throws here and is caught in p_LerCfgSistema, so none of the reads
    // after it run.
    if (!f) throw platform::db::DbError(std::string("field ") + name + " not found");
    return f;
  }
  std::int64_t Int(const char* name) { return Find(name)->AsInteger(); }
  // An optional column that is missing or cannot be read as an integer gives nothing.
  std::optional<std::int64_t> OptionalInt(const char* name) {
    platform::db::Field* f = q.FindField(name);
    if (!f) return std::nullopt;
    try {
      return f->AsInteger();
    } catch (const std::exception&) {
      // Conversion failures are swallowed only here; Int, Text and Date let them reach the
      // caller's catch.
      return std::nullopt;
    }
  }
  std::string Text(const char* name) { return Find(name)->AsString(); }
  platform::TDateTime Date(const char* name) { return Find(name)->AsDateTime(); }
};

}  // namespace

void p_LerCfgSistema(ExecutorDatabase& db, shared::T_RegCfgServidor& c, const ExecutorLog& log) {
  std::unique_ptr<Query> q;
  try {
    q = db.NewQuery();
  } catch (const std::exception& e) {
    log.LogError("p_LerCfgSistema", e.what());
    return;
  }
  // When the locate reports nothing, c keeps every value it came in with.
  if (!db.f_locateAll(*q, "", "", false, {}, {}, TableName(c, kTbSistema), "*")) {
    q->CloseQuiet();
    return;
  }
  SystemColumnReader r{*q};
  // The reads run in order, and the first one that throws stops the rest. Fields assigned before
  // it keep the table's values, and those after it keep what c already had. The reads that are
  // only checked still end the pass when their column is missing.
  try {
    (void)r.Text("SIS_CONTEXTOPADRAO");
    (void)r.Date("SIS_DATAINSTALACAO");
    (void)r.Text("SIS_PORTATCP");
    (void)r.Int("SIS_CONMAXLIM1");
    (void)r.Int("SIS_CONMAXLIM2");
    (void)r.Int("SIS_INTERVENXUGAR");
    (void)r.OptionalInt("SIS_TIMEOUTTRANSF");
    (void)r.Int("SIS_TEMPOSEMTRANS");
    (void)r.Int("SIS_TEMPOPRIMTRANS");
    c.GravarTabelaConexoes = r.Int("SIS_GERARTABELACON") != 0;
    c.GravarTabelaArqExcluidos = r.Int("SIS_GERARTABARQEXC") != 0;
    // A missing or unreadable SIS_GERARTABESTATIS leaves GravarTabelaEstatisticas as it was.
    if (const std::optional<std::int64_t> estatis = r.OptionalInt("SIS_GERARTABESTATIS")) {
      c.GravarTabelaEstatisticas = *estatis != 0;
    }
    c.DiretorioArquivos.Path = r.Text("SIS_DIRETORIOARQUIVOS");
    (void)r.Text("SIS_DIRPROTGABARITOS");
    (void)r.Text("SIS_DIRPROTDADOS");
    (void)r.Text("SIS_DIRMODELOSRECIBOS");
    c.Ativo = r.Int("SIS_EXPURGOATIVO") != 0;
    const platform::TDateTime hora = r.Date("SIS_HORARIOEXPURGO");
    // Drops the whole days and keeps only the fraction, so 45000.75 gives 0.75.
    c.HorarioExpurgo = hora - static_cast<double>(static_cast<std::int64_t>(hora));
    // A negative date leaves a negative fraction: -2.25 minus -2 gives -0.25, which is turned into
    // 0.25.
    if (c.HorarioExpurgo < 0) c.HorarioExpurgo = -c.HorarioExpurgo;
    // Only the low eight bits are kept, so 258 becomes 2.
    c.Periodicidade = static_cast<std::uint8_t>(r.Int("SIS_PERIODOEXPURGO") & 0xFF);
    c.Dia = static_cast<std::int32_t>(r.Int("SIS_DIAEXPURGO"));
  } catch (const std::exception& e) {
    log.LogError("Tabela do sistema ainda não definida. Assumindo dados do ini", e.what());
  }
  // Reached after all the reads and also after a failed one, so the query is closed either way.
  q->CloseQuiet();
}

}  // namespace purge
