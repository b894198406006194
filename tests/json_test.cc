// The JSON the report writes.
#include "cli/json.h"

#include <gtest/gtest.h>

namespace haldrix {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // without the break, "\x9f" and the "e" after it would be read as one escape.
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"stra\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf0\x82\x82\xac", false},  // overlong
      {"a\x80" "b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << c.text;
  // Valid sequences pass unchanged, while each byte of an invalid one gets its own escape, so the
  // surrogate comes out as three.
  EXPECT_EQ(utf8_or_escaped("ok\xff\xc3\xa9\xed\xa0\x80"), "ok\\xFF\xc3\xa9\\xED\\xA0\\x80");
}

TEST(Json, StringsAndPaths) {
  std::string out;
  append_json_string("a\"b\\c\nd\te\x01\x7f\xc3\xa9", &out);
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\te\\u0001\\u007f\xc3\xa9\"");
  // RFC 4648's test vectors.
  const char* vectors[][2] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) EXPECT_EQ(base64(v[0]), v[1]);
  out.clear();
  append_json_path("scr/main.obj", &out);
  EXPECT_EQ(out, "{\"text\":\"scr/main.obj\"}");
  out.clear();
  append_json_path("bad\xff.obj", &out);
  // One invalid byte turns the whole path into base64: "bad" gives YmFk, the bytes FF 2E 6F give
  // /y5v, and the last two, "bj", give Ymo=.
  EXPECT_EQ(out, "{\"bytes\":\"YmFk/y5vYmo=\"}");
}

}  // namespace
}  // namespace haldrix
