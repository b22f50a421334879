// Pairing from the terminal of `kestrun-agent run`: the QR code and the
// invite URI on standard output, a client pairing with that URI, the
// invite's single use and the fresh invite each line of input shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_lab.hpp"
#include "base/format.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"
#include "pairing/window.hpp"

namespace kestrun::integration {
namespace {



// Waits until `n` invites have been printed.
std::vector<std::string> WaitInvites(Process& agent, std::size_t n) {
  auto deadline = Process::Clock::now() + 10s;
  for (;;) {
    auto uris = Invites(agent.Out());
    if (uris.size() >= n || Process::Clock::now() >= deadline) return uris;
    agent.WaitOut("\n\n", 100ms, agent.Out().size());
  }
}

pairing::Invite Parse(const std::string& uri) {
  auto inv = pairing::ParseURI(uri);
  EXPECT_TRUE(inv) << uri << ": " << inv.error().Message();
  return inv ? *inv : pairing::Invite{};
}

TEST(Pairing, TerminalInvitesPairOnceAndOnlyTheNewestCounts) {
  AgentLabOptions opts;
  opts.agentArgs = {"-pair"};
  AgentLab lab(opts);
  ASSERT_EQ(lab.failure(), "");

  auto first = WaitInvites(lab.agent(), 1);
  ASSERT_EQ(first.size(), 1u) << lab.agent().Out();
  std::string out = lab.agent().Out();
  EXPECT_NE(out.find("Scan with the phone's camera"), std::string::npos) << out;
  // The QR block: a light quiet zone on top, the dark last half-line.
  auto lines = Lines(out);
  std::size_t top = 0;
  while (top < lines.size() && lines[top].find("\u2588\u2588\u2588\u2588") == std::string::npos) top++;
  ASSERT_LT(top + 2, lines.size()) << out;
  EXPECT_EQ(lines[top], lines[top + 1]);
  EXPECT_EQ(lines[top].find_first_not_of("\u2588"), std::string::npos);

  pairing::Invite a = Parse(first[0]);
  EXPECT_EQ(a.Relay, lab.relay().url());
  EXPECT_EQ(a.AgentKey, lab.agentKey());
  EXPECT_EQ(a.Name, "Test Mac");

  auto phone = integration::NewClient(lab.relay().url(), labToken);
  auto res = phone.PairBlocking(lab.ctx, a, "  Desk\x07 top \n");
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_TRUE(res.response.OK);
  EXPECT_EQ(res.response.Name, "Test Mac");
  EXPECT_EQ(res.response.Proto, a.Proto);
  EXPECT_FALSE(a.Proto.empty());

  pairing::Store store(lab.dir().file("devices.json"));
  auto devices = store.Devices();
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Name, "Desk top");
  EXPECT_EQ((*devices)[0].Key, phone.Identity->PublicKey());
  EXPECT_TRUE(lab.agent().WaitErr("paired with \"Desk top\" (" + identity::Fingerprint(phone.Identity->PublicKey()) +
                                      ")",
                                  5s))
      << lab.agent().Err();

  // The paired client is admitted at once.
  {
    auto v = lab.Open(phone);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_TRUE(WriteAll((*v)->fd(), bench::header('e') + "ok"));
    char back[2];
    ASSERT_TRUE(ReadFull((*v)->fd(), back, 2));
    EXPECT_EQ(std::string(back, 2), "ok");
  }

  auto other = integration::NewClient(lab.relay().url(), labToken);
  res = other.PairBlocking(lab.ctx, a, "Other");
  EXPECT_EQ(res.err.Message(), pairing::ErrClosed.Message()) << "a used invite";

  // Each line of input shows a new code; only the newest one works.
  ASSERT_TRUE(lab.agent().WriteStdin("\n"));
  auto second = WaitInvites(lab.agent(), 2);
  ASSERT_TRUE(lab.agent().WriteStdin("again\n"));
  auto third = WaitInvites(lab.agent(), 3);
  ASSERT_EQ(third.size(), 3u) << lab.agent().Out();
  EXPECT_NE(third[1], third[0]);
  EXPECT_NE(third[2], third[1]);
  res = other.PairBlocking(lab.ctx, Parse(third[1]), "Other");
  EXPECT_EQ(res.err.Message(), pairing::ErrWrongSecret.Message()) << "an invite replaced by a newer one";
  res = other.PairBlocking(lab.ctx, Parse(third[2]), "Other");
  EXPECT_FALSE(res.err) << res.err.Message();

  devices = store.Devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 2u);
}

}  // namespace
}  // namespace kestrun::integration
