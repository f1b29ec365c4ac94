// The scope's request checks, the configuration rewrite and the event fan-out, without ROS or a network.

#include <gtest/gtest.h>

#include <quarn_scope/config_rewrite.h>
#include <quarn_scope/event_hub.h>
#include <quarn_scope/guard_rails.h>
#include <quarn_scope/request_checks.h>

using namespace quarn::scope;

TEST(RequestChecks, TokensMatchOnlyWhenEqual)
{
  // Comparison is exact and case-sensitive: an empty token, a prefix, an extension, one changed
  // digit or one changed letter case is refused, and an empty expected token does not accept "x".
  EXPECT_TRUE(tokensEqual("a1b2c3", "a1b2c3"));
  for (const char* given : { "", "a1b2c4", "a1b2c", "a1b2c3d", "A1b2c3" })
    EXPECT_FALSE(tokensEqual(given, "a1b2c3")) << given;
  EXPECT_FALSE(tokensEqual("x", ""));
}

TEST(RequestChecks, HostMustNameThisServer)
{
  const ServerAddress loopback{ "127.0.0.1", 8088 };
  const ServerAddress wildcard{ "0.0.0.0", 8088 };
  const ServerAddress lan{ "192.168.1.7", 8088 };
  const ServerAddress v6{ "::1", 8088 };
  struct Case
  {
    const char* host;
    const ServerAddress& server;
    bool allowed;
  };
  // The Host must carry the bound port. Besides the bound address, only "localhost" passes, and
  // only for a loopback bind. A wildcard bind takes any numeric address but no name. An IPv6 host
  // comes in brackets. With no port, or an empty Host, the request is refused.
  const Case cases[] = {
    { "127.0.0.1:8088", loopback, true },
    { "localhost:8088", loopback, true },
    { "127.0.0.1:8089", loopback, false },
    { "127.0.0.1", loopback, false },
    { "evil.example:8088", loopback, false },  // a rebound domain name
    { "", loopback, false },
    { "192.168.1.7:8088", lan, true },
    { "localhost:8088", lan, false },
    { "127.0.0.1:8088", lan, false },
    { "10.0.0.3:8088", wildcard, true },
    { "vehicle.lan:8088", wildcard, false },
    { "[::1]:8088", v6, true },
    { "[::1]:80", v6, false },
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.allowed, hostAllowed(c.host, c.server)) << c.host << " at " << c.server.address;
}

TEST(RequestChecks, OriginMustBeThisServersPageWhenSent)
{
  EXPECT_TRUE(originAllowed("", "127.0.0.1:8088"));
  EXPECT_TRUE(originAllowed("http://127.0.0.1:8088", "127.0.0.1:8088"));
  for (const char* origin : { "http://evil.example", "null", "https://127.0.0.1:8088", "http://127.0.0.1:8089" })
    EXPECT_FALSE(originAllowed(origin, "127.0.0.1:8088")) << origin;
}

TEST(RequestChecks, EditsTakeFiniteNumbersOfEachItemsCount)
{
  // Each edited item keeps its numbers in order under its name, and "confirm" is read as a flag
  // rather than an edit, false when absent.
  const ConfigEdits edits =
      parseApply(R"({"pid_config_x": [2, 0.3, 0.5], "desired_pose": [1, -2, 3, 0, 0, 1.5]})").edits;
  ASSERT_EQ(2u, edits.size());
  EXPECT_EQ((std::vector<double>{ 2, 0.3, 0.5 }), edits.at("pid_config_x"));
  EXPECT_EQ((std::vector<double>{ 1, -2, 3, 0, 0, 1.5 }), edits.at("desired_pose"));
  EXPECT_FALSE(parseApply(R"({"pid_config_x": [2, 0.3, 0.5]})").confirmed);
  EXPECT_TRUE(parseApply(R"({"pid_config_x": [2, 0.3, 0.5], "confirm": true})").confirmed);
}

TEST(RequestChecks, PageEditsTheNodesVectorItemsInTheNodesOrderThenEachAxisBoundsAndFilter)
{
  // The expected text fixes both the counts and the order. There are 3 gains per axis, 6 pose
  // numbers, 2 limits and 1 filter. The four gain vectors and the pose come first, then each
  // axis's limits before its filter.
  EXPECT_EQ(R"({"pid_config_x":3,"pid_config_y":3,"pid_config_z":3,"pid_config_yaw":3,"desired_pose":6,)"
            R"("pid_limits_x":2,"pid_filter_x":1,"pid_limits_y":2,"pid_filter_y":1,"pid_limits_z":2,"pid_filter_z":1,)"
            R"("pid_limits_yaw":2,"pid_filter_yaw":1})",
            editableItemsJson());
}

TEST(RequestChecks, AnythingButFiniteNumbersIsRefusedWith400)
{
  // body, what the message says
  const std::pair<const char*, const char*> cases[] = {
    { "pid_config_x=1", "not JSON" },
    { "[1, 2, 3]", "JSON object" },
    { "{}", "nothing to apply" },
    { R"({"mode": [0, 0, 0]})", "'mode' cannot be edited" },
    { R"({"pid_config_x": [1, 2]})", "pid_config_x needs 3 finite numbers" },
    { R"({"pid_config_x": [1, 2, "3"]})", "pid_config_x needs 3" },
    { R"({"pid_config_x": [1, 2, true]})", "pid_config_x needs 3" },
    { R"({"pid_config_x": [1, 2, null]})", "pid_config_x needs 3" },
    { R"({"pid_config_x": [1, 2, 1e999]})", "1e999" },
    { R"({"pid_config_x": [1, 2, NaN]})", "not JSON" },
    { R"({"desired_pose": 3})", "desired_pose needs 6" },
    { R"({"confirm": true})", "nothing to apply" },
    { R"({"pid_config_x": [1, 2, 3], "confirm": 1})", "'confirm' is true or false" },
  };
  for (const auto& [body, message] : cases)
  {
    try
    {
      parseApply(body);
      // Reached only when parseApply returned; the failure is recorded and the loop goes on to the
      // next body.
      ADD_FAILURE() << "accepted " << body;
    }
    catch (const Refusal& refusal)
    {
      EXPECT_EQ(400, refusal.status) << body;
      // Every refusal must be a 400 whose message holds the case's fragment.
      EXPECT_NE(std::string::npos, std::string(refusal.what()).find(message)) << body << ": " << refusal.what();
    }
  }
}

namespace
{
// Holds a comment, the non-editable mode and one real item, so a rewrite can be checked to leave
// all untouched text byte for byte.
const std::string CONFIG = R"(<hover_lock>
  <!-- the operator's note -->
  <mode type="integer" value="1"/>
  <desired_pose type="vector" value="0.0 0.0 2.0 0.0 0.0 0.0"/>
  <pid_config_x type="vector" value="2.5 0.3 0.5"/>
  <pid_config_y type="vector" value="2.5 0.3 0.5"/>
  <pid_config_z type="vector" value="2.0 0.1 0.0"/>
  <pid_config_yaw type="vector" value="2.0 0.0 0.0"/>
  <pid_filter_x type="real" value="0.5"/>
</hover_lock>)";
}

TEST(ConfigRewrite, ChangesTheEditedItemsOnly)
{
  const std::string text = rewriteConfig(CONFIG, { { "pid_config_x", { 2.0, 0.1 + 0.2, 0.25 } } });
  std::string expected = CONFIG;
  // 11 is the length of "2.5 0.3 0.5". The rewrite appends one newline, hence expected + "\n".
  expected.replace(expected.find("2.5 0.3 0.5"), 11, "2 0.30000000000000004 0.25");
  EXPECT_EQ(expected + "\n", text);
  quarn::xml::XmlParamDoc doc;
  doc.loadXmlString(text);
  EXPECT_EQ(0.1 + 0.2, doc.getVector("hover_lock/pid_config_x")(1));
}

TEST(ConfigRewrite, AMissingItemIsNamedAndNothingIsWritten)
{
  const std::string noYaw = R"(<hover_lock><pid_config_x type="vector" value="1 0 0"/></hover_lock>)";
  // The text has no pid_config_yaw, so rewriteConfig must throw and return no text. The inner
  // catch checks that the message names the item, then rethrows so EXPECT_THROW sees the
  // exception.
  EXPECT_THROW(
      {
        try
        {
          rewriteConfig(noYaw, { { "pid_config_yaw", { 1, 0, 0 } } });
        }
        catch (const std::runtime_error& e)
        {
          EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot set pid_config_yaw")) << e.what();
          throw;
        }
      },
      std::runtime_error);
}

TEST(ConfigRewrite, PageSeesModeGainsPoseAndTheOptionalItemsThereAre)
{
  // Only items the text holds appear, in shortest number form. Mode comes first, then the rest
  // sorted by name (yaw before z).
  EXPECT_EQ(R"({"mode":1,"desired_pose":[0,0,2,0,0,0],"pid_config_x":[2.5,0.3,0.5],"pid_config_y":[2.5,0.3,0.5],)"
            R"("pid_config_yaw":[2,0,0],"pid_config_z":[2,0.1,0],"pid_filter_x":[0.5]})",
            configJson(CONFIG, configValues(CONFIG)));
  // An unclosed root gives "{}" rather than an exception.
  EXPECT_EQ("{}", configJson("<hover_lock>", configValues("<hover_lock>")));
}

TEST(ConfigRewrite, ARealItemIsWrittenAsItsOneNumber)
{
  const std::string text = rewriteConfig(CONFIG, { { "pid_filter_x", { 0.1 + 0.2 } } });
  std::string expected = CONFIG;
  // 5 replaces the quoted "0.5" and leaves "/>" in place. A real item is a single number in the
  // text, though the page sees it as a one-element array.
  expected.replace(expected.find(R"("0.5"/>)"), 5, R"("0.30000000000000004")");
  EXPECT_EQ(expected + "\n", text);
}

TEST(ConfigRewrite, TheNodeRunsTheOptionalItemsATextLacksAtTheirDefaults)
{
  const ItemValues running = runningValues(CONFIG);
  EXPECT_EQ(std::vector<double>{ 0.5 }, running.at("pid_filter_x"));
  EXPECT_EQ(std::vector<double>{ 0 }, running.at("pid_filter_yaw"));
  EXPECT_EQ((std::vector<double>{ 1, 10 }), running.at("pid_limits_z"));
  EXPECT_EQ(0u, configValues(CONFIG).count("pid_limits_z"));
}

TEST(EventHub, AStreamFarBehindSkipsToTheKeptEvents)
{
  // With room for 3, five posts keep only c, d and e. A stream still at 0 gets those, and next
  // becomes 5, the count of all posts, so the next wait brings just "f". A zero wait returns at
  // once.
  EventHub hub(3);
  std::string text;
  std::uint64_t next = hub.start(text);
  for (const char* event : { "a", "b", "c", "d", "e" })
    hub.post(event);
  next = hub.waitFrom(next, std::chrono::milliseconds(0), text);
  EXPECT_EQ("cde", text);
  EXPECT_EQ(5u, next);
  hub.post("f");
  text.clear();
  hub.waitFrom(next, std::chrono::milliseconds(0), text);
  EXPECT_EQ("f", text);
}

TEST(EventHub, ANewStreamStartsWithTheLatestStickyEvents)
{
  EventHub hub(8);
  // start gives the latest sticky event of each key, config before diagnostics. Plain posts made
  // before start are not replayed, so waiting from the returned index yields nothing.
  hub.postSticky("config", "c1");
  hub.postSticky("config", "c2");
  hub.postSticky("diagnostics", "d1");
  hub.post("s1");
  std::string text;
  const std::uint64_t next = hub.start(text);
  EXPECT_EQ("c2d1", text);
  text.clear();
  hub.waitFrom(next, std::chrono::milliseconds(0), text);
  EXPECT_EQ("", text);
}

TEST(GuardRails, ChangesAnOperatorMayNotHaveMeantNeedAConfirmation)
{
  // There is no running pid_config_y, so its cases test only the fixed bounds.
  const ItemValues running = { { "pid_config_x", { 2.25, 0.25, 0.5 } },
                               { "pid_limits_z", { 1.0, 10.0 } },
                               { "pid_filter_y", { 0.5 } },
                               { "desired_pose", { 0, 0, 2, 0, 0, 0 } } };
  struct Case
  {
    const char* item;
    std::vector<double> requested;
    const char* reason;  // "" when no confirmation is needed
  };
  // Exactly a factor of 3 either way passes, as does a term set to 0. Gains stay within ±10,
  // filters within 0 to 5 s, pose z within 0 to 1000 m and yaw within ±pi. A pose move of 9 m per
  // axis passes, while 10.5 m needs a confirmation. Limits of 1 to 0.5 and 10 to 20 change by a
  // factor of 2 and pass.
  const Case cases[] = {
    { "pid_config_x", { 2.5, 0.25, 0.5 }, "" },
    { "pid_config_x", { 6.75, 0.25, 0.5 }, "" },  // exactly three times
    { "pid_config_x", { 0.75, 0.25, 0.5 }, "" },  // exactly a third
    { "pid_config_x", { 2.25, 0, 0.5 }, "" },     // a term switched off
    { "pid_config_x", { -5, 0.25, 0.5 }, "pid_config_x kp changes sign: 2.25 to -5" },
    { "pid_config_x", { 7, 0.25, 0.5 }, "pid_config_x kp changes by more than a factor of 3: 2.25 to 7" },
    { "pid_config_x", { 2.25, 0.25, 0.125 }, "pid_config_x kd changes by more than a factor of 3: 0.5 to 0.125" },
    { "pid_config_x", { 1e300, 0.25, 0.5 }, "pid_config_x kp 1e+300 is outside -10 to 10" },
    { "pid_config_y", { 0.5, 0, 0 }, "" },  // nothing running to compare with
    { "pid_config_y", { 11, 0, 0 }, "pid_config_y kp 11 is outside -10 to 10" },
    { "pid_limits_z", { 0.5, 20 }, "" },
    { "pid_limits_z", { 0.25, 10 }, "pid_limits_z output limit changes by more than a factor of 3: 1 to 0.25" },
    { "pid_filter_y", { 6 }, "pid_filter_y filter 6 s is outside 0 to 5 s" },
    { "desired_pose", { 9, -9, 11, 0, 0, 3 }, "" },
    { "desired_pose", { 0, 10.5, 2, 0, 0, 0 }, "desired_pose y moves by more than 10 m: 0 to 10.5" },
    { "desired_pose", { 0, 0, -1, 0, 0, 0 }, "desired_pose z -1 m is outside 0 to 1000 m" },
    { "desired_pose", { 0, 0, 2, 0, 0, 90 }, "desired_pose yaw 90 rad is outside -3.14159 to 3.14159 rad" },
  };
  for (const Case& c : cases)
  {
    const std::vector<std::string> reasons = confirmationReasons({ { c.item, c.requested } }, running);
    EXPECT_EQ(std::string(c.reason), reasons.empty() ? "" : reasons.front()) << c.item << " " << c.requested[0];
    // Each case yields at most one reason. For 1e300, that is the bound and not the factor.
    EXPECT_LE(reasons.size(), 1u) << c.item;
  }
}

TEST(GuardRails, EveryReasonOfAnApplyIsGiven)
{
  // Reasons are collected for every item and every term, in term order, so kp comes before kd. kd
  // goes from 0.5 to 5, a factor of 10. The unchanged pid_config_z adds none.
  const std::vector<std::string> reasons =
      confirmationReasons({ { "pid_config_x", { -1, 0.25, 5 } }, { "pid_config_z", { 2, 0, 0 } } },
                          { { "pid_config_x", { 1, 0.25, 0.5 } }, { "pid_config_z", { 2, 0, 0 } } });
  const std::vector<std::string> expected = { "pid_config_x kp changes sign: 1 to -1",
                                              "pid_config_x kd changes by more than a factor of 3: 0.5 to 5" };
  EXPECT_EQ(expected, reasons);
}
