#pragma once

// The stand-ins' records and the sandbox's instructions and results: fields
// written as "<length>:<bytes>," so that every byte of an argument survives.
// Header-only, shared by the stand-in programs and the test support library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace record_format {

inline void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ',';
}

inline void put(std::string& out, std::string_view key, std::string_view value) {
  put(out, key);
  put(out, value);
}

// All fields of `data`; none when it is cut short or malformed.
inline std::optional<std::vector<std::string>> split(std::string_view data) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t colon = data.find(':', pos);
    if (colon == std::string_view::npos || colon == pos || colon - pos > 12) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = pos; i < colon; ++i) {
      if (data[i] < '0' || data[i] > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
    }
    if (length > data.size() - colon - 1 || colon + 1 + length >= data.size() ||
        data[colon + 1 + length] != ',')
      return std::nullopt;
    fields.emplace_back(data.substr(colon + 1, length));
    pos = colon + 2 + length;
  }
  return fields;
}

// Fields taken two by two as key and value; none when their number is odd.
inline std::optional<std::vector<std::pair<std::string, std::string>>> pairs(std::string_view data) {
  std::optional<std::vector<std::string>> fields = split(data);
  if (!fields || fields->size() % 2 != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> result;
  for (std::size_t i = 0; i < fields->size(); i += 2)
    result.emplace_back(std::move((*fields)[i]), std::move((*fields)[i + 1]));
  return result;
}

// The environment variable prefix of a stand-in's behaviour:
// "Google Chrome" gives "LUMIVARDE_STANDIN_GOOGLE_CHROME_".
inline std::string knobPrefix(std::string_view name) {
  std::string prefix = "LUMIVARDE_STANDIN_";
  for (char c : name) {
    if (c >= 'a' && c <= 'z')
      prefix += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      prefix += c;
    else
      prefix += '_';
  }
  prefix += '_';
  return prefix;
}

inline constexpr const char* recordDirVariable = "LUMIVARDE_TEST_RECORD_DIR";

}  // namespace record_format
