#include "health_decode.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "ascii.h"

namespace lumivarde {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escapedUnit(const std::string& text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Read the way the JSON library reads it, decimal point of the C locale
// swapped for the current one.
bool overflowsDouble(std::string_view number) {
  std::string text(number);
  const char point = *std::localeconv()->decimal_point;
  for (char& c : text) {
    if (c == '.') c = point;
  }
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

// The JSON library refuses two things that are well-formed JSON: a number too
// large for a double, and an escaped UTF-16 surrogate without its partner.
// Both are rewritten in place, keeping every offset: the number becomes 0
// (still a number, so a matched member stays the wrong type), the lone
// surrogate becomes U+FFFD, as other JSON readers decode it.
void rewriteWhatTheParserRefuses(std::string& text) {
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (long unit = escapedUnit(text, i); unit < 0) {
        i += 2;
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        long next = escapedUnit(text, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;
        } else {
          text.replace(i + 2, 4, "FFFD");
          i += 6;
        }
      } else {
        if (unit >= 0xDC00 && unit <= 0xDFFF) text.replace(i + 2, 4, "FFFD");
        i += 6;
      }
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      std::size_t end = i;
      while (end < text.size() &&
             (isDigit(text[end]) || text[end] == '-' || text[end] == '+' || text[end] == '.' ||
              text[end] == 'e' || text[end] == 'E')) {
        ++end;
      }
      std::string_view token(text.data() + i, end - i);
      if (isJsonNumber(token) && overflowsDouble(token)) {
        text.replace(i, end - i, std::string(end - i, ' '));
        text[i] = '0';
      }
      i = end;
    } else {
      ++i;
    }
  }
}

using Json = nlohmann::json;

// Applies the member rules while the library parses. Only depth-1 members
// count; everything nested is walked past.
struct HealthReader : nlohmann::json_sax<Json> {
  serviceHealth record;
  int depth = 0;
  std::string* target = nullptr;  // the field the current depth-1 member names
  bool wrongType = false;
  bool notObject = false;
  bool malformed = false;

  // A value that is not text or null, at depth `depth` before it is entered.
  bool otherValue() {
    if (depth == 0) {
      notObject = true;
      return false;
    }
    if (depth == 1 && target != nullptr) wrongType = true;
    target = nullptr;
    return true;
  }

  bool null() override {
    target = nullptr;
    return true;
  }
  bool boolean(bool) override { return otherValue(); }
  bool number_integer(number_integer_t) override { return otherValue(); }
  bool number_unsigned(number_unsigned_t) override { return otherValue(); }
  bool number_float(number_float_t, const string_t&) override { return otherValue(); }
  bool binary(binary_t&) override { return otherValue(); }
  bool string(string_t& value) override {
    if (depth == 0) return otherValue();
    if (depth == 1 && target != nullptr) *target = std::move(value);
    target = nullptr;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth > 0 && !otherValue()) return false;
    ++depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!otherValue()) return false;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& name) override {
    if (depth != 1) return true;
    if (sameFoldedName(name, "App")) {
      target = &record.App;
    } else if (sameFoldedName(name, "Version")) {
      target = &record.Version;
    } else if (sameFoldedName(name, "Instance")) {
      target = &record.Instance;
    } else {
      target = nullptr;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    malformed = true;
    return false;
  }
};

}  // namespace

bool sameFoldedName(std::string_view name, std::string_view field) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < name.size();) {
    char folded;
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      folded = toAsciiLower(name[i]);
      i += 1;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else {
      // No other rune folds onto an ASCII letter.
      return false;
    }
    if (at >= field.size() || folded != toAsciiLower(field[at])) return false;
    ++at;
  }
  return at == field.size();
}

bool decodeHealth(std::string_view body, serviceHealth& record) {
  std::string text(body.substr(0, healthBodyCap));
  // The JSON library skips a UTF-8 byte-order mark; JSON text has none, and
  // it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    record = serviceHealth{};
    return false;
  }
  rewriteWhatTheParserRefuses(text);

  HealthReader reader;
  // Not strict: the parser stops at the end of the first value and ignores
  // whatever follows it.
  Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/false);
  if (reader.malformed || reader.notObject) {
    record = serviceHealth{};
    return false;
  }
  record = std::move(reader.record);
  return !reader.wrongType;
}

bool scanJsonValue(JsonValueScan& scan, std::string_view piece) {
  static constexpr std::string_view null = "null";
  for (char c : piece) {
    if (scan.decided) break;
    if (!scan.started) {
      if (isJsonSpace(c)) continue;
      scan.started = true;
      if (c == '{') {
        scan.depth = 1;
      } else if (c == 'n') {
        scan.nullMatched = 1;
      } else {
        // Text, number, array, literal or garbage: none decodes to a record.
        scan.decided = true;
      }
    } else if (scan.nullMatched > 0) {
      scan.decided = c != null[scan.nullMatched] || ++scan.nullMatched == static_cast<int>(null.size());
    } else if (scan.inString) {
      if (scan.escaped) {
        scan.escaped = false;
      } else if (c == '\\') {
        scan.escaped = true;
      } else if (c == '"') {
        scan.inString = false;
      }
    } else if (c == '"') {
      scan.inString = true;
    } else if (c == '{' || c == '[') {
      ++scan.depth;
    } else if (c == '}' || c == ']') {
      // A bracket of the wrong kind is where the decoder fails; either way
      // nothing after it counts.
      scan.decided = --scan.depth == 0;
    }
  }
  return scan.decided;
}

bool keepBodyPiece(HealthBodyPrefix& body, std::string_view piece) {
  piece = piece.substr(0, healthBodyCap - body.text.size());
  body.text.append(piece);
  const bool decided = scanJsonValue(body.scan, piece);
  return decided || body.text.size() >= healthBodyCap;
}

}  // namespace lumivarde
