// The Model against a real `kestrun-agent run` over its control socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent_lab.hpp"
#include "control/address.hpp"
#include "model/model.hpp"
#include "pairing/invite.hpp"
#include "process.hpp"
#include "support/app_testing.hpp"

namespace kestrun::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::TestQueues;

struct AppOnLab {
  integration::AgentLab lab;
  std::shared_ptr<TestQueues> queues = std::make_shared<TestQueues>();
  std::shared_ptr<Model> model;
  std::string socket = control::Address(lab.dir().path());

  void start() {
    ModelOptions opts;
    opts.call.socketPath = socket;
    model = Model::Create({queues, std::make_shared<FakeService>(), std::make_shared<FakeService>(), true}, opts);
  }
  bool hasPhone(const std::string& name) {
    const auto& ps = model->phones();
    return std::any_of(ps.begin(), ps.end(), [&](const Phone& p) { return p.Name == name; });
  }
};

TEST(ModelOnAgent, StatusDevicesPairAndRevoke) {
  AppOnLab a;
  ASSERT_EQ(a.lab.failure(), "");
  client::Client pixel = a.lab.NewClient("Pixel");
  ASSERT_EQ(a.lab.failure(), "");
  a.start();
  ASSERT_TRUE(a.queues->RunUntil([&] { return a.model->status() && a.hasPhone("Pixel"); }))
      << a.model->message();
  EXPECT_TRUE(a.model->status()->Online);
  EXPECT_EQ(a.model->status()->Target, a.lab.targetAddress());
  EXPECT_FALSE(a.model->status()->Proto.empty());
  EXPECT_EQ(a.model->message(), "");

  // An invite a phone can redeem, expiring in five minutes.
  auto asked = std::chrono::system_clock::now();
  a.model->pair();
  ASSERT_TRUE(a.queues->RunUntil([&] { return !a.model->invite().empty(); })) << a.model->message();
  EXPECT_GE(a.model->expires(), asked + 299s);
  EXPECT_LE(a.model->expires(), std::chrono::system_clock::now() + 300s);
  auto invite = pairing::ParseURI(a.model->invite());
  ASSERT_TRUE(invite) << invite.error().Message();
  client::Client phone = a.lab.NewClient("unused", /*paired=*/false);
  auto paired = phone.PairBlocking(a.lab.ctx, *invite, "Galaxy");
  ASSERT_FALSE(paired.err) << paired.err.Message();
  a.queues->Tick();
  ASSERT_TRUE(a.queues->RunUntil([&] { return a.hasPhone("Galaxy"); }));

  // Revoking removes the phone; the refresh that follows shows it gone.
  auto it = std::find_if(a.model->phones().begin(), a.model->phones().end(),
                         [](const Phone& p) { return p.Name == "Pixel"; });
  ASSERT_NE(it, a.model->phones().end());
  a.model->revoke(*it);
  ASSERT_TRUE(a.queues->RunUntil([&] { return !a.hasPhone("Pixel"); })) << a.model->message();
  EXPECT_TRUE(a.hasPhone("Galaxy"));
  EXPECT_EQ(a.model->message(), "");

  // The agent gone: the next poll says so and drops the status.
  a.lab.agent().Signal(SIGTERM);
  ASSERT_TRUE(a.lab.agent().Wait(20s));
  // (A request that was in flight as it stopped may fail otherwise first.)
  bool said = false;
  for (int poll = 0; poll < 10 && !said; poll++) {
    a.queues->Tick();
    // Both of the poll's requests: "devices" may fail first.
    said = a.queues->RunUntil(
        [&] { return a.model->message() == "Kestrun Agent is not running." && !a.model->status(); }, 1s);
  }
  EXPECT_TRUE(said) << a.model->message();
  EXPECT_FALSE(a.model->status());
}

// A user the socket's owner and mode keep out gets the administrator message.
TEST(ModelOnAgent, ASocketTheUserMayNotOpen) {
  AppOnLab a;
  ASSERT_EQ(a.lab.failure(), "");
  std::vector<std::string> argv;
  std::string program = KESTRUN_CALL_PROBE;
  if (::geteuid() == 0) {
    // Root opens anything: ask as nobody instead.
    argv = {"--reuid=65534", "--regid=65534", "--clear-groups", program, a.socket};
    program = "/usr/bin/setpriv";
  } else {
    ASSERT_EQ(::chmod(a.socket.c_str(), 0), 0);
    argv = {a.socket};
  }
  integration::Process probe(program, argv);
  ASSERT_TRUE(probe.started()) << probe.startError();
  ASSERT_TRUE(probe.Wait(20s));
  EXPECT_EQ(probe.Out(), "An administrator has to pair phones on this remote host.\n") << probe.Err();
}

}  // namespace
}  // namespace kestrun::app
