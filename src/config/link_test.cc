/*
 * Runs WriteLink, FindLink and RemoveLink against a real folder tree in a temporary directory. One
 * test follows a link from creation to removal; the other plants bad link files and checks each
 * error text.
 */
#include "config/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "base/fs.h"

namespace quorvane::config {
namespace {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("/tmp", "qv-link-");
    ASSERT_TRUE(d.ok());
    tmp_ = std::make_unique<TempDir>(std::move(d).value());
    ASSERT_TRUE(MakeDirs(root() + "/project/dist/css").ok());
  }
  std::string root() const { return tmp_->path(); }
  std::unique_ptr<TempDir> tmp_;
};

TEST_F(LinkTest, FoundFromTheFolderAndBelowItUntilRemoved) {
  const std::string project = root() + "/project";
  const SiteLink link{"https://gw.example.test", "meetup.z1.test"};
  ASSERT_TRUE(WriteLink(project, link).ok());
  EXPECT_EQ(*ReadFile(project + "/.quorvane/site.json"),
            "{\n  \"gateway\": \"https://gw.example.test\",\n  \"host\": \"meetup.z1.test\"\n}\n");
  // The trailing slash must not show up in the reported folder, and a start two levels down must
  // climb to the same one.
  for (const std::string& from : {project, project + "/", project + "/dist/css"}) {
    auto found = FindLink(from);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    ASSERT_TRUE(found->has_value()) << from;
    EXPECT_EQ((*found)->link, link);
    EXPECT_EQ((*found)->dir, project);
  }
  // The search only goes upwards, so the parent of a linked folder is not linked.
  auto outside = FindLink(root());
  ASSERT_TRUE(outside.ok());
  EXPECT_FALSE(outside->has_value());

  EXPECT_EQ(RemoveLink(project).value(), true);
  EXPECT_EQ(RemoveLink(project).value(), false);
  EXPECT_FALSE(FindLink(project + "/dist").value().has_value());
  struct stat st;
  EXPECT_NE(::stat((project + "/.quorvane").c_str(), &st), 0);  // left empty, so removed
}

TEST_F(LinkTest, RefusesALinkFileItCannotTrust) {
  const std::string project = root() + "/project";
  ASSERT_TRUE(MakeDirs(project + "/.quorvane").ok());
  // The cases fail at different stages: parsing, the check for both names, and the size limit,
  // where 70000 blanks exceed 65536 before any parsing.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "parse " + project + "/.quorvane/site.json: "},
      {R"({"gateway": "https://gw.example.test"})", "does not name both a gateway and a host"},
      {std::string(70000, ' '), "is over 65536 bytes"},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(WriteFileAtomic(project + "/.quorvane/site.json", text).ok());
    // Starting below the project shows that a bad link stops the climb with an error instead of
    // being passed over.
    auto found = FindLink(project + "/dist");
    ASSERT_FALSE(found.ok()) << want;
    EXPECT_NE(found.error().Text().find(want), std::string::npos) << found.error().Text();
  }
}

}  // namespace
}  // namespace quorvane::config
