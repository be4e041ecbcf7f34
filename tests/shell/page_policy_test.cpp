/*
 * Pins down the string rules for serving the embedded page: which addresses count as its own,
 * which file a path names, which content type a file gets, and how text becomes a script literal.
 * The functions are called with plain strings, so no browser view is needed.
 */
#include "shell/page_policy.hpp"

#include <gtest/gtest.h>

#include "shell/js_text.hpp"

namespace kestrin {
namespace {

TEST(PagePolicyTest, OnlyThePagesOwnOriginIsOwn) {
  EXPECT_TRUE(is_own_page_uri("kestrin://app/index.html"));
  EXPECT_TRUE(is_own_page_uri("kestrin://app"));
  // The host must be exactly "app", so "application" fails although it begins alike, and the
  // scheme is compared case-sensitively.
  for (const char* uri : {"kestrin://application/x", "kestrin://evil/app/", "file:///etc/passwd",
                          "https://kestrin://app/", "KESTRIN://app/index.html", "about:blank", ""}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(is_own_page_uri(uri));
  }
}

TEST(PagePolicyTest, FilePathsCannotLeaveThePage) {
  struct Case {
    const char* path;
    const char* file;
  };
  // An empty result means refusal. Dot segments are refused rather than resolved: "/./index.html"
  // yields nothing, although it would stay inside the page.
  const Case cases[] = {
      {"", "/index.html"},    {"/", "/index.html"},
      {"/app.js", "/app.js"}, {"/schrift/jost.woff2", "/schrift/jost.woff2"},
      {"/../secret", ""},     {"/schrift/../../x", ""},
      {"/./index.html", ""},  {"/a\\b", ""},
      {"index.html", ""},     {"/schrift/..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page_file_path(c.path), c.file);
  }
}

TEST(PagePolicyTest, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/schrift/inter.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/schrift/OFL-inter.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(PagePolicyTest, ScriptStringLiteralsCannotBeLeft) {
  EXPECT_EQ(js_string_literal(R"({"a":"x\"y"})"), R"("{\"a\":\"x\\\"y\"}")");
  EXPECT_EQ(js_string_literal("a\nb\r\t\x01"), R"("a\nb\r\t\u0001")");
  // These bytes are U+2028 and U+2029, which older JavaScript engines treat as line ends inside a
  // string literal.
  EXPECT_EQ(js_string_literal("\xe2\x80\xa8|\xe2\x80\xa9"), R"("\u2028|\u2029")");
  EXPECT_EQ(js_string_literal("ünïcode €"), "\"ünïcode €\"");
  // The quote that would end the literal comes out as \", so the call after it stays text.
  EXPECT_EQ(js_string_literal("\");alert(1);(\""), R"("\");alert(1);(\"")");
}

}  // namespace
}  // namespace kestrin
