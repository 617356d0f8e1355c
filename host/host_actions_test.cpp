// Which declared actions the host offers: declarations read from the
// extension's bundle, a rule over the item's user info, and names that pick
// a declared action.
#include "host/host_actions.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace vantrel::host {
namespace {

using Json = nlohmann::json;

// A null argument leaves its key out, so one helper makes both a declaration that lacks a text and
// one whose value has the wrong type.
Json declaration(const Json& identifier, const Json& title, const Json& rule) {
  Json json = Json::object();
  if (!identifier.is_null()) json["NSExtensionFileProviderActionIdentifier"] = identifier;
  if (!title.is_null()) json["NSExtensionFileProviderActionName"] = title;
  if (!rule.is_null()) json["NSExtensionFileProviderActionActivationRule"] = rule;
  return json;
}

// Takes `actions` as it is, so that a test can pass a value that is no array.
bundle::Bundle extension(const Json& actions) {
  return bundle::Bundle("/x/VantrelFileProvider.appex", {{std::string(kActionsKey), actions}});
}

const DeclaredAction kShare{"com.vantrel.copy-share-link", "Copy Share Link", "canShare"};
const DeclaredAction kView{"com.vantrel.view-on-web", "View on Website", "canView"};

// Seven entries go in and two come out, in their order; the others lack a title or an identifier,
// have a rule that is empty or no string, or are no object.
TEST(HostActions, OnlyWellFormedDeclarationsDeclareAnAction) {
  const Json actions = Json::array({
      declaration(kShare.identifier, kShare.title, kShare.rule),
      declaration("com.vantrel.no-title", nullptr, "canView"),
      declaration("com.vantrel.empty-rule", "Empty", ""),
      declaration("com.vantrel.rule-not-text", "Odd", true),
      declaration(nullptr, "No identifier", "canView"),
      "com.vantrel.not-an-object",
      declaration(kView.identifier, kView.title, kView.rule),
  });
  EXPECT_EQ(declaredActions(extension(actions)), (std::vector<DeclaredAction>{kShare, kView}));
  // A value that is no array and a missing key both declare nothing, without an exception.
  EXPECT_TRUE(declaredActions(extension("not a list")).empty());
  EXPECT_TRUE(declaredActions(bundle::Bundle("/x/VantrelFileProvider.appex", {})).empty());
}

TEST(HostActions, AnActionIsOfferedWhereTheItemsUserInfoHoldsItsRuleAsTrue) {
  struct Case {
    std::map<std::string, bool> userInfo;
    bool share;
    bool view;
  };
  // The second case tells the two actions apart: canView as true offers kView while canShare as
  // false withholds kShare. The last has no keys, which must count like false.
  for (const Case& c : {Case{{{"canView", true}, {"canShare", true}}, true, true},
                        Case{{{"canView", true}, {"canShare", false}}, false, true},
                        Case{{{"canView", false}, {"canShare", false}}, false, false},
                        Case{{}, false, false}}) {
    ItemProperties item;
    item.userInfo = c.userInfo;
    EXPECT_EQ(offers(kShare, item), c.share) << ::testing::PrintToString(c.userInfo);
    EXPECT_EQ(offers(kView, item), c.view) << ::testing::PrintToString(c.userInfo);
  }
}

TEST(HostActions, AnActionIsNamedByItsIdentifierOrItsLastParts) {
  const std::vector<DeclaredAction> actions{kShare, kView};
  EXPECT_EQ(declaredAction(actions, "com.vantrel.copy-share-link"), kShare);
  EXPECT_EQ(declaredAction(actions, "copy-share-link"), kShare);
  EXPECT_EQ(declaredAction(actions, "vantrel.view-on-web"), kView);
  // "link" and "share-link" end the identifier's text but start inside its last part;
  // "copy-share-link.x" runs past its end.
  for (const std::string name : {"", "link", "share-link", "com.vantrel.delete-everything", "copy-share-link.x"}) {
    try {
      declaredAction(actions, name);
      // Reached when nothing was thrown; this failure does not end the test, so the remaining
      // names are still tried.
      ADD_FAILURE() << "\"" << name << "\" named an action";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), kUndeclaredAction);
      EXPECT_EQ(error.description(), "Vantrel has no action \"" + name + "\".");
    }
  }
}

}  // namespace
}  // namespace vantrel::host
