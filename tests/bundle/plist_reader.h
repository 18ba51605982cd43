#pragma once

// Reads the flat property lists of the bundle (Info.plist, entitlements):
// one dictionary of texts and booleans, as XML. Enough to check what the
// build writes, not a general reader.

#include <map>
#include <string>
#include <variant>

namespace testing_support {

using PlistValue = std::variant<std::string, bool>;

struct Plist {
  std::map<std::string, PlistValue> entries;
  std::string error;  // why the text is no such list; empty when it is
};

Plist readPlist(const std::string& text);

}  // namespace testing_support
