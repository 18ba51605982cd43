// The stand-ins of Apple's tools print what the real ones print, in the
// layout their manuals (and Apple's SecurityTool source) give, and fail as
// they fail: what the step scripts parse is that layout, not one made to
// suit them.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "rehearsal.h"

namespace {

using rehearsal::Mac;

struct Expected {
  int exitCode;
  std::string out;  // a regular expression over the whole of standard output
  std::string err;  // the same, over standard error
};

void expectResult(const testing_support::RunResult& result, const Expected& expected) {
  EXPECT_EQ(result.exitCode, expected.exitCode) << result.out << result.err;
  EXPECT_TRUE(std::regex_match(result.out, std::regex(expected.out))) << "stdout:\n" << result.out;
  EXPECT_TRUE(std::regex_match(result.err, std::regex(expected.err))) << "stderr:\n" << result.err;
}

std::string quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(StandIns, KeychainsAsSecurityPrintsThem) {
  Mac mac("arm64");
  const std::string login = mac.path("home/Library/Keychains/login.keychain-db");
  const std::string shared = mac.path("home/Library/Keychains/Team Share.keychain-db");
  mac.addKeychain(shared);
  // list-keychains: four spaces, the path in double quotes, one a line.
  expectResult(mac.tool("security", {"list-keychains", "-d", "user"}),
               {0, "    \"" + quoted(login) + "\"\n    \"" + quoted(shared) + "\"\n", ""});

  const std::string keychain = mac.path("home/Library/Keychains/release.keychain-db");
  expectResult(mac.tool("security", {"create-keychain", "-p", "secret", keychain}), {0, "", ""});
  // sec_error's "security: <call> <name>: <reason>", and the OSStatus's low
  // byte as the exit status.
  expectResult(mac.tool("security", {"create-keychain", "-p", "secret", keychain}),
               {48, "", "security: SecKeychainCreate " + quoted(keychain) +
                            ": A keychain with the same name already exists\\.\n"});
  expectResult(mac.tool("security", {"unlock-keychain", "-p", "wrong", keychain}),
               {51, "", "security: SecKeychainUnlock " + quoted(keychain) +
                            ": The user name or passphrase you entered is not correct\\.\n"});

  const std::string made = mac.identityFile("pass", "Developer ID Application: Lumivarde Test (TEAM123456)",
                                            "TEAM123456", "Developer ID Certification Authority");
  expectResult(mac.tool("security", {"import", made, "-k", keychain, "-P", "wrong", "-T", "/usr/bin/codesign"}),
               {1, "", "security: SecKeychainItemImport: MAC verification failed during PKCS12 import "
                       "\\(wrong password\\?\\)\n"});
  expectResult(mac.tool("security", {"import", made, "-k", keychain, "-P", "pass", "-T", "/usr/bin/codesign"}),
               {0, "1 identity imported\\.\n1 certificate imported\\.\n", ""});
  // find-identity -v: "%3d) " then the certificate's SHA-1 in capitals and
  // its name in quotes; then the count.
  expectResult(mac.tool("security", {"find-identity", "-v", "-p", "codesigning", keychain}),
               {0, "  1\\) [0-9A-F]{40} \"Developer ID Application: Lumivarde Test \\(TEAM123456\\)\"\n"
                   "     1 valid identities found\n", ""});
  expectResult(mac.tool("security", {"delete-keychain", keychain}), {0, "", ""});
  expectResult(mac.tool("security", {"delete-keychain", keychain}),
               {50, "", "security: SecKeychainDelete: The specified keychain could not be found\\.\n"});
}

TEST(StandIns, MachOToolsAsTheirManualsShow) {
  Mac mac("arm64", false);
  mac.product.launcherArchs = {"x86_64"};
  mac.makeProduct();
  const std::string launcher = mac.path("product/Lumivarde.app/Contents/MacOS/Lumivarde");
  const std::string node = mac.path("product/Lumivarde.app/Contents/Resources/runtime/x64/node");
  expectResult(mac.tool("lipo", {"-archs", node}), {0, "x86_64 arm64\n", ""});
  expectResult(mac.tool("lipo", {"-thin", "arm64", "-output", mac.path("thin"), launcher}),
               {1, "", "fatal error: .*/lipo: input file \\(" + quoted(launcher) +
                           "\\) must be a fat file when the -thin option is specified\n"});
  // otool -l: each load command numbered, its fields right-aligned.
  const auto commands = mac.tool("otool", {"-arch", "arm64", "-l", node});
  EXPECT_EQ(commands.exitCode, 0);
  EXPECT_NE(commands.out.find("      cmd LC_BUILD_VERSION\n  cmdsize 24\n platform 1\n    minos 13.5\n"
                              "      sdk 15.5\n   ntools 0\n"),
            std::string::npos)
      << commands.out;
  // otool -L: the file, then one tab-indented library a line.
  expectResult(mac.tool("otool", {"-arch", "x86_64", "-L", node}),
               {0, quoted(node) + ":\n(\t/(usr/lib|System/Library)/[^ ]+ \\(compatibility version [0-9.]+, "
                                  "current version [0-9.]+\\)\n){3}",
                ""});
  // arch: x86_64 code on Apple silicon without Rosetta 2.
  expectResult(mac.tool("arch", {"-x86_64", "/usr/bin/true"}),
               {1, "", "arch: posix_spawnp: /usr/bin/true: Bad CPU type in executable\n"});
  expectResult(mac.tool("arch", {}), {0, "arm64\n", ""});
}

TEST(StandIns, SigningToolsAsTheirManualsShow) {
  Mac mac("x86_64");
  mac.makeProduct();
  const std::string node = mac.path("product/Lumivarde.app/Contents/Resources/runtime/x64/node");
  // There is no --arch: codesign(1) names slices with -a, --architecture.
  expectResult(mac.tool("codesign", {"--verify", "--arch", "x86_64", node}),
               {2, "", "codesign: unrecognized option `--arch'\nUsage: codesign[\\s\\S]*"});
  expectResult(mac.tool("codesign", {"--verify", "--verbose=2", node}),
               {1, "", quoted(node) + ": code object is not signed at all\nIn architecture: x86_64\n"});
  // "If --options is provided before --sign ... ignored silently."
  expectResult(mac.tool("codesign", {"--force", "--options", "runtime", "--sign", "-", node}), {0, "", ""});
  expectResult(mac.tool("codesign", {"--display", "--verbose=2", "--architecture", "arm64", node}),
               {0, "", "Executable=" + quoted(node) + "\nIdentifier=node\nFormat=Mach-O thin \\(arm64\\)\n"
                       "CodeDirectory v=20500 size=[0-9]+ flags=0x2\\(adhoc\\) hashes=[0-9]+\\+7 location=embedded\n"
                       "Signature=adhoc\n[\\s\\S]*"});
  expectResult(mac.tool("codesign", {"--sign", "-", "--force", "--options", "runtime", node}), {0, "", ""});
  expectResult(mac.tool("codesign", {"--display", "--verbose=2", node}),
               {0, "", "[\\s\\S]*flags=0x10002\\(adhoc,runtime\\)[\\s\\S]*"});
  expectResult(mac.tool("codesign", {"--verify", "--strict", "--verbose=2", node}),
               {0, "", quoted(node) + ": valid on disk\n" + quoted(node) + ": satisfies its Designated Requirement\n"});
  // spctl: the verdict and its source on standard error; 3 for a denial.
  expectResult(mac.tool("spctl", {"--assess", "--type", "execute", "--verbose=2", node}),
               {3, "", quoted(node) + ": rejected\nsource=no usable signature\n"});
}

TEST(StandIns, NotarizationAndImagesAsTheirManualsShow) {
  Mac mac("arm64");
  mac.makeProduct();
  testing_support::writeFile(mac.path("volume/readme.txt"), "hello\n");
  mac.fail("hdiutil", "create", "busy", 1);
  expectResult(mac.tool("hdiutil", {"create", "-ov", "-srcfolder", mac.path("volume"), "-format", "UDZO",
                                    mac.path("x.dmg")}),
               {1, "", "hdiutil: create failed - Resource busy\n"});
  expectResult(mac.tool("hdiutil", {"create", "-ov", "-srcfolder", mac.path("volume"), "-format", "UDZO",
                                    mac.path("x.dmg")}),
               {0, "created: " + quoted(mac.path("x.dmg")) + "\n", ""});
  testing_support::writeFile(mac.path("key.p8"), std::string(rehearsal::notaryKey) + "\n");
  // submit --wait: one JSON object, and exit 0 whatever the verdict.
  expectResult(mac.tool("xcrun", {"notarytool", "submit", mac.path("x.dmg"), "--key", mac.path("key.p8"),
                                  "--key-id", rehearsal::notaryKeyId, "--issuer", rehearsal::notaryIssuer, "--wait",
                                  "--output-format", "json"}),
               {0, "\\{\"id\":\"[0-9a-f-]{36}\",\"status\":\"Invalid\",\"message\":\"Processing complete\"\\}\n", ""});
  expectResult(mac.tool("xcrun", {"stapler", "staple", mac.path("x.dmg")}),
               {66, "Processing: " + quoted(mac.path("x.dmg")) + "\nThe staple and validate action failed! Error 66\\.\n",
                quoted(mac.path("x.dmg")) + " is not signed or is not a supported file format\\.\n"});
  expectResult(mac.tool("plutil", {"-extract", "id", "raw", "-o", "-", mac.path("product.json")}),
               {1, "", quoted(mac.path("product.json")) +
                           ": Could not extract value, error: No value at that key path or invalid key path: id\n"});
}

}  // namespace
