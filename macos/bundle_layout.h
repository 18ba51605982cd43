#pragma once

// Where the desk lives inside the application bundle, derived from the
// launcher's own path (Contents/MacOS/<launcher>).

#include <string>

namespace lumivarde {

struct BundleLayout {
  std::string resources;  // Contents/Resources
  std::string app;        // Contents/Resources/app, the desk's working folder
  std::string node;       // the bundled Node.js executable
  std::string server;     // the desk's script
};

// The Node.js executable inside the Resources folder.
std::string embeddedNode(const std::string& resources);

BundleLayout bundleFromLauncher(const std::string& launcherPath);

}  // namespace lumivarde
