/*
 * Fills Request objects by hand and checks what a RequestView built on them returns for path,
 * query, headers and cookies, first with repeated names and then with nothing to find.
 */
#include "engine/http/request_view.hpp"

#include <gtest/gtest.h>

namespace respondo::http {
namespace {

TEST(RequestView, HeadersByNameQueryAndCookies) {
  Request request;
  request.method = "GET";
  request.target = "/users/7?page=2&tag=a&tag=b%20c";
  // The two x-user and two cookie entries are kept apart, so a lookup that stops after adjacent
  // matches would fail.
  request.headers = {{"x-user", "ann"},       {"cookie", "session=s1; theme=dark"},
                     {"accept", "text/html"}, {"x-user", "bob"},
                     {"cookie", "late=yes"},  {"content-type", "application/json"}};
  const RequestView view(request);
  EXPECT_EQ(view.path(), "/users/7");
  EXPECT_TRUE(view.has_query());
  EXPECT_EQ(view.query().first("page"), "2");
  // Repeated keys keep their order, and b%20c comes back decoded as "b c".
  EXPECT_EQ(view.query().all("tag"), (std::vector<std::string_view>{"a", "b c"}));
  EXPECT_EQ(view.header("x-user"), "ann");
  EXPECT_EQ(view.header_values("x-user"), (std::vector<std::string_view>{"ann", "bob"}));
  EXPECT_EQ(view.header("content-type"), "application/json");
  EXPECT_FALSE(view.header("x-missing"));
  EXPECT_FALSE(view.header("a")) << "no prefix match";
  EXPECT_EQ(view.cookie("session"), "s1");
  EXPECT_EQ(view.cookie("late"), "yes");
  EXPECT_FALSE(view.cookie("x-user"));
  // Both cookie headers count: session and theme from the first, late from the second.
  EXPECT_EQ(view.cookies().size(), 3u);
}

TEST(RequestView, NoHeadersNoQuery) {
  Request request;
  request.target = "/";
  const RequestView view(request);
  EXPECT_FALSE(view.has_query());
  EXPECT_TRUE(view.query().empty());
  EXPECT_FALSE(view.header("host"));
  EXPECT_TRUE(view.cookies().empty());
}

}  // namespace
}  // namespace respondo::http
