/*
 * Checks the JSON form of a tunnel status, where lastDisconnectReason appears only once it is
 * non-empty, and the label helpers: an empty label list becomes a null value, and the text form
 * prints labels space-separated inside brackets.
 */
#include "internal/relay/relay.hpp"

#include <gtest/gtest.h>

namespace tn::relay {
namespace {

TEST(Relay, StatusAndLabelForms) {
  TunnelStatus s{"work", true, false, "wss://relay.example/ws", 3, ""};
  EXPECT_EQ(value::Write(s.ToValue()),
            R"({"label":"work","default":true,"connected":false,"url":"wss://relay.example/ws","reconnectAttempt":3})");
  s.LastDisconnectReason = "key-changed";
  EXPECT_EQ(value::Write(s.ToValue()),
            R"({"label":"work","default":true,"connected":false,"url":"wss://relay.example/ws","reconnectAttempt":3,"lastDisconnectReason":"key-changed"})");
  EXPECT_TRUE(LabelList({}).IsNull());
  EXPECT_EQ(value::Write(LabelList({"a", "b"})), R"(["a","b"])");
  EXPECT_EQ(LabelsText({"default", "work"}), "[default work]");
  EXPECT_EQ(LabelsText({}), "[]");
}

}  // namespace
}  // namespace tn::relay
