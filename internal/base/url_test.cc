#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace velquist {
namespace {

TEST(ParseURLTest, Parts) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"https://example.com/files/a%20b.zip?x=1#f", "https", "example.com", "", "/files/a b.zip", "x=1"},
      {"HTTP://user:pw@Example.com:8080/p", "http", "Example.com", "8080", "/p", ""},
      {"https://[2001:db8::1]:8443/x", "https", "2001:db8::1", "8443", "/x", ""},
      {"https://example.com", "https", "example.com", "", "", ""},
      {"https://h/100%25.zip", "https", "h", "", "/100%.zip", ""},
      {"https://h/a%2Fb", "https", "h", "", "/a/b", ""},
      {"/just/a/path?q", "", "", "", "/just/a/path", "q"},
      {"relative/path", "", "", "", "relative/path", ""},
      {"https:///x", "https", "", "", "/x", ""},
      {"//host/p", "", "host", "", "/p", ""},
      {"///p", "", "", "", "///p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto [u, err] = ParseURL(c.raw);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.raw_query, c.query);
    EXPECT_FALSE(u.opaque);
  }
  auto [m, merr] = ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(merr.ok());
  EXPECT_TRUE(m.opaque);
  EXPECT_EQ(m.path, "");
}

TEST(ParseURLTest, Errors) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"http://exa\nmple.com/", "parse \"http://exa\\nmple.com/\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://%zz/", "parse \"http://%zz/\": invalid URL escape \"%zz\""},
      {"http://%37", "parse \"http://%37\": invalid URL escape \"%37\""},
      {"http://a%41b.example/", "parse \"http://a%41b.example/\": invalid URL escape \"%41\""},
      {"https://h/a%zzb", "parse \"https://h/a%zzb\": invalid URL escape \"%zz\""},
      {"https://h/a%2", "parse \"https://h/a%2\": invalid URL escape \"%2\""},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto [u, err] = ParseURL(c.raw);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(ParseRequestTargetTest, AbsoluteOrRootedPathOnly) {
  for (const char* ok : {"https://example.com/x", "/x/y?z", "http://h", "/a#b"}) {
    auto [u, err] = ParseRequestTarget(ok);
    EXPECT_TRUE(err.ok()) << ok << ": " << err.message();
  }
  EXPECT_EQ(ParseRequestTarget("/a#b").first.path, "/a#b");
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"", "parse \"\": empty url"},
      {"example.com/x", "parse \"example.com/x\": invalid URI for request"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRequestTarget(c.raw).second.message(), c.want) << c.raw;
  }
}

TEST(URLHostTest, HostOrEmpty) {
  EXPECT_EQ(URLHost("https://example.com:8443/x"), "example.com");
  EXPECT_EQ(URLHost("https://[::1]:8443/x"), "::1");
  EXPECT_EQ(URLHost("/path"), "");
  EXPECT_EQ(URLHost("http://[::1/x"), "");
}

TEST(RedactURLTest, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://alice:s3cret@example.com/x", "https://alice:***@example.com/x"},
      {"https://alice:p@ss@example.com:8443/x?q=a:b@c", "https://alice:***@example.com:8443/x?q=a:b@c"},
      {"https://alice@example.com/x", "https://alice@example.com/x"},
      {"https://:pw@example.com", "https://:***@example.com"},
      {"https://example.com/a:b@c", "https://example.com/a:b@c"},
      {"/path:x@y", "/path:x@y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
  // A parse error quotes the text it could not parse, password hidden.
  auto [u, err] = ParseURL("https://alice:s3cret@exa mple.com:x/");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace velquist
