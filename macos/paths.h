#pragma once

// Lexical path handling, the home folder and the temporary folder.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lumivarde {

// Joins the components with "/" and cleans the result lexically: runs of
// slashes become one, "." components drop out, ".." removes the component
// before it, no trailing slash remains. Links are not consulted. Empty
// components are skipped; an all-empty join is "".
std::string joinPath(std::initializer_list<std::string_view> components);

// Lexical cleaning alone, as above. "" stays "", and a rooted path never
// climbs above "/".
std::string cleanPath(std::string_view path);

// All but the last element, cleaned: "/a/b" gives "/a", "/a" gives "/",
// "/a/b/.." gives "/a/b".
std::string parentPath(std::string_view path);

// The value of HOME; none when it is unset or empty.
std::optional<std::string> homeFolder();

// The value of TMPDIR; /tmp when it is unset or empty.
std::string temporaryFolder();

}  // namespace lumivarde
