// Which names may see which subnet's notifications.
#include "qel/daemon/notif/subnet_view.hpp"

#include <gtest/gtest.h>

namespace qel::daemon {
namespace {

TEST(NotifVisibleTo, NeedsTheSubnetAndNoHidingOfTheName) {
  SubnetView view;
  view.subnets = {{"home", false}, {"quiet", true}, {"home", true}};
  view.visibility.default_hide["shy"] = true;
  view.visibility.overrides["hidden"]["home"] = true;
  view.visibility.overrides["shown"]["quiet"] = false;
  struct Case {
    const char* name;
    const char* subnet;
    bool visible;
  } cases[] = {
      {"anyone", "home", true},    // the first pair of the name decides, not a later one
      {"anyone", "quiet", false},  // hide_new_endpoints
      {"shown", "quiet", true},    // an override wins over the subnet's flag
      {"hidden", "home", false},    {"shy", "home", false},  // the endpoint's own default
      {"anyone", "foreign", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notif_visible_to(view, c.name, c.subnet), c.visible) << c.name << "@" << c.subnet;
}

}  // namespace
}  // namespace qel::daemon
