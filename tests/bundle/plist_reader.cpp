#include "plist_reader.h"

#include <cctype>

namespace testing_support {
namespace {

struct Cursor {
  const std::string& text;
  std::size_t at = 0;
  std::string error;  // what is wrong with the markup skipped so far

  // Skips white space, comments, the XML declaration and the document type.
  void skipMarkup() {
    for (;;) {
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
      const std::size_t start = at;
      if (skipBlock("<!--", "-->")) {
        // XML allows no "--" inside a comment, nor a "-" just before its end.
        if (error.empty()) {
          const std::string body = text.substr(start + 4, at - start - 7);
          if (body.find("--") != std::string::npos || (!body.empty() && body.back() == '-'))
            error = "\"--\" inside a comment";
        }
        continue;
      }
      if (skipBlock("<?", "?>") || skipBlock("<!DOCTYPE", ">")) continue;
      return;
    }
  }
  bool skipBlock(const std::string& open, const std::string& close) {
    if (text.compare(at, open.size(), open) != 0) return false;
    const std::size_t end = text.find(close, at + open.size());
    at = end == std::string::npos ? text.size() : end + close.size();
    if (end == std::string::npos && error.empty()) error = "unclosed " + open;
    return true;
  }
  // The next tag, such as "key", "/dict" or "true/", with its attributes dropped.
  bool tag(std::string& name) {
    skipMarkup();
    if (!error.empty() || at >= text.size() || text[at] != '<') return false;
    const std::size_t end = text.find('>', at);
    if (end == std::string::npos) return false;
    name = text.substr(at + 1, end - at - 1);
    if (const std::size_t space = name.find(' '); space != std::string::npos)
      name = name.substr(0, space) + (name.back() == '/' ? "/" : "");
    at = end + 1;
    return true;
  }
  // The text up to </name>, entities decoded.
  bool textUntil(const std::string& name, std::string& value) {
    const std::size_t end = text.find("</" + name + ">", at);
    if (end == std::string::npos) return false;
    const std::string raw = text.substr(at, end - at);
    at = end + name.size() + 3;
    value.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '<') return false;
      if (raw[i] != '&') {
        value += raw[i];
        continue;
      }
      static const std::pair<const char*, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto& [entity, c] : entities) {
        if (raw.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          value += c;
          i += std::char_traits<char>::length(entity) - 1;
          known = true;
        }
      }
      if (!known) return false;
    }
    return true;
  }
};

}  // namespace

Plist readPlist(const std::string& text) {
  Plist plist;
  Cursor cursor{text, 0, ""};
  std::string name;
  // A fault in the markup skipped on the way explains any failure that follows.
  auto fail = [&](const std::string& why) {
    plist.entries.clear();
    plist.error = cursor.error.empty() ? why : cursor.error;
    return plist;
  };
  if (!cursor.tag(name) || name != "plist") return fail("no <plist>");
  if (!cursor.tag(name) || name != "dict") return fail("no <dict> in <plist>");
  for (;;) {
    if (!cursor.tag(name)) return fail("unclosed <dict>");
    if (name == "/dict") break;
    std::string key;
    if (name != "key" || !cursor.textUntil("key", key)) return fail("expected a <key>, found <" + name + ">");
    if (!cursor.tag(name)) return fail("no value for " + key);
    PlistValue value;
    if (name == "true/" || name == "false/") {
      value = name == "true/";
    } else if (name == "string") {
      std::string s;
      if (!cursor.textUntil("string", s)) return fail("bad <string> for " + key);
      value = s;
    } else if (name == "array/") {
      value = std::vector<std::string>();
    } else if (name == "array") {
      std::vector<std::string> items;
      for (;;) {
        if (!cursor.tag(name)) return fail("unclosed <array> for " + key);
        if (name == "/array") break;
        std::string item;
        if (name != "string" || !cursor.textUntil("string", item)) return fail("bad <array> item for " + key);
        items.push_back(item);
      }
      value = items;
    } else {
      return fail("unexpected <" + name + "> for " + key);
    }
    if (!plist.entries.emplace(key, value).second) return fail("duplicate key " + key);
  }
  if (!cursor.tag(name) || name != "/plist") return fail("no </plist>");
  cursor.skipMarkup();
  if (!cursor.error.empty() || cursor.at != text.size()) return fail("text after </plist>");
  return plist;
}

}  // namespace testing_support
