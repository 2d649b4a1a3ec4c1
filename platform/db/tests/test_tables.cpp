#include "platform/db/tests/test_tables.h"

#include "platform/db/script.h"

namespace platform::db::testing {
namespace {

// Shaped as the server's tables of those names are, with the columns the cases read. TIMESTAMP(3)
// keeps milliseconds in PostgreSQL and names a date-time column in SQLite.
constexpr const char* kTables = R"(
CREATE TABLE CARQUIVO (
  ISN INTEGER NOT NULL PRIMARY KEY,
  CONTEXTO VARCHAR(60),
  ARQ_STATUS VARCHAR(1),
  ARQ_NOMEARQUIVO VARCHAR(255),
  ARQ_USER VARCHAR(60),
  ARQ_DATAENTRADA TIMESTAMP(3),
  ARQ_DATARECUP TIMESTAMP(3),
  ARQ_NOMEORIGINAL VARCHAR(255),
  ARQ_DESCRICAO VARCHAR(255),
  ARQ_TAMANHO BIGINT,
  ARQ_DESTINATARIO VARCHAR(60),
  ARQ_NUMCONTROLE INTEGER,
  ARQ_TAMCOMPACTADO BIGINT,
  ARQ_CHECKSUM INTEGER,
  ARQ_CRC32 INTEGER
);
CREATE INDEX IX_CARQUIVO_1 ON CARQUIVO (ARQ_STATUS);
CREATE INDEX IX_CARQUIVO_2 ON CARQUIVO (CONTEXTO, ARQ_STATUS, ARQ_DATAENTRADA);
CREATE INDEX IX_CARQUIVO_3 ON CARQUIVO (ARQ_NOMEARQUIVO);
CREATE TABLE CUSRARQU (
  ISN INTEGER NOT NULL PRIMARY KEY,
  CONTEXTO VARCHAR(60),
  PAR_ISNARQ INTEGER
);
CREATE TABLE CEXPURGO (
  ISN INTEGER NOT NULL PRIMARY KEY,
  CONTEXTO VARCHAR(60)
);
)";

// SQLite has no sequences: the dialect's sequence statement advances a row of PAVRIX_SEQUENCES.
// WAL lets the cases read through a second connection while the first one writes.
constexpr const char* kSqliteSequences = R"(
PRAGMA journal_mode = WAL;
CREATE TABLE PAVRIX_SEQUENCES (
  SEQ_NAME VARCHAR(60) NOT NULL PRIMARY KEY,
  SEQ_VALUE INTEGER NOT NULL
);
INSERT INTO PAVRIX_SEQUENCES (SEQ_NAME, SEQ_VALUE) VALUES ('SQ_CARQUIVO', 0);
)";

constexpr const char* kPostgresSequences = "CREATE SEQUENCE SQ_CARQUIVO;";

}  // namespace

void CreateTestTables(Connection& connection) {
  const bool sqlite = connection.provider() == Provider::kSQLite;
  ExecScript(connection, sqlite ? kSqliteSequences : kPostgresSequences);
  ExecScript(connection, kTables);
}

}  // namespace platform::db::testing
