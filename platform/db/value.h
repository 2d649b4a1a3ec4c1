// A field or parameter value: Null, integer, float, Boolean, text (UTF-8) or date-time, with the
// conversions the dataset code relies on. Conversions that cannot be made raise DbError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/clock.h"

namespace platform::db {

// A date-time kept apart from a plain float (days since 30 Dec 1899, fraction = time of day).
struct DateTimeValue {
  TDateTime days = 0;
  friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
};

enum class ValueKind { kNull, kInteger, kFloat, kBoolean, kText, kDateTime };

class Value {
 public:
  Value() = default;  // Null
  Value(std::nullptr_t) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(long v) : v_(std::int64_t{v}) {}
  Value(long long v) : v_(std::int64_t{v}) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(DateTimeValue v) : v_(v) {}
  static Value DateTime(TDateTime days) { return Value(DateTimeValue{days}); }

  ValueKind kind() const;
  bool IsNull() const { return kind() == ValueKind::kNull; }

  // Conversions: Null gives 0, "", false or 0.0; text is parsed (blanks trimmed; "," or "." as the
  // decimal separator; date-times as "YYYY-MM-DD HH:MM:SS.mmm" or "dd/mm/yyyy hh:mm:ss").
  [[nodiscard]] std::int64_t AsInteger() const;  // floats and date-times round to nearest
  [[nodiscard]] double AsFloat() const;
  [[nodiscard]] bool AsBoolean() const;  // numbers: not 0; text: "True"/"False" or a number
  [[nodiscard]] TDateTime AsDateTime() const;
  // Integers in decimal, floats with "," as the decimal separator, date-times as
  // "dd/mm/yyyy hh:mm:ss" (the date alone at midnight), Booleans as "True"/"False".
  [[nodiscard]] std::string AsString() const;

  // Direct access; valid only for the matching kind.
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  TDateTime datetime() const { return std::get<DateTimeValue>(v_).days; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, bool, std::string, DateTimeValue> v_;
};

// A field's declared type, as the dataset code sees it.
enum class FieldType {
  kString,
  kSmallInt,
  kInteger,
  kWord,
  kLargeInt,
  kBoolean,
  kFloat,
  kCurrency,
  kDate,
  kTime,
  kDateTime,
  kBlob,
  kUnknown,
};

// The value converted to a field of the given type (Null stays Null). Raises DbError when it
// cannot be converted ("abc" for an integer field).
[[nodiscard]] Value ConvertForField(const Value& v, FieldType type);
const char* FieldTypeName(FieldType type);

}  // namespace platform::db
