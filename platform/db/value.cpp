/*
 * Converts a Value, held as a variant of null, 64-bit integer, double, bool, string or
 * DateTimeValue, to each type that is asked for, switching on kind(). Text is first trimmed by
 * TrimControls. It is then parsed as an exact integer, or as a float with ',' read as '.', and for
 * date-times first as ISO text, then as display text, then as a plain day number. Every failure
 * raises DbError quoting the text. ConvertForField picks the conversion from the field type and
 * returns Null unchanged.
 */
#include "platform/db/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/core/text.h"
#include "platform/db/datetime_text.h"
#include "platform/db/error.h"

namespace platform::db {
namespace {

// The bounds are the int64 range written as doubles; anything at or past them, or not finite,
// raises before the cast could overflow.
std::int64_t RoundToInteger(double d, const char* what) {
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
    throw DbError(std::string(what) + " is out of the integer range");
  }
  // nearbyint uses the current rounding mode, by default to nearest with ties to even, so 2.5
  // gives 2 and 3.5 gives 4.
  return static_cast<std::int64_t>(std::nearbyint(d));
}

// A leading '+' is dropped because from_chars rejects it. The whole trimmed text must be consumed,
// so "12x" fails, and a value out of range fails too.
bool ParseInteger(std::string_view s, std::int64_t& out) {
  s = TrimControls(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Every ',' becomes '.', so "2,5" parses as 2.5; a '+' is dropped as in ParseInteger.
bool ParseFloat(std::string_view s, double& out) {
  std::string t(TrimControls(s));
  for (char& c : t) {
    if (c == ',') c = '.';
  }
  if (!t.empty() && t.front() == '+') t.erase(0, 1);
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// The case numbers follow the order of the alternatives in v_ (monostate, int64, double, bool,
// string, DateTimeValue); a change to the variant must be mirrored here.
ValueKind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return ValueKind::kNull;
    case 1:
      return ValueKind::kInteger;
    case 2:
      return ValueKind::kFloat;
    case 3:
      return ValueKind::kBoolean;
    case 4:
      return ValueKind::kText;
    default:
      return ValueKind::kDateTime;
  }
}

std::int64_t Value::AsInteger() const {
  switch (kind()) {
    case ValueKind::kNull:
      return 0;
    case ValueKind::kInteger:
      return integer();
    case ValueKind::kFloat:
      return RoundToInteger(real(), "the value");
    case ValueKind::kBoolean:
      return boolean() ? 1 : 0;
    case ValueKind::kDateTime:
      return RoundToInteger(datetime(), "the date-time");
    case ValueKind::kText: {
      std::int64_t i = 0;
      // The exact integer parse comes first so large integers keep every digit; only when it fails
      // is the text read as a float and rounded, so " 2,5 " gives 2.
      if (ParseInteger(text(), i)) return i;
      double d = 0;
      if (ParseFloat(text(), d)) return RoundToInteger(d, Quoted(text()).c_str());
      throw DbError(Quoted(text()) + " is not a valid integer value");
    }
  }
  return 0;
}

double Value::AsFloat() const {
  switch (kind()) {
    case ValueKind::kNull:
      return 0;
    case ValueKind::kInteger:
      return static_cast<double>(integer());
    case ValueKind::kFloat:
      return real();
    case ValueKind::kBoolean:
      return boolean() ? 1 : 0;
    case ValueKind::kDateTime:
      return datetime();
    case ValueKind::kText: {
      double d = 0;
      if (ParseFloat(text(), d)) return d;
      throw DbError(Quoted(text()) + " is not a valid floating point value");
    }
  }
  return 0;
}

bool Value::AsBoolean() const {
  switch (kind()) {
    case ValueKind::kNull:
      return false;
    case ValueKind::kInteger:
      return integer() != 0;
    case ValueKind::kFloat:
      return real() != 0;
    case ValueKind::kBoolean:
      return boolean();
    case ValueKind::kDateTime:
      return datetime() != 0;
    case ValueKind::kText: {
      // "true" and "false" are matched in any letter case by setting the ASCII lowercase bit;
      // otherwise any number decides, so "0" is false and "2,5" is true.
      std::string_view t = TrimControls(text());
      if (t.size() == 4 && (t[0] | 0x20) == 't' && (t[1] | 0x20) == 'r' && (t[2] | 0x20) == 'u' &&
          (t[3] | 0x20) == 'e') {
        return true;
      }
      if (t.size() == 5 && (t[0] | 0x20) == 'f' && (t[1] | 0x20) == 'a' && (t[2] | 0x20) == 'l' &&
          (t[3] | 0x20) == 's' && (t[4] | 0x20) == 'e') {
        return false;
      }
      double d = 0;
      if (ParseFloat(t, d)) return d != 0;
      throw DbError(Quoted(text()) + " is not a valid Boolean value");
    }
  }
  return false;
}

TDateTime Value::AsDateTime() const {
  // Other kinds go through AsFloat, so an integer is read as a day number and Null gives day 0.
  if (kind() != ValueKind::kText) return AsFloat();
  std::string_view t = TrimControls(text());
  if (auto d = IsoTextToDateTime(t)) return *d;
  if (auto d = DisplayTextToDateTime(t)) return *d;
  double f = 0;
  if (ParseFloat(t, f)) return f;
  throw DbError(Quoted(text()) + " is not a valid date and time");
}

std::string Value::AsString() const {
  switch (kind()) {
    case ValueKind::kNull:
      return {};
    case ValueKind::kInteger:
      return std::to_string(integer());
    // to_chars writes the shortest text that reads back to the same double, and then '.' becomes
    // ','.
    case ValueKind::kFloat: {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, real());
      std::string s(buf, ec == std::errc() ? p : buf);
      for (char& c : s) {
        if (c == '.') c = ',';
      }
      return s;
    }
    case ValueKind::kBoolean:
      return boolean() ? "True" : "False";
    case ValueKind::kDateTime:
      return DateTimeToDisplayText(datetime());
    case ValueKind::kText:
      return text();
  }
  return {};
}

// Every integer field type gets the full 64-bit result of AsInteger, and float and currency fields
// keep an integer as an integer. Date, time and date-time fields all keep the whole day number
// with its fraction.
Value ConvertForField(const Value& v, FieldType type) {
  if (v.IsNull()) return v;
  switch (type) {
    case FieldType::kString:
      if (v.kind() == ValueKind::kText) return v;
      if (v.kind() == ValueKind::kDateTime) return Value(DateTimeToIsoText(v.datetime()));
      if (v.kind() == ValueKind::kFloat) {
        char buf[64];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.real());
        return Value(std::string(buf, ec == std::errc() ? p : buf));
      }
      return Value(v.AsString());
    case FieldType::kSmallInt:
    case FieldType::kInteger:
    case FieldType::kWord:
    case FieldType::kLargeInt:
      return Value(static_cast<long long>(v.AsInteger()));
    case FieldType::kBoolean:
      return Value(v.AsBoolean());
    case FieldType::kFloat:
    case FieldType::kCurrency:
      if (v.kind() == ValueKind::kInteger) return v;
      return Value(v.AsFloat());
    case FieldType::kDate:
    case FieldType::kTime:
    case FieldType::kDateTime:
      return Value::DateTime(v.AsDateTime());
    case FieldType::kBlob:
    case FieldType::kUnknown:
      return v;
  }
  return v;
}

const char* FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kString:
      return "string";
    case FieldType::kSmallInt:
      return "smallint";
    case FieldType::kInteger:
      return "integer";
    case FieldType::kWord:
      return "word";
    case FieldType::kLargeInt:
      return "largeint";
    case FieldType::kBoolean:
      return "boolean";
    case FieldType::kFloat:
      return "float";
    case FieldType::kCurrency:
      return "currency";
    case FieldType::kDate:
      return "date";
    case FieldType::kTime:
      return "time";
    case FieldType::kDateTime:
      return "datetime";
    case FieldType::kBlob:
      return "blob";
    case FieldType::kUnknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace platform::db
