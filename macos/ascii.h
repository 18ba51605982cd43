#pragma once

// ASCII letters and their case, whatever the locale: A to Z and a to z, and
// no other byte (UTF-8 ones included) is a letter here or changes case.

namespace lumivarde {

constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

constexpr char toAsciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toAsciiUpper(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace lumivarde
