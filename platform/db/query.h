// A query over a Connection: statement text with :name parameters, Open / ExecSql, a forward-only
// cursor (Eof / Next) with MaxRecords, fields by name without regard to case, and the cursor edits
// (Edit / Append / Post / Cancel / Delete) carried out as statements keyed on the key column.
//
// Parameters: ":name" (letters, digits, "_"), found outside quoted literals, quoted identifiers and
// comments; "::" is not a parameter. Names match without regard to case; a name used twice is one
// parameter. Values are always bound, never spliced; a parameter left unset is bound as Null.
//
// Results: a read-only query streams its rows; once anything writes through the same connection,
// or the query is updatable (LockType::kOptimistic), the remaining rows are a snapshot taken then.
// Edits need a result of one table ("select ... from T ..."); Edit, Post of an edit and Delete also
// need the key column (SetKeyColumn) among the result's fields. An edit or delete that changes no
// row raises DbError. Field references stay valid until the query closes.
//
// Every operation that can fail raises DbError; Close and the Quiet forms never raise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/db/value.h"

namespace platform::db {

class Connection;
class Cursor;
class Query;

enum class LockType { kReadOnly, kOptimistic };
enum class DatasetState { kInactive, kBrowse, kEdit, kInsert };

class Field {
 public:
  const std::string& Name() const { return name_; }
  FieldType Type() const { return type_; }
  bool IsNull() const;
  Value AsValue() const;
  std::string AsString() const { return AsValue().AsString(); }
  std::int64_t AsInteger() const { return AsValue().AsInteger(); }
  double AsFloat() const { return AsValue().AsFloat(); }
  bool AsBoolean() const { return AsValue().AsBoolean(); }
  TDateTime AsDateTime() const { return AsValue().AsDateTime(); }
  // Only in the Edit or Insert state; the value is converted to the field's type (DbError when it
  // cannot be).
  void SetValue(const Value& v);
  void Clear() { SetValue(Value()); }

 private:
  friend class Query;
  Field(Query* q, int index, std::string name, FieldType type)
      : query_(q), index_(index), name_(std::move(name)), type_(type) {}
  Query* query_;
  int index_;
  std::string name_;
  FieldType type_;
};

class Query {
 public:
  explicit Query(Connection& connection);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Statement text, as lines (joined with "\n") or whole. Changing it closes nothing and keeps
  // the parameter values set so far, by name.
  void SetSql(std::string_view text);
  void AddSql(std::string_view line);
  void ClearSql();
  std::string Sql() const;
  const std::vector<std::string>& SqlLines() const { return lines_; }

  // Parameter names of the current text, in order of first use.
  const std::vector<std::string>& ParamNames();
  bool HasParam(std::string_view name);
  // Raises DbError "parameter X not found" when the text has no such parameter.
  void SetParam(std::string_view name, const Value& v);
  Value Param(std::string_view name);
  // Drops every value: all parameters read as unset (bound as Null).
  void ClearParams();

  void SetLockType(LockType t) { lock_type_ = t; }
  LockType GetLockType() const { return lock_type_; }
  // The next Open fetches at most n rows (0: no limit).
  void SetMaxRecords(int n) { max_records_ = n < 0 ? 0 : n; }
  int MaxRecords() const { return max_records_; }
  // The column whose value finds the row an edit or delete changes (any case; none at first: such
  // edits raise DbError). Kept across statements, as the lock type is.
  void SetKeyColumn(std::string_view name);
  const std::string& KeyColumn() const { return key_column_; }

  void Open();
  [[nodiscard]] std::int64_t ExecSql();  // rows affected (0 when the statement reports none)
  void Close() noexcept;
  void CloseQuiet() noexcept { Close(); }
  // Opens (raises) or closes (never raises).
  void SetActiveQuiet(bool active);
  bool Active() const { return cursor_ != nullptr; }
  DatasetState State() const;

  bool Eof() const;
  bool IsEmpty() const { return Active() && Eof() && !moved_; }
  void Next();

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  Field& Fields(int i) { return fields_.at(static_cast<std::size_t>(i)); }
  Field* FindField(std::string_view name);
  Field& FieldByName(std::string_view name);  // DbError "field X not found"

  void Edit();
  void Append();
  void Post();
  void Cancel() noexcept;
  // Deletes the current row and moves to the next one.
  void Delete();

 private:
  friend class Field;
  struct Parsed;
  void Reparse();
  std::vector<Value> BoundValues() const;
  Value CurrentValue(int index) const;
  void AssignField(int index, const Value& v);
  void RequireActive(const char* what) const;
  void RequireUpdatable(const char* what);
  int KeyIndex(const char* what) const;
  std::string TableForEdits(const char* what);
  std::int64_t ExecuteOnBackend(const std::string& sql, const std::vector<Value>& values);
  void AdvanceCursor();

  Connection& connection_;
  std::vector<std::string> lines_;
  bool parsed_valid_ = false;
  std::unique_ptr<Parsed> parsed_;
  std::unordered_map<std::string, Value> values_;  // upper-case name -> value
  LockType lock_type_ = LockType::kReadOnly;
  int max_records_ = 0;
  std::string key_column_;

  std::unique_ptr<Cursor> cursor_;
  std::vector<Field> fields_;
  std::unordered_map<std::string, int> field_index_;  // upper-case name -> index
  DatasetState state_ = DatasetState::kInactive;
  bool moved_ = false;
  bool has_override_ = false;  // the current row as edited or appended
  bool override_appended_ = false;
  std::vector<Value> override_;
  std::vector<Value> buffer_;  // the row being edited or appended
  std::vector<bool> assigned_;
  std::string edit_table_;
};

}  // namespace platform::db
