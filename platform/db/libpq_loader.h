// libpq reached through a table of its functions, loaded when the first PostgreSQL connection is
// opened: a program that only uses SQLite never loads libpq and the many libraries it pulls in.
#pragma once

#include <libpq-fe.h>

namespace platform::db {

// Every libpq function the PostgreSQL back end calls, listed once so that the table and its
// loader cannot disagree.
#define PAVRIX_LIBPQ_FUNCTIONS(X) \
  X(PQcancel)                     \
  X(PQclear)                      \
  X(PQcmdTuples)                  \
  X(PQconnectPoll)                \
  X(PQconnectStartParams)         \
  X(PQconsumeInput)               \
  X(PQerrorMessage)               \
  X(PQexec)                       \
  X(PQexecPrepared)               \
  X(PQfinish)                     \
  X(PQfname)                      \
  X(PQfreeCancel)                 \
  X(PQfreemem)                    \
  X(PQftype)                      \
  X(PQgetCancel)                  \
  X(PQgetResult)                  \
  X(PQgetisnull)                  \
  X(PQgetlength)                  \
  X(PQgetvalue)                   \
  X(PQisBusy)                     \
  X(PQnfields)                    \
  X(PQnotifies)                   \
  X(PQntuples)                    \
  X(PQprepare)                    \
  X(PQresultErrorField)           \
  X(PQresultErrorMessage)         \
  X(PQresultStatus)               \
  X(PQsendPrepare)                \
  X(PQsendQuery)                  \
  X(PQsendQueryPrepared)          \
  X(PQsetNoticeProcessor)         \
  X(PQsocket)                     \
  X(PQstatus)                     \
  X(PQtransactionStatus)

// Each pointer has the type of libpq's own prototype, so a signature cannot drift.
struct Libpq {
#define PAVRIX_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  PAVRIX_LIBPQ_FUNCTIONS(PAVRIX_LIBPQ_POINTER)
#undef PAVRIX_LIBPQ_POINTER
};

// The table of libpq.so.5, loaded once for the process and never unloaded. Raises DbError naming
// what could not be loaded; a later call tries again.
const Libpq& LoadedLibpq();

namespace detail {
// The table of the named library (its handle is kept open); raises DbError as LoadedLibpq does.
// For LoadedLibpq and the tests.
Libpq LoadLibpq(const char* library);
}  // namespace detail

}  // namespace platform::db
