// The daemon's route table hands every stream to the host its first line names: each route's
// first line, sent on a real stream and dispatched, is answered by that host, with its own
// outcome and its own reply.

#include "qel/daemon/assembly/daemon_routes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "qel/daemon/assembly/tests/routed_daemon.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/notif.hpp"
#include "qel/net/records/replicate.hpp"
#include "qel/net/records/rest.hpp"
#include "qel/net/records/serve_probe.hpp"
#include "qel/net/records/shell_link.hpp"
#include "qel/net/records/sync.hpp"
#include "qel/net/records/update.hpp"
#include "qel/net/records/wan.hpp"
#include "qel/net/records/xfer.hpp"

namespace qel::daemon {
namespace {

using net::encode_ndjson_line;
using R = InboundRoute;

// Each stream is handed to the dispatcher here, which tells its outcome, served ones too.
class DaemonRoutes : public testing::RoutedDaemon {
 protected:
  void SetUp() override {
    RoutedDaemon::SetUp();
    start_dispatch(/*run_loop=*/false);
  }
};

TEST_F(DaemonRoutes, EachRouteReachesTheHostItNames) {
  session("alpha", "dormant");
  home_.dir().write("transfers/note.txt", "hello");
  const uint64_t attached =
      broker_session({"sh", "-c", "printf attached; exec sleep 300"}, "alpha");

  net::NotifRow notif;
  notif.notif_id = "n-1";
  notif.subnet = "home";
  notif.kind = "agent";
  notif.from_id = "agent@elsewhere";
  notif.body = "hello";
  notif.created_ms = 1000;
  net::Instance instance;
  instance.node = std::string(64, 'b');
  instance.epoch = 1;

  const struct {
    R route;
    std::string sent;  // the whole stream, its first line deciding the route
    DispatchOutcome outcome;
    std::string reply_holds;   // a part of the host's reply; empty: it sent nothing back
    std::string finish_after;  // the peer finishes only once the reply holds this
  } cases[] = {
      {R::Sync, encode_ndjson_line(net::SyncRecord{net::SyncRequest{"sy-1", {}, {}}}),
       DispatchOutcome::served("UpToDate { denied: [] }"), R"("kind":"done","sync_id":"sy-1")"},
      {R::Update, encode_ndjson_line(net::UpdRecord{net::UpdStatusQuery{"u-1"}}),
       DispatchOutcome::served("StatusServed"), R"("kind":"status","upd_id":"u-1")"},
      {R::NotifFeed, encode_ndjson_line(net::NotifRecord{net::NotifFeedRow{notif}}),
       DispatchOutcome::served("notif feed: 1 record(s)"), ""},
      {R::WanFeed, encode_ndjson_line(net::WanMessage{"nobody", "someone", "hi", "op-1"}),
       DispatchOutcome::served("wan feed: 1 record(s)"), ""},
      {R::RegistryFeed,
       encode_ndjson_line(net::RegistryFeedRecord{net::RegistryUpdate{"home", "ep-1", instance}}),
       DispatchOutcome::served("registry feed: 1 record(s)"), ""},
      {R::Attach,
       encode_ndjson_line(
           net::AttachRecord{net::AttachRequest{attached, 0, net::AttachIntent::Viewer}}),
       DispatchOutcome::served("Detached"), R"("kind":"output")", R"("kind":"output")"},
      {R::Xfer, encode_ndjson_line(net::XferRecord{net::XferFetch{"note.txt", "x-1", "alpha"}}),
       DispatchOutcome::served("Sent { bytes: 5 }"), R"("data_b64":"aGVsbG8=")"},
      {R::Rest, encode_ndjson_line(net::RestRecord{net::RestRequest{"alpha", "wake", "op-1"}}),
       DispatchOutcome::served(R"(Edge("dormant->active"))"),
       R"("outcome":"edge","detail":"dormant->active")"},
      {R::ShellLink,
       encode_ndjson_line(
           net::ShellLinkRecord{net::ShellLinkRequest{"alpha", "nope", "relink", {}, "op-1"}}),
       DispatchOutcome::served(R"(Failed("no shell"))"), R"("outcome":"no_shell")"},
      {R::ServeProbe, encode_ndjson_line(net::ServeProbeRecord{net::ServeProbeRequest{"home"}}),
       DispatchOutcome::served(R"(Answered { subnet: "home", serving: true })"),
       R"("serving":true)"},
      {R::Unknown,
       R"({"kind":"nonsense"})"
       "\n",
       DispatchOutcome::unknown(), ""},
  };

  std::set<R> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(inbound_route_name(c.route));
    covered.insert(c.route);
    const auto pair = home_.peer().open_with(c.sent, c.finish_after.empty());
    // The work of the dispatcher's stream thread, whose outcome its loop reports only when the
    // stream was not served.
    auto outcome = std::async(std::launch::async, [&] {
      return dispatcher().handle_inbound_stream(pair.inbound, remote());
    });
    const auto reply = read_reply(pair, c.finish_after);
    EXPECT_EQ(outcome.get().debug_form(), c.outcome.debug_form());
    EXPECT_TRUE(reply.ended) << reply.error;
    if (c.reply_holds.empty()) {
      EXPECT_EQ(reply.bytes, "");
    } else {
      EXPECT_NE(reply.bytes.find(c.reply_holds), std::string::npos) << reply.bytes;
    }
  }
  EXPECT_EQ(covered.size(), kInboundRouteCount);
}

}  // namespace
}  // namespace qel::daemon
