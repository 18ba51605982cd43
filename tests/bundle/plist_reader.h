#pragma once

// Reads the flat property lists of the bundle (Info.plist, entitlements):
// one dictionary of texts, booleans and lists of texts, as XML. Enough to
// check what the build writes, not a general reader; a real parser reads
// the same files too (check_plists.py).

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace testing_support {

using PlistValue = std::variant<std::string, bool, std::vector<std::string>>;

struct Plist {
  std::map<std::string, PlistValue> entries;
  std::string error;  // why the text is no such list; empty when it is
};

Plist readPlist(const std::string& text);

}  // namespace testing_support
