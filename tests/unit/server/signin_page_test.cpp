// The page the browser gets in place of the authorize URL: what it says, where it lies, and
// that it goes when the sign-in ends.
#include "server/signin_page.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ports/files.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;

// The authorize URL contains &, a double quote, < > and a single quote. Each must appear only as
// its entity, both in the meta refresh and in the link.
TEST(SignInPageText, ForwardsToTheUrlEscapedWithoutScript) {
  const std::string url =
      "https://kronvik.example/ext-oauth/authorize?response_type=code&state=a\"b<c>'d&x=1";
  const std::string escaped =
      "https://kronvik.example/ext-oauth/authorize?response_type=code&amp;state=a&quot;b&lt;c&gt;"
      "&#39;d&amp;x=1";
  const std::string page = forwarding_page(url);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"" + escaped + "\">"), std::string::npos) << page;
  // The raw URL holds those characters, so any unescaped copy would be found here.
  EXPECT_EQ(page.find(url), std::string::npos);  // only ever escaped
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  // The page is built from a template. No {URL} placeholder may be left over.
  EXPECT_EQ(page.find("{URL}"), std::string::npos);

  // An existing entity is not recognised: its & is escaped again, giving &amp;amp;.
  EXPECT_EQ(html_escape(R"(&amp; <"'>)"), "&amp;amp; &lt;&quot;&#39;&gt;");
}

// Letters, digits, '/', '_', '-' and '.' pass unchanged. Space, '#', '?', '%' and each UTF-8 byte
// of a non-ASCII letter become %XX. Worked: a space becomes %20, '#' becomes %23.
TEST(SignInPageText, FileUriEncodesAllButPlainCharacters) {
  EXPECT_EQ(file_uri("/run/user/1000/kronvik-signin-Ab_9-x.html"),
            "file:///run/user/1000/kronvik-signin-Ab_9-x.html");
  EXPECT_EQ(file_uri("/home/ala ma/kot#1?%/żółw"),
            "file:///home/ala%20ma/kot%231%3F%25/%C5%BC%C3%B3%C5%82w");
}

// The pages go to a runtime folder of the test's own.
class SignInPages : public ::testing::Test {
 protected:
  // The environment variable is pointed at a fresh temporary folder, so created pages land where
  // files() can count them. The earlier value is remembered first.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kronvik-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* old = ::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  // Restoring (or removing) the variable keeps later tests in this process from seeing the
  // temporary folder.
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(dir_);
  }
  // Counts every entry in the folder; pages appearing and vanishing show up as changes in this
  // number.
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(SignInPages, APageLivesAsLongAsItsSignIn) {
  const std::string url = "https://kronvik.example/ext-oauth/authorize?state=S&code_challenge=C";
  // create returns an expected value; on failure its error text is printed with the assertion.
  auto page = SignInPage::create(url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->path().parent_path(), dir_);
  EXPECT_TRUE(page->path().filename().string().starts_with("kronvik-signin-"));
  EXPECT_EQ(page->uri(), file_uri(page->path()));
  struct stat info {};
  ASSERT_EQ(::stat(page->path().c_str(), &info), 0);
  // Only the owner may read and write the page: the permission bits must be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(platform::read_file(page->path()).value_or(""), forwarding_page(url));

  // Each sign-in its own page; a moved page is removed once, by its last owner.
  auto other = SignInPage::create(url);
  ASSERT_TRUE(other);
  EXPECT_NE(other->path(), page->path());
  {
    // The moved-from page must not delete the file. Only when moved leaves the scope does the
    // count drop, from 2 to 1.
    SignInPage moved = std::move(*page);
    EXPECT_TRUE(fs::exists(moved.path()));
    EXPECT_EQ(files(), 2u);
  }
  EXPECT_EQ(files(), 1u);
  // Assigning an error destroys the page the expected held, and with it its file.
  other = std::unexpected(std::string("dropped"));
  EXPECT_EQ(files(), 0u);
}

TEST_F(SignInPages, TheExitEventRemovesThePagesOfRunningSignIns) {
  auto first = SignInPage::create("https://a.example/");
  auto second = SignInPage::create("https://b.example/");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(files(), 2u);
  // The exit call deletes the files of pages whose owners are still alive. Those owners ending
  // later must not touch a new page.
  remove_sign_in_pages();
  EXPECT_EQ(files(), 0u);
  // A page made later is not touched by the earlier pages' owners ending.
  auto later = SignInPage::create("https://c.example/");
  ASSERT_TRUE(later);
  first = std::unexpected(std::string("ended"));
  second = std::unexpected(std::string("ended"));
  EXPECT_EQ(files(), 1u);
}

}  // namespace
}  // namespace kronvik
