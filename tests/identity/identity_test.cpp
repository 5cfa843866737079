// The program's own build identity: the architecture its types are built for, and a version text made
// of its release, its commit and its tree.
#include "identity/identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(Identity, TheArchitectureIsTheOneThePointersAreBuiltFor) {
  // Pointers are 8 bytes on x86-64 firmware and 4 on IA32 firmware.
  EXPECT_STREQ(gBuildIdentity.Architecture, sizeof(void *) == 8 ? "X64" : "IA32");
}

TEST(Identity, TheVersionTextIsTheReleaseTheCommitAndTheTree) {
  const std::string Version = gBuildIdentity.Version;
  const std::string Commit = gBuildIdentity.Commit;
  const std::string Tree = gBuildIdentity.Tree;
  EXPECT_TRUE(std::regex_match(Version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << Version;
  if (Commit.empty()) {
    EXPECT_EQ(Tree, "");
    EXPECT_EQ(std::string(gBuildIdentity.Text), Version + " (commit unknown)");
    return;
  }
  EXPECT_TRUE(std::regex_match(Commit, std::regex("[0-9a-f]{12}"))) << Commit;
  EXPECT_TRUE(Tree == "clean" || Tree == "modified") << Tree;
  EXPECT_EQ(std::string(gBuildIdentity.Text), Version + " (commit " + Commit + ", " + Tree + ")");
}

}  // namespace
