// The embedding of a text for a compiler that takes one source without
// include directives (cmake/embed.cmake): the fixture embed/text.cu, whose
// comments hold bytes beyond ASCII, embedded by the build.
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace tovrik::test {
extern const char EMBEDDED_TEXT[];
extern const std::size_t EMBEDDED_TEXT_LEN;
}  // namespace tovrik::test

namespace {

TEST(EmbedSource, KeepsEveryByteAndInlinesEachHeaderOnceWithoutItsPragma) {
  const std::string_view expected =
      "// A text to embed: a comment in UTF-8 (caf\xc3\xa9, 2 \xe2\x86\x92 \xe2\x88\x9e), a header "
      "included\n"
      "// twice and one that header includes.\n"
      "int inner = 3;\n"
      "int outer = 2;  // \xc3\xbc\n"
      "int after = 1;  // \"quoted\"; semicolons [and brackets] stay\n";
  const std::string_view text(tovrik::test::EMBEDDED_TEXT, tovrik::test::EMBEDDED_TEXT_LEN);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(tovrik::test::EMBEDDED_TEXT[tovrik::test::EMBEDDED_TEXT_LEN], '\0');
}

}  // namespace
