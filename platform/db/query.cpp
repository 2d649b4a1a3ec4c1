// Map: statement text and parameters; open, execute, close; cursor and fields; the cursor edits.
#include "platform/db/query.h"

#include "platform/core/crash_point.h"
#include "platform/db/backend.h"
#include "platform/db/connection.h"
#include "platform/db/error.h"
#include "platform/db/sql_params.h"
#include "platform/db/statement_trace.h"

namespace platform::db {

// The parse of the current text; upper_names holds each entry of sql.names upper-cased at the same
// index, so lookups and binding ignore case while ParamNames reports names as written.
struct Query::Parsed {
  ParsedSql sql;
  std::vector<std::string> upper_names;
};

namespace {

// Letters, digits and _ $ # . all belong to one word, so a qualified name such as S.T stays a
// single word.
bool IsIdentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '#' || c == '.';
}

// The words of a statement outside quotes, with their depth in parentheses.
struct Word {
  std::string text;
  int depth;
};

// True when the text, after leading blanks and opening parentheses, begins with SELECT in any
// case; "(select" counts, "with x as (...) select" does not.
bool StartsWithSelect(std::string_view sql) {
  std::size_t i = sql.find_first_not_of(" \t\r\n(");
  if (i == std::string_view::npos || sql.size() - i < 6) return false;
  std::string head(sql.substr(i, 6));
  for (char& c : head) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return head == "SELECT";
}

// A quoted run becomes a one-character word holding only its quote, so quoted text never matches a
// keyword; an unclosed quote swallows the rest. Parentheses change the depth but give no word,
// commas and semicolons are words, and any other character is dropped.
std::vector<Word> Words(std::string_view s) {
  std::vector<Word> out;
  int depth = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      std::size_t j = s.find(c, i + 1);
      i = j == std::string_view::npos ? s.size() : j + 1;
      out.push_back({std::string(1, c), depth});
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (IsIdentChar(c)) {
      std::size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      out.push_back({std::string(s.substr(i, j - i)), depth});
      i = j;
    } else if (c == ',' || c == ';') {
      out.push_back({std::string(1, c), depth});
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// "select ... from T [alias] [where ...]" gives T; anything else (joins, several tables, no
// select) gives nothing.
std::string SingleTable(std::string_view sql) {
  auto words = Words(sql);
  // Example: "select a from Orders o where x = 1" gives SELECT a FROM Orders o WHERE x 1, all at
  // depth 0, and the table Orders; in "select * from (select ...) q" the word after FROM is at
  // depth 1, so nothing.
  if (words.empty() || UpperAscii(words[0].text) != "SELECT") return {};
  for (std::size_t i = 1; i < words.size(); ++i) {
    // Only a FROM at depth 0 counts, so a subquery in the select list with its own FROM is passed
    // over.
    if (words[i].depth != 0 || UpperAscii(words[i].text) != "FROM") continue;
    if (i + 1 >= words.size() || words[i + 1].depth != 0) return {};
    const std::string& table = words[i + 1].text;
    // A quoted table name arrives as the bare quote word and is refused, as is a word starting
    // with a dot or a digit.
    if (!IsIdentChar(table[0]) || table[0] == '.' || (table[0] >= '0' && table[0] <= '9'))
      return {};
    // The rest of the top-level FROM clause is scanned up to the next clause keyword or ";"; a
    // comma or JOIN there means more than one table.
    for (std::size_t k = i + 2; k < words.size() && words[k].depth == 0; ++k) {
      std::string w = UpperAscii(words[k].text);
      if (w == "," || w == "JOIN") return {};
      if (w == "WHERE" || w == "ORDER" || w == "GROUP" || w == "LIMIT" || w == ";") break;
    }
    return table;
  }
  return {};
}

// Where Open passes its row limit to the trace, a plain execution passes 0.
std::int64_t Run(Backend& backend, const std::string& sql, const std::vector<Value>& values) {
  TraceStatement(TracedCall::kExecute, sql, values, 0);
  return backend.Execute(sql, values);
}

}  // namespace

// ---- Fields

bool Field::IsNull() const { return query_->CurrentValue(index_).IsNull(); }
// Reads and writes go through the owning query, so a Field shows the edit buffer, the posted row
// or the cursor's row, whichever is current.
Value Field::AsValue() const { return query_->CurrentValue(index_); }
void Field::SetValue(const Value& v) { query_->AssignField(index_, v); }

// ---- Statement text and parameters

Query::Query(Connection& connection) : connection_(connection) {}
Query::~Query() { Close(); }

// Splits on "\n" and drops one trailing "\r" per line; empty text becomes one empty line, and a
// final newline adds an empty last line.
void Query::SetSql(std::string_view text) {
  lines_.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Only the parse is marked stale; values_ is untouched, so parameters set earlier still bind by
  // name.
  parsed_valid_ = false;
}

void Query::AddSql(std::string_view line) {
  lines_.emplace_back(line);
  parsed_valid_ = false;
}

void Query::ClearSql() {
  lines_.clear();
  parsed_valid_ = false;
}

std::string Query::Sql() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

// Reparses only after the text changed; BoundValues relies on a caller having run this first.
void Query::Reparse() {
  if (parsed_valid_) return;
  if (!parsed_) parsed_ = std::make_unique<Parsed>();
  parsed_->sql = ParseSqlParams(Sql());
  parsed_->upper_names.clear();
  for (const auto& n : parsed_->sql.names) parsed_->upper_names.push_back(UpperAscii(n));
  parsed_valid_ = true;
}

const std::vector<std::string>& Query::ParamNames() {
  Reparse();
  return parsed_->sql.names;
}

bool Query::HasParam(std::string_view name) {
  Reparse();
  std::string up = UpperAscii(name);
  for (const auto& n : parsed_->upper_names) {
    if (n == up) return true;
  }
  return false;
}

void Query::SetParam(std::string_view name, const Value& v) {
  if (!HasParam(name)) throw DbError("parameter " + std::string(name) + " not found");
  // A value set for a name the text later drops stays stored and binds again if the name returns.
  values_[UpperAscii(name)] = v;
}

Value Query::Param(std::string_view name) {
  if (!HasParam(name)) throw DbError("parameter " + std::string(name) + " not found");
  auto it = values_.find(UpperAscii(name));
  return it == values_.end() ? Value() : it->second;
}

void Query::ClearParams() { values_.clear(); }

// One value per distinct parameter, in order of first use, matching RenderSql's numbering; a name
// without a value binds as Null. Example: "a = :x or b = :X and c = :y" with only y set gives
// [Null, y].
std::vector<Value> Query::BoundValues() const {
  std::vector<Value> out;
  out.reserve(parsed_->upper_names.size());
  for (const auto& n : parsed_->upper_names) {
    auto it = values_.find(n);
    out.push_back(it == values_.end() ? Value() : it->second);
  }
  return out;
}

// ---- Open, execute, close

void Query::Open() {
  // Close first drops any earlier cursor, fields and edit state, so reopening starts at the first
  // row with fresh fields.
  Close();
  auto backend = connection_.backend();
  Reparse();
  std::string sql = RenderSql(parsed_->sql, backend->placeholders());
  // A statement opened for its result may still change data (UPDATE ... RETURNING).
  if (!StartsWithSelect(sql)) CrashPoint("sql");
  const std::vector<Value> values = BoundValues();
  TraceStatement(TracedCall::kOpen, sql, values, max_records_);
  cursor_ = backend->Open(sql, values, max_records_);
  const auto& cols = cursor_->Columns();
  fields_.reserve(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    fields_.push_back(Field(this, static_cast<int>(i), cols[i].name, cols[i].type));
    field_index_.emplace(UpperAscii(cols[i].name), static_cast<int>(i));  // first name wins
  }
  // The edit table is looked for only under an optimistic lock, in the text as written; otherwise
  // it stays empty and every edit raises.
  edit_table_ = lock_type_ == LockType::kOptimistic ? SingleTable(Sql()) : std::string();
  state_ = DatasetState::kBrowse;
}

void Query::SetActiveQuiet(bool active) {
  if (active) {
    Open();
    return;
  }
  Close();
}

// Runs without a cursor and leaves any open cursor and its fields as they are.
std::int64_t Query::ExecSql() {
  auto backend = connection_.backend();
  Reparse();
  CrashPoint("sql");
  return Run(*backend, RenderSql(parsed_->sql, backend->placeholders()), BoundValues());
}

// Text, parameter values, lock type, row limit and key column survive; only cursor and edit state
// is reset.
void Query::Close() noexcept {
  cursor_.reset();
  fields_.clear();
  field_index_.clear();
  state_ = DatasetState::kInactive;
  moved_ = false;
  has_override_ = false;
  override_appended_ = false;
  override_.clear();
  buffer_.clear();
  assigned_.clear();
  edit_table_.clear();
}

DatasetState Query::State() const { return state_; }

// ---- Cursor and fields

bool Query::Eof() const {
  if (!cursor_) return true;
  // A posted or pending row counts as current even when the backend cursor has ended, so a row
  // appended at the end still shows.
  if (has_override_ || state_ == DatasetState::kInsert) return false;
  return cursor_->Eof();
}

void Query::RequireActive(const char* what) const {
  if (!cursor_) throw DbError(std::string("cannot ") + what + ": the query is not open");
}

void Query::Next() {
  RequireActive("move to the next row");
  // If that Post raises, the cursor does not move.
  if (state_ == DatasetState::kEdit || state_ == DatasetState::kInsert) Post();
  AdvanceCursor();
}

void Query::AdvanceCursor() {
  // From here on IsEmpty is false, even at the end.
  moved_ = true;
  if (has_override_) {
    bool appended = override_appended_;
    has_override_ = false;
    override_appended_ = false;
    override_.clear();
    // An appended row stood before the cursor's row: moving on comes back to it.
    if (appended) return;
  }
  // At the end the cursor is left alone, so Next past the last row keeps Eof true without error.
  if (!cursor_->Eof()) cursor_->Next();
}

Field* Query::FindField(std::string_view name) {
  auto it = field_index_.find(UpperAscii(name));
  return it == field_index_.end() ? nullptr : &fields_[static_cast<std::size_t>(it->second)];
}

Field& Query::FieldByName(std::string_view name) {
  Field* f = FindField(name);
  if (f == nullptr) throw DbError("field " + std::string(name) + " not found");
  return *f;
}

// Fields of a query past its last row read as Null.
Value Query::CurrentValue(int index) const {
  auto i = static_cast<std::size_t>(index);
  // Sources in order: the edit buffer, then the row as posted, then the backend cursor.
  if (state_ == DatasetState::kEdit || state_ == DatasetState::kInsert) return buffer_[i];
  if (has_override_) return override_[i];
  if (!cursor_ || cursor_->Eof()) return Value();
  return cursor_->Get(index);
}

void Query::AssignField(int index, const Value& v) {
  auto i = static_cast<std::size_t>(index);
  if (state_ != DatasetState::kEdit && state_ != DatasetState::kInsert) {
    throw DbError("field " + fields_[i].Name() +
                  " cannot be changed: the query is not in edit or insert mode");
  }
  // A failed conversion leaves the buffer and assigned_ unchanged; the error is raised again with
  // the field name in front.
  try {
    buffer_[i] = ConvertForField(v, fields_[i].Type());
  } catch (const DbError& e) {
    throw DbError("field " + fields_[i].Name() + ": " + e.what());
  }
  // Only assigned fields go into the statement Post builds, so an untouched field keeps its stored
  // value or column default.
  assigned_[i] = true;
}

// ---- Cursor edits, as statements keyed on the key column

void Query::RequireUpdatable(const char* what) {
  RequireActive(what);
  if (lock_type_ != LockType::kOptimistic) {
    throw DbError(std::string("cannot ") + what + ": the query is read-only");
  }
}

std::string Query::TableForEdits(const char* what) {
  if (edit_table_.empty()) {
    throw DbError(std::string("cannot ") + what +
                  ": the statement does not read a single table (select ... from T)");
  }
  return edit_table_;
}

void Query::SetKeyColumn(std::string_view name) { key_column_ = std::string(name); }

int Query::KeyIndex(const char* what) const {
  if (key_column_.empty()) {
    throw DbError(std::string("cannot ") + what + " in " + edit_table_ +
                  ": the query has no key column");
  }
  auto it = field_index_.find(UpperAscii(key_column_));
  if (it == field_index_.end()) {
    throw DbError(std::string("cannot ") + what + " in " + edit_table_ + ": the result has no " +
                  key_column_ + " column");
  }
  return it->second;
}

// Post and Delete write :P1, :P2, ... and this parses them like user text, so :Pn becomes
// placeholder n and values must come in that order.
std::int64_t Query::ExecuteOnBackend(const std::string& sql, const std::vector<Value>& values) {
  auto backend = connection_.backend();
  CrashPoint("sql");
  return Run(*backend, RenderSql(ParseSqlParams(sql), backend->placeholders()), values);
}

void Query::Edit() {
  RequireUpdatable("edit a row");
  // A second Edit keeps the buffer and the changes already made.
  if (state_ == DatasetState::kEdit) return;
  if (state_ == DatasetState::kInsert) throw DbError("cannot edit a row: a new row is pending");
  if (Eof()) throw DbError("cannot edit a row: there is no current row");
  // Table and key are checked before the state changes, so a refused Edit leaves the query
  // browsing.
  TableForEdits("edit a row");
  KeyIndex("edit a row");
  buffer_.resize(fields_.size());
  // The buffer starts as a copy of the shown row, posted version included.
  for (std::size_t i = 0; i < fields_.size(); ++i) buffer_[i] = CurrentValue(static_cast<int>(i));
  assigned_.assign(fields_.size(), false);
  state_ = DatasetState::kEdit;
}

// Append needs no key column and no current row; a pending edit or new row is posted first.
void Query::Append() {
  RequireUpdatable("append a row");
  if (state_ == DatasetState::kEdit || state_ == DatasetState::kInsert) Post();
  TableForEdits("append a row");
  buffer_.assign(fields_.size(), Value());
  assigned_.assign(fields_.size(), false);
  state_ = DatasetState::kInsert;
}

void Query::Post() {
  if (state_ != DatasetState::kEdit && state_ != DatasetState::kInsert) return;
  auto backend = connection_.backend();
  std::string table = TableForEdits("post a row");
  std::vector<Value> values;
  std::string sql;
  if (state_ == DatasetState::kEdit) {
    int key = KeyIndex("post a row");
    if (!has_override_ && cursor_->Eof()) {
      throw DbError("cannot post a row of " + table + ": the result was closed meanwhile");
    }
    // The key the row had when it was read, whatever the edit did to it.
    Value original = has_override_ ? override_[static_cast<std::size_t>(key)] : cursor_->Get(key);
    if (original.IsNull())
      throw DbError("cannot post a row of " + table + ": its " + key_column_ + " is Null");
    std::string sets;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!assigned_[i]) continue;
      if (!sets.empty()) sets += ", ";
      values.push_back(buffer_[i]);
      // Example: with NAME and QTY assigned and key ID read as 7, the statement is UPDATE T SET
      // NAME = :P1, QTY = :P2 WHERE ID = :P3 with values [name, qty, 7], each column quoted by the
      // backend.
      sets += backend->QuoteIdentifier(fields_[i].Name()) + " = :P" + std::to_string(values.size());
    }
    // With nothing assigned, no statement runs and the shown row stays as it was.
    if (sets.empty()) {
      state_ = DatasetState::kBrowse;
      return;
    }
    values.push_back(original);
    sql = "UPDATE " + table + " SET " + sets + " WHERE " +
          backend->QuoteIdentifier(fields_[static_cast<std::size_t>(key)].Name()) + " = :P" +
          std::to_string(values.size());
    // When no row changes, the error leaves the query in Edit with its buffer, so the caller can
    // retry or Cancel.
    if (ExecuteOnBackend(sql, values) == 0) {
      throw DbError("the row of " + table + " with " + key_column_ + "=" + original.AsString() +
                    " was not found to be updated (deleted or changed by another user)");
    }
    // Editing an appended row keeps its mark, so moving on still returns to the cursor's row;
    // editing a cursor row clears it.
    override_appended_ = has_override_ && override_appended_;
  } else {
    std::string cols;
    std::string params;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!assigned_[i]) continue;
      if (!cols.empty()) {
        cols += ", ";
        params += ", ";
      }
      values.push_back(buffer_[i]);
      cols += backend->QuoteIdentifier(fields_[i].Name());
      params += ":P" + std::to_string(values.size());
    }
    // With nothing assigned, every column takes its default.
    sql = cols.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                       : "INSERT INTO " + table + " (" + cols + ") VALUES (" + params + ")";
    if (ExecuteOnBackend(sql, values) == 0) {
      throw DbError("the new row of " + table + " was not inserted");
    }
    // The new row stands in front of the cursor's row, which stays put; Next then comes back to
    // that row.
    override_appended_ = true;
  }
  // The posted values become the shown row without rereading; unassigned columns of a new row read
  // as Null here, whatever the database stored.
  override_ = std::move(buffer_);
  has_override_ = true;
  buffer_.clear();
  assigned_.clear();
  state_ = DatasetState::kBrowse;
}

// The shown row is again the one from before Edit or Append.
void Query::Cancel() noexcept {
  if (state_ != DatasetState::kEdit && state_ != DatasetState::kInsert) return;
  buffer_.clear();
  assigned_.clear();
  state_ = DatasetState::kBrowse;
}

void Query::Delete() {
  RequireUpdatable("delete a row");
  // Delete on a pending new row only discards it; nothing reaches the database.
  if (state_ == DatasetState::kInsert) {
    Cancel();
    return;
  }
  // A pending edit is discarded, not posted, before the row is deleted.
  Cancel();
  if (Eof()) throw DbError("cannot delete a row: there is no current row");
  std::string table = TableForEdits("delete a row");
  int key = KeyIndex("delete a row");
  // The key is read from the shown row, so a row posted earlier is deleted by the key it was
  // posted with.
  Value key_value = CurrentValue(key);
  if (key_value.IsNull())
    throw DbError("cannot delete a row of " + table + ": its " + key_column_ + " is Null");
  auto backend = connection_.backend();
  std::string sql = "DELETE FROM " + table + " WHERE " +
                    backend->QuoteIdentifier(fields_[static_cast<std::size_t>(key)].Name()) +
                    " = :P1";
  // When no row is deleted, the error leaves the cursor on the row.
  if (ExecuteOnBackend(sql, {key_value}) == 0) {
    throw DbError("the row of " + table + " with " + key_column_ + "=" + key_value.AsString() +
                  " was not found to be deleted (deleted or changed by another user)");
  }
  AdvanceCursor();
}

}  // namespace platform::db
