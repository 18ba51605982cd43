#include "bundle_layout.h"

#include "paths.h"

namespace lumivarde {

std::string embeddedNode(const std::string& resources) {
  return joinPath({resources, "runtime", "x64", "node"});
}

BundleLayout bundleFromLauncher(const std::string& launcherPath) {
  BundleLayout layout;
  const std::string contents = parentPath(parentPath(launcherPath));
  layout.resources = joinPath({contents, "Resources"});
  layout.app = joinPath({layout.resources, "app"});
  layout.node = embeddedNode(layout.resources);
  layout.server = joinPath({layout.app, "server.js"});
  return layout;
}

}  // namespace lumivarde
