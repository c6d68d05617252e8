/*
 * Drives the XML tree through its C interface: literal or generated documents are parsed, probed
 * with the accessors and freed at the root, which also ends the life of the strings they returned.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/xmldom/xmldom.h"

namespace {

xd_node_t* parse(const std::string& s) { return xd_parse(s.data(), s.size()); }

TEST(XmlDom, WalksChildrenSiblingsAttributesAndText) {
  xd_node_t* r = parse(
      "<model version='2.1'><a k='1'>x<b/>y</a><c/><a k='2'/><!-- c --><d>&lt;t&gt;</d></model>");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(xd_error(r), 0);
  EXPECT_STREQ(xd_name(r), "model");
  EXPECT_STREQ(xd_attr(r, "version"), "2.1");
  EXPECT_EQ(xd_attr(r, "missing"), nullptr);
  xd_node_t* a = xd_child(r, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(xd_attr(a, "k"), "1");
  // The x and y reach the text handler separately, around the b element; both append to a because
  // closing b makes its parent current again.
  EXPECT_STREQ(xd_txt(a), "xy");
  // Matches by name, so it passes over c, which xd_ordered_next returns below.
  xd_node_t* a2 = xd_next(a);
  ASSERT_NE(a2, nullptr);
  EXPECT_STREQ(xd_attr(a2, "k"), "2");
  EXPECT_EQ(xd_next(a2), nullptr);
  EXPECT_STREQ(xd_name(xd_child(r, nullptr)), "a");
  EXPECT_STREQ(xd_name(xd_ordered_next(a)), "c");
  EXPECT_STREQ(xd_txt(xd_child(r, "d")), "<t>");
  EXPECT_STREQ(xd_txt(xd_child(r, "c")), "");
  xd_free(r);
}

TEST(XmlDom, MalformedAndEmptyInput) {
  EXPECT_EQ(parse(""), nullptr);
  EXPECT_EQ(parse("not xml"), nullptr);
  // The b node is linked when its start tag is read, before the mismatched end tag stops the
  // parse.
  xd_node_t* r = parse("<a><b x='1'></a>");  // broken: the tree so far is kept
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(xd_error(r), 1);
  EXPECT_NE(xd_child(r, "b"), nullptr);
  xd_free(r);
  xd_free(nullptr);
}

TEST(XmlDom, ExternalEntitiesAreNotLoaded) {
  xd_node_t* r = parse("<!DOCTYPE a [<!ENTITY e SYSTEM \"/etc/passwd\">]><a>&e;</a>");
  if (r) {
    EXPECT_EQ(std::string(xd_txt(r)).find("root"), std::string::npos);
    xd_free(r);
  }
}

TEST(XmlDom, DeepTreeFreesWithoutRecursion) {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "<n>";
  for (int i = 0; i < 20000; ++i) s += "</n>";
  xd_node_t* r = parse(s);
  ASSERT_NE(r, nullptr);
  // Freeing descends by first_child and climbs back by parent, so 20000 levels take no extra
  // stack.
  xd_free(r);
}

}  // namespace
