/*
 * Checks path classification, the refusing install step and the setup file lookup against real
 * files and links in temporary folders. The install cases share one kept installer record and then
 * change the file or the path under it, so their order matters: the matching digest is tried
 * before the file is overwritten. The lookups compare whole paths, with a fresh folder for each
 * table row.
 */
#include "update/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/slashpath.h"
#include "base/testing.h"
#include "update/download.h"

namespace zumro::update {
namespace {

using base::testing::SelfExe;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

TEST(PackageTest, PackageManagedPath) {
  TempDir dir("zumro-package-");
  const std::string into_usr = dir.Join("into-usr");
  const std::string into_local = dir.Join("into-local");
  // symlink stores its target as text, so the temporary folder holds two links whose own paths lie
  // outside "/usr/"; only resolving them can give the expected answers.
  ASSERT_EQ(::symlink("/usr/bin/env", into_usr.c_str()), 0);
  ASSERT_EQ(::symlink("/usr/local/bin", into_local.c_str()), 0);
  const struct {
    std::string path;
    bool managed;
  } cases[] = {
      {"/usr/bin/roverevodo", true},
      {"/usr/lib/roverevodo/roverevodo", true},
      {"/usr/local/bin/roverevodo", false},
      {"/usrlocal/bin/roverevodo", false},
      {"/opt/roverevodo/roverevodo", false},
      {dir.Join("roverevodo"), false},
      // Links are resolved: a link from elsewhere into /usr counts.
      {into_usr, true},
      {into_local, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackageManagedPath(c.path), c.managed) << c.path;
  }
  // This test program lies in a build folder.
  EXPECT_FALSE(PackageManaged());
}

TEST(PackageTest, ApplyAndApplyRevertNeverInstall) {
  TempDir dir("zumro-package-");
  const std::string path = dir.Join("3.2.3-roverevodo-3.2.3.deb");
  WriteFileOrDie(path, "old package");
  // The digest is taken over the same bytes that were written, so the first ApplyRevert gets past
  // its check.
  const Installer kept{.version = "3.2.3",
                       .path = path,
                       .sha256 = base::HexLower(base::Sha256("old package")),
                       .kind = "deb"};

  base::Status st = Apply(kept);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrInstallUnsupported));
  // Asked first, it says the same, so that nothing is stopped for it.
  st = Applicable();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrInstallUnsupported));

  // The unsupported error, rather than a checksum error, shows that the digest held and the call
  // went on to Apply.
  st = ApplyRevert(kept);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrInstallUnsupported)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "automatic install is not supported for this platform");

  // The record keeps the digest of "old package" while the file at its path gets other bytes, so
  // the mismatch comes from the disk alone.
  Installer changed = kept;
  WriteFileOrDie(path, "tampered package");
  st = ApplyRevert(changed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrChecksumMismatch)) << st.error().Text();

  Installer gone = kept;
  // Only the path differs here. The reading error has to come back in a form that IsNotExist still
  // recognises, not as a mismatch.
  gone.path = dir.Join("missing.deb");
  st = ApplyRevert(gone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsNotExist(st.error())) << st.error().Text();

  EXPECT_EQ(kErrPackageManaged.Text(),
            "Zumro Drive was installed by the system package manager; it updates from Zumro's "
            "package repository");
}

TEST(PackageTest, KeptSetupDir) { EXPECT_EQ(KeptSetupDir(), base::SlashDir(SelfExe()) + "/setup"); }

TEST(PackageTest, FallbackInstaller) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string version;
    std::string found;  // a name among files, or empty
  };
  // "another version" includes 3.2.30, which begins with 3.2.3 but has no dash right after it, so
  // the pattern rejects it. In "no version" the file would match the pattern "roverevodo--*" built
  // from an empty version; the early return is what keeps it from being found.
  const Case cases[] = {
      {"a setup file",
       {"roverevodo-3.2.3-x64-setup.exe"},
       "3.2.3",
       "roverevodo-3.2.3-x64-setup.exe"},
      {"a package", {"roverevodo-3.2.3-universal.pkg"}, "3.2.3", "roverevodo-3.2.3-universal.pkg"},
      {"an archive only", {"roverevodo-3.2.3-x64.zip"}, "3.2.3", ""},
      {"another version",
       {"roverevodo-3.2.4-x64-setup.exe", "roverevodo-3.2.30-x64-setup.exe"},
       "3.2.3",
       ""},
      {"another name", {"zumrodrive-3.2.3-x64-setup.exe"}, "3.2.3", ""},
      {"no dash after the version", {"roverevodo-3.2.3.pkg"}, "3.2.3", ""},
      {"the first by name",
       {"roverevodo-3.2.3-x64.zip", "roverevodo-3.2.3-b-setup.exe", "roverevodo-3.2.3-a.pkg"},
       "3.2.3",
       "roverevodo-3.2.3-a.pkg"},
      {"no version", {"roverevodo--x64-setup.exe"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zumro-fallback-");
    for (const std::string& f : c.files) WriteFileOrDie(dir.Join(f), "setup");
    EXPECT_EQ(FallbackInstaller(dir.path(), c.version), c.found.empty() ? "" : dir.Join(c.found));
  }
  EXPECT_EQ(FallbackInstaller("", "3.2.3"), "");
  // Here both arguments are filled in, so the lookup gets as far as opening the folder, and that
  // failure must read as nothing found.
  EXPECT_EQ(FallbackInstaller("/nonexistent/setup", "3.2.3"), "");
}

}  // namespace
}  // namespace zumro::update
