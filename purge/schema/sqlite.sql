-- What the server database has in SQLite beyond tables.sql.
PRAGMA journal_mode = WAL;

-- SQLite has no sequences: one row per sequence, advanced by the dialect's sequence statement.
CREATE TABLE PAVRIX_SEQUENCES (
  SEQ_NAME VARCHAR(60) NOT NULL PRIMARY KEY,
  SEQ_VALUE INTEGER NOT NULL
);
INSERT INTO PAVRIX_SEQUENCES (SEQ_NAME, SEQ_VALUE) VALUES
  ('SQ_CSISTEMA', 0),
  ('SQ_CGRUPOS', 0),
  ('SQ_CARQUIVO', 0),
  ('SQ_CUSRGRUP', 0),
  ('SQ_CUSUARIO', 0),
  ('SQ_CCONEXOE', 0),
  ('SQ_CLOGIN', 0),
  ('SQ_CPERMISS', 0),
  ('SQ_CUSRARQU', 0),
  ('SQ_CCONTEXT', 0),
  ('SQ_CXCONTEX', 0),
  ('SQ_PROTGAB', 0),
  ('SQ_PROTDAD', 0),
  ('SQ_CEXPURGO', 0),
  ('SQ_CINFADIC', 0),
  ('SQ_CARQEXCL', 0),
  ('SQ_CESTATIS', 0),
  ('SQ_CINFARQ', 0),
  ('SQ_CUSRARQX', 0);
