// Outside JSON: refused past 64 levels of nesting, whatever the mix of objects and arrays.
#include <gtest/gtest.h>

#include <string>

#include "shell/impl/bounded_json.hpp"

namespace {

// arrays(2) gives [[]], so the deepest array is empty and the depth equals `levels`.
std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// objects(2) gives {"a":{"a":1}}. The innermost number adds no level of its own.
std::string objects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

TEST(BoundedJson, NestingPastTheBoundIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parsed
  };
  const std::string too_deep = "nested deeper than 64 levels";
  // The bound is checked from both sides, 64 and 65. In the mixed case one object and 64 arrays
  // make 65. In the closers case 4 + 61 = 65, but counting the four brackets in the string would
  // wrongly give 61. The unclosed text must report its depth and not bad syntax, and a million
  // levels must be refused without exhausting the stack.
  const Case cases[] = {
      {"flat", R"({"a":[1,2,{"b":null}]})", ""},
      {"64 arrays", arrays(64), ""},
      {"65 arrays", arrays(65), too_deep},
      {"64 objects", objects(64), ""},
      {"65 objects", objects(65), too_deep},
      {"mixed past the bound", "{\"x\":" + arrays(64) + "}", too_deep},
      {"far past the bound", arrays(1000000), too_deep},
      {"deep and not closed", std::string(100, '['), too_deep},
      {"brackets inside strings", "{\"a\":\"" + std::string(100, '[') + "\",\"b\":\"\\\"{{{{\"}", ""},
      {"closers inside strings hide no depth", "[[[[\"]]]]\"," + arrays(61) + "]]]]", too_deep},
      {"not JSON", "{\"a\":", "not valid JSON"},
      {"empty", "", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = tarvex::shell::parse_bounded_json(c.text);
    // Success becomes an empty string, so one comparison covers both the outcome and the exact
    // message.
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.error) << c.name;
  }
}

}  // namespace
