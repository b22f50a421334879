// The agent's link to the relay, with the real programs: coming online over
// ws and wss, refusing a relay whose certificate does not check out, the
// clean end on Ctrl-C and the clock-skew correction against the relay.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_lab.hpp"
#include "identity/identity.hpp"
#include "net.hpp"
#include "programs.hpp"
#include "test_ca.hpp"

namespace kestrun::integration {
namespace {

// The agent's ID, from the key the test makes before the agent starts.
std::string MakeIdentity(const TempDir& dir) {
  auto id = identity::LoadOrCreate(dir.file("identity.pem"));
  return id ? (*id)->ID() : std::string();
}

std::string UnusedTarget() { return "127.0.0.1:" + std::to_string(UnusedPort()); }

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST(RelayLink, ComesOnlineOverWsAndEndsCleanlyOnInterrupt) {
  RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.failure();
  TempDir dir;
  std::string id = MakeIdentity(dir);
  ASSERT_EQ(id.size(), 26u);
  std::string target = UnusedTarget();

  auto agent = StartAgent(relay.url(), dir.path(), target);
  ASSERT_TRUE(agent->started()) << agent->startError();
  auto online = agent->ErrLine("online as ", 20s);
  ASSERT_TRUE(online) << agent->Err();
  EXPECT_TRUE(EndsWith(*online, "online as " + id + " (\"Test Mac\"), forwarding to " + target)) << *online;
  // The relay checked the signed authorization and admitted this ID.
  EXPECT_TRUE(relay.proc().WaitErr("agent " + id + " online from 127.0.0.1:", 10s)) << relay.proc().Err();

  std::size_t before = agent->Err().size();
  agent->Signal(SIGINT);
  auto status = agent->Wait(10s);
  ASSERT_TRUE(status) << "run did not end on SIGINT";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(agent->Err().substr(before), "") << "run wrote after the interrupt";
  EXPECT_EQ(agent->Out(), "");
  EXPECT_TRUE(relay.proc().WaitErr("agent " + id + " offline", 10s)) << relay.proc().Err();
}

struct WssCase {
  const char* name;
  const char* certNames;  // subject alternative names of the relay's certificate
  const char* host;       // the host the agent dials
  bool trustAuthority;    // SSL_CERT_FILE names the test authority
  bool online;
};

TEST(RelayLink, WssChecksTheRelaysCertificate) {
  const WssCase cases[] = {
      {"address in the certificate", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", true, true},
      {"name in the certificate", "IP:127.0.0.1,DNS:localhost", "localhost", true, true},
      {"authority not trusted", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", false, false},
      {"certificate for another host", "DNS:other.example", "127.0.0.1", true, false},
      {"certificate for another host, dialled by name", "DNS:other.example", "localhost", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir certDir;
    TestCerts certs;
    std::string err = MakeTestCerts(certDir.path(), c.certNames, certs);
    ASSERT_EQ(err, "");
    RelayProcess relay({"-cert", certs.cert_file, "-key", certs.key_file});
    ASSERT_TRUE(relay.ok()) << relay.failure();
    ASSERT_EQ(relay.url("wss").rfind("wss://127.0.0.1:", 0), 0u);

    TempDir dir;
    std::string id = MakeIdentity(dir);
    // The trust store is OpenSSL's standard environment; SSL_CERT_DIR is
    // cleared so that only the named file counts.
    std::vector<std::string> env{"SSL_CERT_DIR"};
    env.push_back(c.trustAuthority ? "SSL_CERT_FILE=" + certs.ca_file : "SSL_CERT_FILE");
    auto agent = StartAgent(std::string("wss://") + c.host + ":" + relay.port(), dir.path(), UnusedTarget(), {}, env);
    ASSERT_TRUE(agent->started()) << agent->startError();

    if (c.online) {
      EXPECT_TRUE(agent->ErrLine("online as " + id, 20s)) << agent->Err();
      EXPECT_TRUE(relay.proc().WaitErr("agent " + id + " online from ", 10s)) << relay.proc().Err();
      continue;
    }
    auto lost = agent->ErrLine("relay control connection lost: ", 20s);
    ASSERT_TRUE(lost) << agent->Err();
    EXPECT_TRUE(EndsWith(*lost, "; retrying in 1s")) << *lost;
    EXPECT_NE(lost->find("certificate"), std::string::npos) << *lost;
    EXPECT_EQ(agent->Err().find("online as "), std::string::npos) << agent->Err();
    EXPECT_EQ(relay.proc().Err().find(" online from "), std::string::npos) << relay.proc().Err();
  }
}

TEST(RelayLink, CorrectsItsClockFromTheRelaysRefusal) {
  // The Date header counts whole seconds (the fraction is cut off), so the
  // relay's clock runs half a second past the three minutes: its truncated
  // Date is then within half a second of them, ahead and behind.
  for (const char* offset : {"3m0.5s", "-2m59.5s"}) {
    SCOPED_TRACE(offset);
    AgentLabOptions opts;
    opts.relayArgs = {"-clock-offset", offset};
    AgentLab lab(opts);
    ASSERT_EQ(lab.failure(), "");
    Process& agent = lab.agent();

    ASSERT_EQ(CountLines(agent.Err(), "this computer's clock is"), 1u) << agent.Err();
    auto lines = Lines(agent.Err());
    std::size_t skew = 0;
    while (lines[skew].find("this computer's clock is") == std::string::npos) skew++;
    EXPECT_TRUE(EndsWith(lines[skew],
                         "this computer's clock is 3m0s off the relay's; using the relay's time "
                         "(setting the clock right fixes this for good)"))
        << lines[skew];
    // The retry signed with the relay's time went through at once.
    ASSERT_LT(skew + 1, lines.size());
    EXPECT_NE(lines[skew + 1].find("online as " + lab.agentID()), std::string::npos) << agent.Err();
    EXPECT_EQ(agent.Err().find("connection lost"), std::string::npos) << agent.Err();

    // A session's own dial is signed with the corrected time too.
    auto client = lab.NewClient();
    auto v = lab.Open(client);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_TRUE(WriteAll((*v)->fd(), bench::header('e') + "skew"));
    char back[4];
    ASSERT_TRUE(ReadFull((*v)->fd(), back, 4));
    EXPECT_EQ(std::string(back, 4), "skew");
    EXPECT_EQ(CountLines(lab.relay().proc().Err(), "refused"), 1u) << lab.relay().proc().Err();
    EXPECT_EQ(CountLines(agent.Err(), "this computer's clock is"), 1u) << agent.Err();
  }
}

}  // namespace
}  // namespace kestrun::integration
