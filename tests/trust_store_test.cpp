/*
 * Checks which trust anchors a TLS client gets from SSL_CERT_FILE, SSL_CERT_DIR and the system's
 * usual places. selectTrustStore takes the environment, the system locations and a file system
 * probe as arguments, so the table tests answer its questions from maps through environmentOf and
 * probeOf, whatever the machine holds. The store it returns is then compared field by field,
 * described as text, or handed to applyTrustStore with a curl handle. The last test swaps in the
 * real probe on a temporary folder, first alone and then through selectTrustStore.
 */
#include "net/tls/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace nimbrel {
namespace {

// Made without a root, so it names the absolute paths used in the tables; the last test passes a
// root of its own.
const SystemTrustLocations kSystem = systemTrustLocations();
// The first of the bundles tried, ahead of the other distributions' files.
const std::string kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";

// A file system of a few named paths; everything else is missing. Only the folders in `hashed`
// hold hash links.
TrustStoreProbe probeOf(const std::map<std::string, PathKind>& paths,
                        const std::set<std::string>& hashed) {
  // The two callables answer kindOf and hasHashLinks, in that order. Both capture copies, so the
  // probe stays valid after the caller's maps and sets are gone.
  return {[paths](const std::string& path) {
            auto found = paths.find(path);
            return found == paths.end() ? PathKind::kMissing : found->second;
          },
          [hashed](const std::string& folder) { return hashed.count(folder) != 0; }};
}

// Shorthand for tests where only /etc/ssl/certs may hold hash links. The flag does not make the
// folder exist: it still needs its entry in `paths`.
TrustStoreProbe probeOf(const std::map<std::string, PathKind>& paths, bool systemFolderHashed) {
  return probeOf(paths, systemFolderHashed ? std::set<std::string>{"/etc/ssl/certs"}
                                           : std::set<std::string>{});
}

// An unset variable reads as an empty string, so code using this cannot tell unset from empty. The
// returned function owns the map.
Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    auto found = variables.find(std::string(name));
    return found == variables.end() ? std::string() : found->second;
  };
}

TEST(TrustStoreTest, ChoosesTheAnchorsFromTheEnvironmentAndWhatThePathsAre) {
  // Both the system folder and the bundle exist in all rows, so systemFolderHashed alone decides
  // which of them stands for the system anchors. "/missing" is left out on purpose.
  const std::map<std::string, PathKind> paths = {
      {"/ca.pem", PathKind::kReadableFile},     {"/private", PathKind::kReadableFolder},
      {"/more", PathKind::kReadableFolder},     {"/fifo", PathKind::kOther},
      {"/unreadable.pem", PathKind::kOther},    {"/etc/ssl/certs", PathKind::kReadableFolder},
      {kDebianBundle, PathKind::kReadableFile},
  };
  const struct {
    std::string name;
    // SSL_CERT_DIR is a list split at colons. Of
    // ":/private:/missing:/ca.pem:/fifo:/more:/etc/ssl/certs:" the empty, missing, file and FIFO
    // entries drop out, leaving "/private:/more:/etc/ssl/certs" in the order given. The system
    // folder is already in it, so it is not appended a second time.
    std::map<std::string, std::string> environment;
    bool systemFolderHashed;
    // `path` is what the user is told, while caFile and caFolders are what gets loaded, and they
    // can differ: SSL_CERT_DIR=/private reports "/private" but loads "/private:/etc/ssl/certs".
    // With both variables set, each one's system counterpart is replaced and no system anchors
    // remain: "/ca.pem" and "/private" only. The last field is not compared.
    TrustStore expected;
    std::string description;
  } cases[] = {
      // The hashed folder replaces the bundle: an anchor is read only when a chain needs it.
      {"nothing set",
       {},
       true,
       {TrustSource::kSystemStore, "/etc/ssl/certs", "", "/etc/ssl/certs", ""},
       "system store /etc/ssl/certs"},
      {"nothing set, no hash links: the bundle",
       {},
       false,
       {TrustSource::kSystemStore, kDebianBundle, kDebianBundle, "", ""},
       "system store /etc/ssl/certs/ca-certificates.crt"},
      // SSL_CERT_FILE takes the bundle's place only; the system folder stays, as it always did.
      {"SSL_CERT_FILE",
       {{"SSL_CERT_FILE", "/ca.pem"}},
       true,
       {TrustSource::kCertFile, "/ca.pem", "/ca.pem", "/etc/ssl/certs", ""},
       "SSL_CERT_FILE /ca.pem"},
      {"SSL_CERT_FILE naming a FIFO, which would block the dial",
       {{"SSL_CERT_FILE", "/fifo"}},
       true,
       {TrustSource::kSystemStore, "/etc/ssl/certs", "", "/etc/ssl/certs", ""},
       "system store /etc/ssl/certs"},
      {"SSL_CERT_FILE naming a folder",
       {{"SSL_CERT_FILE", "/private"}},
       true,
       {TrustSource::kSystemStore, "/etc/ssl/certs", "", "/etc/ssl/certs", ""},
       "system store /etc/ssl/certs"},
      {"SSL_CERT_FILE missing or unreadable",
       {{"SSL_CERT_FILE", "/unreadable.pem"}},
       false,
       {TrustSource::kSystemStore, kDebianBundle, kDebianBundle, "", ""},
       "system store /etc/ssl/certs/ca-certificates.crt"},
      // SSL_CERT_DIR takes the system folder's place; the system anchors stay through the bundle,
      // or through the hashed system folder, which holds the same.
      {"SSL_CERT_DIR",
       {{"SSL_CERT_DIR", "/private"}},
       true,
       {TrustSource::kCertDir, "/private", "", "/private:/etc/ssl/certs", ""},
       "SSL_CERT_DIR /private"},
      {"SSL_CERT_DIR, no hash links in the system folder",
       {{"SSL_CERT_DIR", "/private"}},
       false,
       {TrustSource::kCertDir, "/private", kDebianBundle, "/private", ""},
       "SSL_CERT_DIR /private"},
      {"SSL_CERT_DIR with entries that are no folders, and the system folder itself",
       {{"SSL_CERT_DIR", ":/private:/missing:/ca.pem:/fifo:/more:/etc/ssl/certs:"}},
       true,
       {TrustSource::kCertDir, "/private:/more:/etc/ssl/certs", "", "/private:/more:/etc/ssl/certs",
        ""},
       "SSL_CERT_DIR /private:/more:/etc/ssl/certs"},
      {"SSL_CERT_DIR naming a file",
       {{"SSL_CERT_DIR", "/ca.pem"}},
       true,
       {TrustSource::kSystemStore, "/etc/ssl/certs", "", "/etc/ssl/certs", ""},
       "system store /etc/ssl/certs"},
      {"both",
       {{"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/private"}},
       true,
       {TrustSource::kCertFile, "/ca.pem", "/ca.pem", "/private", ""},
       "SSL_CERT_FILE /ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustStore store = selectTrustStore(environmentOf(c.environment), kSystem,
                                              probeOf(paths, c.systemFolderHashed));
    // Separate checks, so a failure shows which field went wrong.
    EXPECT_EQ(store.source, c.expected.source);
    EXPECT_EQ(store.path, c.expected.path);
    EXPECT_EQ(store.caFile, c.expected.caFile);
    EXPECT_EQ(store.caFolders, c.expected.caFolders);
    EXPECT_EQ(describeTrustStore(store), c.description);
  }
}

// Without SSL_CERT_FILE and SSL_CERT_DIR: what each distribution's layout yields. A folder serves
// only with hash links; otherwise the first bundle in the fixed order.
TEST(TrustStoreTest, FindsTheSystemAnchorsOfEachDistribution) {
  const PathKind kFile = PathKind::kReadableFile;
  const PathKind kFolder = PathKind::kReadableFolder;
  const struct {
    std::string name;
    std::map<std::string, PathKind> paths;
    // A folder listed in `paths` but not here exists without hash links and is passed over. In the
    // row for a hashed RHEL folder, /etc/ssl/certs comes first but is not hashed, so
    // /etc/pki/tls/certs is chosen.
    std::set<std::string> hashed;
    // Exactly one of caFile and caFolders is filled in each row. With RHEL's two bundles,
    // /etc/pki/tls/certs/ca-bundle.crt wins because it stands earlier in the order than the
    // extracted one.
    std::string caFile;
    std::string caFolders;
  } cases[] = {
      {"Debian, Ubuntu, Alpine",
       {{"/etc/ssl/certs", kFolder}, {kDebianBundle, kFile}},
       {"/etc/ssl/certs"},
       "",
       "/etc/ssl/certs"},
      {"RHEL, Amazon Linux: no hash links, two bundles",
       {{"/etc/pki/tls/certs", kFolder},
        {"/etc/pki/tls/certs/ca-bundle.crt", kFile},
        {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", kFile}},
       {},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      {"RHEL with only the extracted bundle",
       {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", kFile}},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {"a hashed RHEL folder",
       {{"/etc/ssl/certs", kFolder}, {"/etc/pki/tls/certs", kFolder}},
       {"/etc/pki/tls/certs"},
       "",
       "/etc/pki/tls/certs"},
      {"SUSE", {{"/etc/ssl/ca-bundle.pem", kFile}}, {}, "/etc/ssl/ca-bundle.pem", ""},
      {"SUSE, the older place",
       {{"/var/lib/ca-certificates/ca-bundle.pem", kFile}},
       {},
       "/var/lib/ca-certificates/ca-bundle.pem",
       ""},
      {"Alpine's bundle alone", {{"/etc/ssl/cert.pem", kFile}}, {}, "/etc/ssl/cert.pem", ""},
      {"the last place", {{"/etc/pki/tls/cacert.pem", kFile}}, {}, "/etc/pki/tls/cacert.pem", ""},
      {"a FIFO where the first bundle would be",
       {{kDebianBundle, PathKind::kOther}, {"/etc/ssl/cert.pem", kFile}},
       {},
       "/etc/ssl/cert.pem",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustStore store =
        selectTrustStore(environmentOf({}), kSystem, probeOf(c.paths, c.hashed));
    EXPECT_EQ(store.source, TrustSource::kSystemStore);
    EXPECT_EQ(store.caFile, c.caFile);
    EXPECT_EQ(store.caFolders, c.caFolders);
  }
}

// No anchors anywhere: the store says so and names every place tried, and a dial refuses to go
// ahead rather than connect unverified.
TEST(TrustStoreTest, NoAnchorsAnywhereNamesWhatWasTriedAndRefusesTheDial) {
  // The probe calls every path missing, including the file the variable names, so no source is
  // left.
  const TrustStore store = selectTrustStore(environmentOf({{"SSL_CERT_FILE", "/missing.pem"}}),
                                            kSystem, probeOf({}, false));
  EXPECT_EQ(store.source, TrustSource::kNone);
  // The text fixes the search order as well: the two variables, then the folders, then the
  // bundles. Adding or moving a system location means changing it here.
  EXPECT_EQ(describeTrustStore(store),
            "none (tried SSL_CERT_FILE /missing.pem, SSL_CERT_DIR (unset), /etc/ssl/certs, "
            "/etc/pki/tls/certs, /etc/ssl/certs/ca-certificates.crt, "
            "/etc/pki/tls/certs/ca-bundle.crt, /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, "
            "/etc/ssl/ca-bundle.pem, /var/lib/ca-certificates/ca-bundle.pem, /etc/ssl/cert.pem, "
            "/etc/pki/tls/cacert.pem)");
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // Only sets up the handle; no transfer is started, so the refusal comes before any connection.
  const Status applied = applyTrustStore(curl, TlsSetup{store, {}, nullptr, nullptr});
  // Freed before the assertions, because a failing ASSERT returns at once and would leak the
  // handle.
  curl_easy_cleanup(curl);
  ASSERT_FALSE(applied.ok());
  // The error repeats the list of places tried and tells the user which variable to set.
  EXPECT_EQ(applied.error().message, "no trust anchors to verify the server with (tried " +
                                         store.tried + "): set SSL_CERT_FILE to a CA bundle");
}

// The real file system: what the probe calls a file, a folder and neither, and which names count
// as hash links.
TEST(TrustStoreTest, FileSystemProbeTellsFilesFoldersAndHashLinksApart) {
  // A writable array, since mkdtemp replaces the X's in place with the name it made.
  char pattern[] = "/tmp/nimbrel-trust-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  std::ofstream(root / "ca.pem") << "x";
  // Opening a FIFO for reading blocks until a writer comes, and none does here, so a probe that
  // simply opened it would hang this test.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(root / "plain");
  std::filesystem::create_directory(root / "hashed");
  // Near misses of a hash name, which is eight hex digits, a dot and a number: an ending that is
  // no number, a number with a letter after it, seven digits, and a short word.
  for (const char* name : {"0123abcd.pem", "0123abcd.0x", "0123abc.0", "ca.0"}) {
    std::ofstream(root / "plain" / name) << "x";
  }
  // A relative target is resolved from the link's own folder, so this leads to ca.pem in the root.
  std::filesystem::create_symlink("../ca.pem", root / "hashed" / "0123abcd.0");

  const TrustStoreProbe probe = fileSystemProbe();
  EXPECT_EQ(probe.kindOf(root / "ca.pem"), PathKind::kReadableFile);
  EXPECT_EQ(probe.kindOf(root / "plain"), PathKind::kReadableFolder);
  EXPECT_EQ(probe.kindOf(root / "fifo"), PathKind::kOther);
  // Readable, but a device and not a regular file.
  EXPECT_EQ(probe.kindOf("/dev/null"), PathKind::kOther);
  EXPECT_EQ(probe.kindOf(root / "missing"), PathKind::kMissing);
  EXPECT_FALSE(probe.hasHashLinks(root / "plain"));
  EXPECT_TRUE(probe.hasHashLinks(root / "hashed"));
  // A missing folder gives false, not an error.
  EXPECT_FALSE(probe.hasHashLinks(root / "missing"));

  // The system locations below an injected root, as on RHEL: the bundle, found on the real file
  // system.
  std::filesystem::create_directories(root / "etc/pki/tls/certs");
  // The folder has no hash links, so the choice falls to the bundle. Its content is just "x":
  // selection goes by the kind of the path and does not parse certificates.
  std::filesystem::copy_file(root / "ca.pem", root / "etc/pki/tls/certs/ca-bundle.crt");
  const TrustStore store = selectTrustStore([](std::string_view) { return std::string(); },
                                            systemTrustLocations(root), probe);
  // The chosen path keeps the injected root in front, so it can be opened as it stands.
  EXPECT_EQ(store.caFile, (root / "etc/pki/tls/certs/ca-bundle.crt").string());
  EXPECT_EQ(store.caFolders, "");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nimbrel
