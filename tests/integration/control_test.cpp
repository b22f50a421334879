// The control socket of `kestrun-agent run` and the commands that use it
// (pair, status, devices, revoke), all through the built program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent_lab.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "control/address.hpp"
#include "control/client.hpp"
#include "identity/identity.hpp"
#include "pairing/invite.hpp"
#include "pairing/store.hpp"
#include "transport/tls.hpp"

namespace kestrun::integration {
namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one finished command. `status` is empty when the program could not be started,
// and `err` then holds the reason instead of the program's own output, so a check that prints
// `err` on failure explains both cases.
struct Ran {
  std::optional<int> status;
  std::string out, err;
};

// Runs the program (or `wrapper` followed by the program) to its end.
Ran Command(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::vector<std::string>& wrapper = {}) {
  // With a wrapper, its first word becomes the program to start and the rest become leading
  // arguments, followed by the agent's path and then `args`. For {setpriv, "--reuid", "65534"} and
  // {"pair"} the process is setpriv with the arguments --reuid 65534 AGENT pair. The first word
  // has to leave `argv`, since Process takes the program apart from its arguments.
  std::vector<std::string> argv = wrapper;
  std::string path = AgentBinary();
  if (!wrapper.empty()) {
    path = wrapper[0];
    argv.erase(argv.begin());
    argv.push_back(AgentBinary());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(path, argv, env);
  if (!p.started()) return {std::nullopt, "", p.startError()};
  auto status = p.Wait(30s);
  return {status, p.Out(), p.Err()};
}

// Seeds dir/devices.json with phones of these names, paired at `at`.
std::vector<pairing::Device> Seed(const std::string& dir, const std::vector<std::string>& names,
                                  std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
  // Writes straight to the file with a store of its own, even in tests where an agent is running
  // on the same directory, so those tests also need the agent to take up records it did not write
  // itself. The result keeps the order of `names`, which lets callers match seeded[2] to the third
  // name.
  pairing::Store store(dir + "/devices.json");
  std::vector<pairing::Device> out;
  for (const auto& n : names) {
    pairing::Device d;
    d.Name = n;
    auto id = identity::Generate();
    EXPECT_TRUE(id);
    if (id) d.Key = (*id)->PublicKey();
    // The 0 next to the time is the offset part: a device seeded this way is expected back in the
    // JSON output as a time ending in Z.
    d.Paired = {at, 0};
    EXPECT_FALSE(store.Add(d));
    out.push_back(d);
  }
  return out;
}

// Opens a new store on the file, so the answer is what is on disk after a command and not what the
// agent or the command says about it.
std::vector<std::string> StoredNames(const std::string& dir) {
  pairing::Store store(dir + "/devices.json");
  auto list = store.Devices();
  EXPECT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  if (list)
    for (const auto& d : *list) names.push_back(d.Name);
  return names;
}

// Waits for the end of a viewer's local socket (the session's end) for at
// most `limit`; the moment it came.
std::optional<Clock::time_point> WaitEnd(int fd, std::chrono::milliseconds limit) {
  // The deadline is fixed once, and each round waits just for what is left of it. Data still
  // arriving is read and dropped, so leftover bytes neither count as the end nor lengthen the
  // wait.
  auto deadline = Clock::now() + limit;
  char buf[256];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The timeout is kept at 1 ms or more: the deadline can pass between the loop's check and this
    // line, and a negative timeout would make poll wait without limit. A timeout or an interrupted
    // poll goes back to the loop's check.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset. Both mean the
    // session is over for the viewer.
    if (n <= 0) return Clock::now();
  }
  return std::nullopt;
}

// One echo through a viewer; the first one picks the target's echo mode.
bool Echoes(int fd, bool first = false) {
  // The target takes its mode from the first bytes of a session, so `first` must be true exactly
  // once per viewer, before other traffic. The byte counts expected further down follow from this:
  // a first echo is 5 bytes up (the mode and "ping") and 4 bytes down.
  if (!WriteAll(fd, first ? bench::header('e') + "ping" : "ping")) return false;
  char buf[4];
  return ReadFull(fd, buf, 4) && std::string(buf, 4) == "ping";
}

// Two sessions of the revoked phone and one of another are open at once, which shows that the
// revocation reaches every session of that phone and stops there. The command names it "pixel"
// although it is paired as "Pixel", so the match ignores case.
TEST(Control, RevokeEndsThePhonesLiveSessionsAndItsNextOpenIsRefused) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto phone = lab.NewClient("Pixel");
  auto other = lab.NewClient("iPhone of Ann");
  ASSERT_EQ(lab.failure(), "");
  auto s1 = lab.Open(phone);
  auto s2 = lab.Open(phone);
  auto kept = lab.Open(other);
  ASSERT_TRUE(s1 && s2 && kept);
  for (auto* v : {&s1, &s2, &kept}) ASSERT_TRUE(Echoes((**v)->fd(), true));

  // The waiters have to be running before the command starts. If the sockets were read after it
  // returned, the noted moments would all lie after the command's end and say nothing about when
  // the sessions really closed.
  std::optional<Clock::time_point> end1, end2;
  std::thread w1([&] { end1 = WaitEnd((*s1)->fd(), 20s); });
  std::thread w2([&] { end2 = WaitEnd((*s2)->fd(), 20s); });
  Ran r = Command({"revoke", "-config", lab.dir().path(), "pixel"});
  const auto done = Clock::now();
  // Both threads are joined before `end1` and `end2` are read; the join is the only thing that
  // orders their writes before these reads.
  w1.join();
  w2.join();

  const std::string fp = identity::Fingerprint(phone.Identity->PublicKey());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked Pixel (" + fp + "). It can no longer connect, and any session it had open was ended.\n");
  // An empty value means WaitEnd ran out its 20 seconds. The check has to stop the test here,
  // because the next lines dereference both.
  ASSERT_TRUE(end1 && end2) << "a revoked session stayed open";
  // The sessions end before the answer is sent, so normally before the
  // command is even seen to end; the bound leaves room for a loaded machine.
  auto late = std::max(*end1, *end2) - done;
  // `late` is signed and takes the later of the two ends. A session that closed 3 ms before the
  // command was seen to end gives -3 ms, which passes, so only a late end can fail this.
  EXPECT_LT(late, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
  std::printf("sessions ended %lld µs after the revoke command ended (negative: before)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(late).count()));

  auto line = lab.agent().ErrLine("revoked \"Pixel\"", 10s);
  ASSERT_TRUE(line) << lab.agent().Err();
  EXPECT_NE(line->find("revoked \"Pixel\" (" + fp + "), ending 2 open session(s)"), std::string::npos) << *line;
  EXPECT_TRUE(Echoes((*kept)->fd())) << "another phone's session was ended too";

  // The phone still has its identity and the agent's key, so what is missing is just its record in
  // the store. The refusal has to be the one for an unpaired phone, not a general connection
  // error.
  auto again = phone.OpenBlocking(lab.ctx, lab.agentKey());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(transport::ErrNotPaired)) << again.error().Message();
}

TEST(Control, RevokeArgumentsAndMatchesWithAndWithoutTheAgent) {
  const std::string usage = "usage: kestrun-agent revoke NAME|FINGERPRINT";
  // The same cases run twice, once with the command changing the file itself and once through a
  // running agent, and have to give the same output, exit status and stored names either way.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "agent running" : "agent stopped");
    std::unique_ptr<AgentLab> lab;
    TempDir own;
    std::string dir = own.path();
    if (running) {
      lab = std::make_unique<AgentLab>();
      ASSERT_EQ(lab->failure(), "");
      dir = lab->dir().path();
    }
    // "Pixel" and "pixel" differ by case alone, so one argument can match two phones. The seeding
    // order also fixes the order of the two lines expected in the last case's output.
    auto seeded = Seed(dir, {"Pixel", "iPhone of Ann", "pixel"});
    const std::vector<std::string> all{"Pixel", "iPhone of Ann", "pixel"};
    const std::string revoked = "). It can no longer connect, and any session it had open was ended.\n";
    // The cases share one directory and run in this order. The first four must leave all three
    // phones stored, and the last one removes two, so a new case that expects the full list has to
    // go before it.
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string out, error;
      std::vector<std::string> left;
    } cases[] = {
        {{}, 1, "", usage, all},
        {{"-config", dir, "Pixel", "iPhone of Ann"}, 1, "", usage, all},
        // Flags come first: -config after the name is a second and third argument.
        {{"Pixel", "-config", dir}, 1, "", usage, all},
        {{"-config", dir, "Pix"}, 1, "", "no paired phone matches \"Pix\" (see kestrun-agent devices)", all},
        {{"-config", dir, "PIXEL"}, 0,
         "Revoked Pixel (" + seeded[0].Fingerprint() + revoked + "Revoked pixel (" + seeded[2].Fingerprint() + revoked,
         "", {"iPhone of Ann"}},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args{"revoke"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // HOME points at an empty directory, so the default -config finds nothing.
      Ran r = Command(args, {"HOME=" + own.path(), "XDG_CONFIG_HOME"});
      const std::string what = ::testing::PrintToString(c.args);
      EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      if (!c.error.empty()) {
        EXPECT_EQ(ErrorMessage(r.err), c.error) << what;
      }
      EXPECT_EQ(StoredNames(dir), c.left) << what;
    }
    if (running) {
      // The removal went through the agent, which logged it. Its lines
      // reach this process through a reader of its own: wait for both.
      auto first = lab->agent().WaitErr("revoked ", 10s);
      // The second search starts one past the first match; from the same position it would find
      // the first line again and the check would pass with a single removal logged.
      EXPECT_TRUE(first && lab->agent().WaitErr("revoked ", 10s, *first + 1)) << lab->agent().Err();
      // Exactly two lines, one for each phone removed: the refused calls before must not have
      // logged a removal.
      EXPECT_EQ(CountLines(lab->agent().Err(), "revoked "), 2u) << lab->agent().Err();
    }
  }
}

TEST(Control, DevicesTableInLocalTimeWithAndWithoutTheAgent) {
  // A fixed zone without tzdata: 03:35 UTC is 09:05 here.
  const std::string tz = "TZ=XST-5:30";
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1741318500));  // 2025-03-07T03:35:00Z
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "agent running" : "agent stopped");
    std::unique_ptr<AgentLab> lab;
    TempDir own;
    std::string dir = own.path();
    if (running) {
      lab = std::make_unique<AgentLab>();
      ASSERT_EQ(lab->failure(), "");
      dir = lab->dir().path();
    }
    // Asked before anything is seeded, so this covers a directory without paired phones: a hint on
    // standard output and exit status 0, not an error.
    Ran none = Command({"devices", "-config", dir}, {tz});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No phones paired. Pair one with: kestrun-agent run -pair\n");

    // Seven characters in eleven bytes.
    auto d = Seed(dir, {"Pixel", "iPhone of Ann", "Zo\u00eb\u2019s \U0001F4F1"}, at);
    Ran r = Command({"devices", "-config", dir}, {tz});
    EXPECT_EQ(r.status, 0) << r.err;
    // Zone offsets in TZ count westward, so -5:30 lies east of UTC: 03:35 plus 5:30 gives 09:05 on
    // the same day.
    const std::string when = "2025-03-07 09:05";
    // Columns are as wide as their longest entry plus two spaces, counted in characters and not
    // bytes. "iPhone of Ann" has 13 characters, so names fill 15 places: the third name has 7 and
    // gets 8 spaces. The header FINGERPRINT is 11 wide while a fingerprint is 8, hence five spaces
    // after each.
    EXPECT_EQ(r.out, "NAME           FINGERPRINT  PAIRED\n"
                     "Pixel          " + d[0].Fingerprint() + "     " + when + "\n" +
                     "iPhone of Ann  " + d[1].Fingerprint() + "     " + when + "\n" +
                     "Zo\u00eb\u2019s \U0001F4F1        " + d[2].Fingerprint() + "     " + when + "\n");
  }
}

TEST(Control, OneAgentPerConfigurationAndNoSocketLeftAfterAStop) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string dir = lab.dir().path();
  const std::string sock = control::Address(dir);
  EXPECT_EQ(sock, dir + "/agent.sock");

  auto second = StartAgent(lab.relay().url(), dir, lab.targetAddress());
  second->CloseStdin();
  EXPECT_EQ(second->Wait(30s), 1) << second->Err();
  EXPECT_NE(second->Err().find(" another agent is already running with this configuration\n"), std::string::npos)
      << second->Err();
  // The first agent must still answer after the second one was turned away: a failed start may
  // neither remove nor take over the socket of the agent that holds it.
  Ran st = Command({"status", "-config", dir});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(st.out.rfind("online: true\n", 0), 0u) << st.out;

  // Killed: the socket file stays, and the next start clears it.
  lab.agent().Signal(SIGKILL);
  // SIGKILL gives the agent no chance to clean up. The wait makes sure it is gone before the
  // socket file is looked at, so that what is found is really a leftover.
  ASSERT_TRUE(lab.agent().Wait(30s));
  ASSERT_TRUE(std::filesystem::exists(sock));
  // A socket file with nobody behind it has to read the same as no agent at all, so users get one
  // message for both.
  EXPECT_EQ(ErrorMessage(Command({"status", "-config", dir}).err), "the Kestrun agent is not running");

  auto next = StartAgent(lab.relay().url(), dir, lab.targetAddress());
  ASSERT_TRUE(next->WaitErr("online as " + lab.agentID(), 20s)) << next->Err();
  st = Command({"status", "-config", dir});
  EXPECT_EQ(st.status, 0) << st.err;

  // A normal stop removes it: Ctrl-C, or SIGTERM (as from kill or a
  // session's end).
  next->Signal(SIGINT);
  EXPECT_EQ(next->Wait(30s), 0) << next->Err();
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(next->Err().find("control channel stopped"), std::string::npos) << next->Err();

  auto last = StartAgent(lab.relay().url(), dir, lab.targetAddress());
  ASSERT_TRUE(last->WaitErr("online as " + lab.agentID(), 20s)) << last->Err();
  // Checked before the signal, since a socket that was not there to begin with would make the
  // check after the stop pass without showing anything.
  ASSERT_TRUE(std::filesystem::exists(sock));
  last->Signal(SIGTERM);
  EXPECT_EQ(last->Wait(30s), 0) << last->Err();
  EXPECT_FALSE(std::filesystem::exists(sock)) << "SIGTERM left the socket";
}

TEST(Control, StatusShowsTheSetupAndFollowsTheRelay) {
  struct Case {
    bool noTarget;
    std::string setup;
  } cases[] = {{false, ""}, {true, "screen-sharing-off"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noTarget ? "nothing on the target" : "target answers");
    AgentLabOptions opts;
    opts.noTarget = c.noTarget;
    AgentLab lab(opts);
    ASSERT_EQ(lab.failure(), "");
    const std::string dir = lab.dir().path();
    Ran r = Command({"status", "-config", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    // The ephemeral ports are not in 5900-5999.
    EXPECT_EQ(r.out, "online: true\nname: Test Mac\ntarget: " + lab.targetAddress() + "\nproto: rdp\nsetup: " + c.setup + "\n");

    if (c.noTarget) continue;
    // The relay goes away: online turns false, everything else stays.
    lab.relay().proc().Signal(SIGKILL);
    ASSERT_TRUE(lab.relay().proc().Wait(30s));
    std::string out;
    // The agent notices the lost relay on its own time, so the command is repeated up to 100 times
    // with 100 ms between tries, about 10 seconds plus the commands' own time. The comparison with
    // 0 asks whether the output starts with the text. If it does not turn in time, the check below
    // shows the last output.
    for (int i = 0; i < 100 && out.rfind("online: false\n", 0) != 0; ++i) {
      out = Command({"status", "-config", dir}).out;
      if (out.rfind("online: false\n", 0) != 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(out, "online: false\nname: Test Mac\ntarget: " + lab.targetAddress() + "\nproto: rdp\nsetup: \n");
    // Asks over the socket directly, because the printed status leaves out the agent's ID and the
    // relay's address. Both have to stay in the answer while the relay is away.
    auto raw = control::Call(lab.ctx, control::Address(dir), {.Op = "status", .Device = ""});
    ASSERT_FALSE(raw.err) << raw.err.Message();
    ASSERT_TRUE(raw.response.Status);
    EXPECT_EQ(raw.response.Status->ID, lab.agentID());
    EXPECT_EQ(raw.response.Status->Relay, lab.relay().url());
    EXPECT_EQ(raw.response.Status->Name, "Test Mac");
  }
}

// The member names of a JSON object, in order.
std::vector<std::string> Keys(const boost::json::value& v) {
  // Boost.JSON keeps members in the order they were parsed, so comparing this list pins the order
  // of the output and not just its content. A value that is not an object gives an empty list,
  // which fails the caller's comparison without throwing.
  std::vector<std::string> keys;
  if (v.is_object())
    for (const auto& m : v.get_object()) keys.emplace_back(m.key());
  return keys;
}

// Parses a command's -json output: one JSON text and one line feed.
boost::json::value ParseOutput(const std::string& out) {
  // The first line feed being the last character means that there is exactly one, so neither
  // indented output nor a second JSON text gets through.
  EXPECT_TRUE(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1) << out;
  boost::system::error_code ec;
  // With the error code this overload does not throw; on bad input the result is null. Callers
  // therefore test is_object or is_array before they index into the value.
  boost::json::value v = boost::json::parse(out, ec);
  EXPECT_FALSE(ec) << ec.message() << ": " << out;
  return v;
}

TEST(Control, JsonOutputAndTheStatusCheck) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string dir = lab.dir().path();
  const std::string lines = "name: Test Mac\ntarget: " + lab.targetAddress() + "\nproto: rdp\nsetup: \n";

  Ran st = Command({"status", "-config", dir, "-json"});
  EXPECT_EQ(st.status, 0) << st.err;
  boost::json::value v = ParseOutput(st.out);
  // There is no "setup" member here although the text form prints an empty setup line: with
  // nothing to report the JSON leaves it out.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"online", "id", "name", "target", "proto", "relay"})) << st.out;
  if (v.is_object()) {
    EXPECT_EQ(v.at("online"), true);
    EXPECT_EQ(v.at("id"), lab.agentID().c_str());
    EXPECT_EQ(v.at("target"), lab.targetAddress().c_str());
  }
  // -check prints the same text as a plain status and puts the result in the exit status. This
  // test goes through its three outcomes: 0 online here, 3 for a running agent that is offline,
  // and 1 when no agent runs.
  Ran check = Command({"status", "-config", dir, "-check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "online: true\n" + lines);

  // Devices, through the agent and from the file, the same records.
  Ran none = Command({"devices", "-config", dir, "-json"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1741318500));
  auto seeded = Seed(dir, {"Pixel", "iPhone of Ann"}, at);
  Ran running = Command({"devices", "-config", dir, "-json"});
  EXPECT_EQ(running.status, 0) << running.err;
  boost::json::value list = ParseOutput(running.out);
  ASSERT_TRUE(list.is_array()) << running.out;
  ASSERT_EQ(list.get_array().size(), 2u);
  EXPECT_EQ(Keys(list.get_array()[0]), (std::vector<std::string>{"name", "fingerprint", "paired"}));
  EXPECT_EQ(list.get_array()[1].at("name"), "iPhone of Ann");
  EXPECT_EQ(list.get_array()[0].at("fingerprint"), seeded[0].Fingerprint().c_str());
  EXPECT_EQ(list.get_array()[0].at("paired"), "2025-03-07T03:35:00Z");

  // Offline: the same five lines, then 3.
  lab.relay().proc().Signal(SIGKILL);
  ASSERT_TRUE(lab.relay().proc().Wait(30s));
  Ran off;
  // The loop goes by the exit status: as long as the agent has not noticed that the relay is gone,
  // the check still returns 0. It stops at the first other value, which the lines after it require
  // to be 3.
  for (int i = 0; i < 100; ++i) {
    off = Command({"status", "-config", dir, "-check"});
    if (off.status != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(off.status, 3) << off.err;
  EXPECT_EQ(off.out, "online: false\n" + lines);
  // Being offline is a result and not a failure, so nothing goes to standard error. A missing
  // agent, further down, does give an error message and no output.
  EXPECT_EQ(off.err, "");

  // Without an agent: devices from the file, and the check's 1.
  lab.agent().Signal(SIGINT);
  ASSERT_TRUE(lab.agent().Wait(30s));
  Ran stored = Command({"devices", "-config", dir, "-json"});
  EXPECT_EQ(stored.status, 0) << stored.err;
  // Compared byte for byte with the answer the agent gave earlier, so a script cannot tell whether
  // the list came from the agent or from the file.
  EXPECT_EQ(stored.out, running.out);
  Ran gone = Command({"status", "-config", dir, "-check"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(ErrorMessage(gone.err), "the Kestrun agent is not running");
}

// Pairs a new phone through `pair` with these flags; the phone and the
// command's result.
struct Paired {
  client::Client phone;
  Ran ran;
};
Paired PairPhone(AgentLab& lab, const std::string& name, const std::vector<std::string>& flags) {
  std::vector<std::string> args{"pair", "-config", lab.dir().path()};
  args.insert(args.end(), flags.begin(), flags.end());
  // The phone is made even when the command fails, so that callers can look at `ran`. They have to
  // check its status before using the phone, which is unpaired in that case.
  Paired p{NewClient(lab.relay().url(), labToken), Command(args)};
  if (p.ran.status != 0) return p;
  auto lines = Lines(p.ran.out);
  std::string uri;
  // The URI is printed with an indent of two spaces. The indent is part of the search, and
  // substr(2) takes it off before parsing.
  for (const auto& l : lines)
    if (l.rfind("  kestrun-pair:", 0) == 0) uri = l.substr(2);
  auto inv = pairing::ParseURI(uri);
  EXPECT_TRUE(inv) << p.ran.out;
  if (!inv) return p;
  auto done = p.phone.PairBlocking(lab.ctx, *inv, name);
  EXPECT_FALSE(done.err) << done.err.Message();
  return p;
}

std::string ReadText(const std::string& path) {
  // A file that cannot be read gives an empty text, which lets the waiting loops in the history
  // tests call this before the agent has made the file.
  auto text = base::ReadFile(path, 4 << 20);
  return text ? *text : "";
}

TEST(Control, PairingsForATimeExpireAtTheirNextHandshake) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string dir = lab.dir().path();
  const std::string file = dir + "/devices.json";

  // Values just outside both limits, and a negative one: 59s is a second short of the minute, and
  // 8761h an hour more than 8760h, which is 365 days of 24 hours.
  for (const char* bad : {"59s", "8761h", "-1h"}) {
    Ran r = Command({"pair", "-config", dir, "-for", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(ErrorMessage(r.err), "-for must be between 1m0s and 8760h0m0s") << bad;
  }
  TempDir other;
  // `run` gets a directory of its own because the lab's agent already holds the other one, and a
  // second agent there would be refused for that reason instead of for the flag.
  Ran run = Command({"run", "-config", other.path(), "-relay", lab.relay().url(), "-pair", "-for", "30s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ErrorMessage(run.err), "-for must be between 1m0s and 8760h0m0s");

  // Paired for good: the file keeps the form it had, without the member.
  Paired desk = PairPhone(lab, "Desk", {});
  ASSERT_EQ(desk.ran.status, 0) << desk.ran.err;
  const std::string before = ReadText(file);
  EXPECT_EQ(before.find("expires"), std::string::npos) << before;
  auto stored = pairing::Store(file).Devices();
  ASSERT_TRUE(stored && stored->size() == 1u);
  // Encoding the records again has to give the very bytes on disk, so an unset expiry leaves no
  // trace in the file.
  EXPECT_EQ(pairing::EncodeDevices(*stored), before);
  Ran table = Command({"devices", "-config", dir});
  EXPECT_EQ(Lines(table.out).at(0), "NAME  FINGERPRINT  PAIRED") << table.out;

  // Paired for a day.
  const auto start = std::chrono::system_clock::now();
  Paired pixel = PairPhone(lab, "Pixel", {"-for", "24h"});
  ASSERT_EQ(pixel.ran.status, 0) << pixel.ran.err;
  stored = pairing::Store(file).Devices();
  ASSERT_TRUE(stored && stored->size() == 2u);
  pairing::Device d = (*stored)[1];
  ASSERT_FALSE(d.Expires.zero());
  // The expiry is held between two clock readings, one taken before the pairing and one after,
  // each plus 24 hours. That leaves room for a slow machine without accepting a wrong duration.
  EXPECT_GE(d.Expires.t, start + 24h);
  EXPECT_LE(d.Expires.t, std::chrono::system_clock::now() + 24h);
  // The first and the last occurrence being at the same place means the word appears once. The
  // check above has already shown that an expiry is set, so it is not missing altogether.
  EXPECT_EQ(ReadText(file).find("expires"), ReadText(file).rfind("expires")) << "only one record has an expiry";
  EXPECT_TRUE(lab.agent().WaitErr("paired with \"Pixel\" (" + d.Fingerprint() + ") until ", 10s)) << lab.agent().Err();

  // The column shows, for every device, and in the JSON only where set.
  table = Command({"devices", "-config", dir});
  auto rows = Lines(table.out);
  ASSERT_GE(rows.size(), 3u) << table.out;
  EXPECT_EQ(rows[0].rfind("NAME   FINGERPRINT  PAIRED            EXPIRES", 0), 0u) << table.out;
  EXPECT_EQ(rows[1].substr(rows[1].size() - 5), "never") << table.out;
  // A local minute such as 2025-03-07 09:05 is 16 characters long, so the end of the row is
  // compared with just the date and time to the minute.
  EXPECT_EQ(rows[2].substr(rows[2].size() - 16), base::FormatLocalMinute(d.Expires.t).substr(0, 16)) << table.out;
  Ran js = Command({"devices", "-config", dir, "-json"});
  auto list = ParseOutput(js.out);
  ASSERT_TRUE(list.is_array() && list.get_array().size() == 2u) << js.out;
  EXPECT_EQ(Keys(list.get_array()[0]), (std::vector<std::string>{"name", "fingerprint", "paired"}));
  EXPECT_EQ(Keys(list.get_array()[1]), (std::vector<std::string>{"name", "fingerprint", "paired", "expires"}));

  // The stored expiry moved to two seconds from now, as if paired -for 2s:
  // the phone connects, and its session outlives the expiry.
  d.Expires = base::InLocal(std::chrono::system_clock::now() + 2s);
  // Stores the same device with nothing but its expiry changed, straight into the file the running
  // agent uses. The agent has to go by this record at the next handshake and not by the 24 hours
  // it granted. The phone must also get its session open within these two seconds.
  ASSERT_FALSE(pairing::Store(file).Add(d));
  auto open = lab.Open(pixel.phone);
  ASSERT_TRUE(open) << open.error().Message();
  ASSERT_TRUE(Echoes((*open)->fd(), true));
  while (std::chrono::system_clock::now() <= d.Expires.t + 100ms) std::this_thread::sleep_for(50ms);
  // The expiry is looked at when a session is opened, not while it runs: the clock is past it by
  // now, and the open session still has to carry data.
  EXPECT_TRUE(Echoes((*open)->fd())) << "a session open across the expiry was ended";

  // Its next one is refused as an unpaired phone's is, with its own line.
  auto again = pixel.phone.OpenBlocking(lab.ctx, lab.agentKey());
  ASSERT_FALSE(again);
  // The phone is told the same as one that was never paired; the reason, with the time of expiry,
  // goes to the agent's log alone, where the next lines look for it.
  EXPECT_TRUE(again.error().Is(transport::ErrNotPaired)) << again.error().Message();
  auto line = lab.agent().ErrLine(": refused: pairing expired at ", 10s);
  ASSERT_TRUE(line) << lab.agent().Err();
  EXPECT_NE(line->find(base::FormatRFC3339(d.Expires)), std::string::npos) << *line;
  // The phone paired for good still connects.
  auto kept = lab.Open(desk.phone);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_TRUE(Echoes((*kept)->fd(), true));
}

// One request written to the control socket as it is; the whole answer.
std::string RawCall(const std::string& dir, const std::string& request) {
  // Goes around the control client so that tests can compare the exact bytes of an answer. The
  // caller supplies the line feed that ends the request, and reading runs until the agent closes
  // the connection, so each call needs a connection of its own. If connecting or writing fails,
  // the answer stays empty.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = control::Address(dir);
  // The copy is cut to the size of sun_path and is always terminated. A cut path would name
  // another socket, so this helper is for the short directories the labs use.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && WriteAll(fd, request)) ReadToEnd(fd, out);
  ::close(fd);
  return out;
}

// The open sessions through the agent.
std::vector<control::Session> OpenNow(AgentLab& lab) {
  auto r = control::Call(lab.ctx, control::Address(lab.dir().path()), {.Op = "sessions"});
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.response.Sessions;
}

// Waits (bounded) until the agent lists `n` sessions with these counts,
// in the order they opened; the last list seen.
std::vector<control::Session> WaitCounts(AgentLab& lab, const std::vector<std::pair<std::int64_t, std::int64_t>>& want) {
  // Counts lag behind the viewer, whose bytes pass through the agent first, so the list is asked
  // for up to 200 times, 25 ms apart. On a timeout the last list is still returned, and the
  // caller's own checks then show the numbers that were wrong.
  std::vector<control::Session> got;
  for (int i = 0; i < 200; ++i) {
    got = OpenNow(lab);
    bool same = got.size() == want.size();
    // `same` starts out as the comparison of the sizes and is part of the loop's condition, so
    // `want` is not indexed when the agent lists more sessions than expected.
    for (std::size_t k = 0; same && k < got.size(); ++k) same = got[k].Up == want[k].first && got[k].Down == want[k].second;
    if (same) break;
    std::this_thread::sleep_for(25ms);
  }
  return got;
}

// Sends `data` through a viewer to the doubling target ('t' already
// sent) and reads both copies back.
bool Doubled(int fd, const std::string& data) {
  if (!WriteAll(fd, data)) return false;
  // Twice the length, because the target sends everything back twice: "abc" returns as "abcabc",
  // which adds 3 bytes up and 6 bytes down to the session's counts.
  std::string back(2 * data.size(), '\0');
  return ReadFull(fd, back.data(), back.size()) && back == data + data;
}

// Where each header column of an aligned table starts.
std::vector<std::size_t> ColumnStarts(const std::string& header) {
  // A column starts where a character follows a space, and the first one at 0. "ID        NAME"
  // gives 0 and 10. This works as long as no header name has a space in it.
  std::vector<std::size_t> at{0};
  for (std::size_t i = 1; i < header.size(); ++i)
    if (header[i] != ' ' && header[i - 1] == ' ') at.push_back(i);
  return at;
}

TEST(Control, LiveSessionsWithTheirBytesAndEndingOne) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string dir = lab.dir().path();
  auto pixel = lab.NewClient("Pixel");
  auto ann = lab.NewClient("iPhone of Ann");
  ASSERT_EQ(lab.failure(), "");

  // The raw answer to an empty list has no member for the sessions at all; it is the command that
  // turns this into a sentence or, for -json, into an empty array.
  EXPECT_EQ(RawCall(dir, "{\"op\":\"sessions\"}\n"), "{}\n");
  EXPECT_EQ(Command({"sessions", "-config", dir}).out, "No open sessions.\n");
  EXPECT_EQ(Command({"sessions", "-config", dir, "-json"}).out, "[]\n");

  auto s1 = lab.Open(pixel);
  ASSERT_TRUE(s1) << s1.error().Message();
  ASSERT_TRUE(WriteAll((*s1)->fd(), "t"));
  ASSERT_TRUE(Doubled((*s1)->fd(), "0123456789"));
  auto s2 = lab.Open(ann);
  ASSERT_TRUE(s2) << s2.error().Message();
  ASSERT_TRUE(Echoes((*s2)->fd(), true));
  // Up: the phone's bytes as delivered to the target, the mode byte
  // included; down: what came back.
  auto open = WaitCounts(lab, {{11, 20}, {5, 4}});
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].Up, 11);
  EXPECT_EQ(open[0].Down, 20);
  ASSERT_TRUE(Doubled((*s1)->fd(), std::string(1000, 'x')));
  // The counts add up over the session: 11 + 1000 bytes up, and 20 + 2000 back from the doubling
  // target. The other session's numbers must stay as they were.
  open = WaitCounts(lab, {{1011, 2020}, {5, 4}});
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].Up, 1011);
  EXPECT_EQ(open[0].Down, 2020);
  EXPECT_EQ(open[0].Name, "Pixel");
  EXPECT_EQ(open[0].Fingerprint, identity::Fingerprint(pixel.Identity->PublicKey()));
  EXPECT_EQ(open[0].ID.size(), 8u);
  EXPECT_EQ(open[1].Name, "iPhone of Ann");
  EXPECT_TRUE(lab.agent().WaitErr("session " + open[0].ID + ": Pixel connected", 5s)) << lab.agent().Err();

  Ran table = Command({"sessions", "-config", dir});
  EXPECT_EQ(table.status, 0) << table.err;
  auto rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 3u) << table.out;
  EXPECT_EQ(ColumnStarts(rows[0]).size(), 6u) << rows[0];
  EXPECT_EQ(rows[0].rfind("ID        NAME           FINGERPRINT  SINCE", 0), 0u) << table.out;
  // In every row, each column has to begin right under its header: a space before the place and
  // something else at it. A value wider than its column, or one aligned to the right, would fail
  // here.
  for (std::size_t col : ColumnStarts(rows[0])) {
    for (std::size_t r = 1; r < rows.size(); ++r) {
      ASSERT_GT(rows[r].size(), col) << table.out;
      EXPECT_TRUE(col == 0 || (rows[r][col - 1] == ' ' && rows[r][col] != ' ')) << "column at " << col << "\n" << table.out;
    }
  }
  // Sizes below 1024 are shown in bytes, so 1011 stays as it is, while 2020 / 1024 is about 1.97
  // and is rounded to 2.0 KiB.
  EXPECT_NE(rows[1].find("1011 B  2.0 KiB"), std::string::npos) << rows[1];

  Ran js = Command({"sessions", "-config", dir, "-json"});
  auto list = ParseOutput(js.out);
  ASSERT_TRUE(list.is_array() && list.get_array().size() == 2u) << js.out;
  EXPECT_EQ(Keys(list.get_array()[0]), (std::vector<std::string>{"id", "name", "fingerprint", "since", "up", "down"}));
  EXPECT_EQ(list.get_array()[0].at("up"), 1011);
  EXPECT_EQ(list.get_array()[0].at("down"), 2020);

  // An unknown tag is the agent's error; the command ends the first; the
  // operation the second.
  Ran unknown = Command({"end", "-config", dir, "nope1234"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(ErrorMessage(unknown.err), "no open session \"nope1234\"");
  Ran ended = Command({"end", "-config", dir, open[0].ID});
  EXPECT_EQ(ended.status, 0) << ended.err;
  // Success is silent; the proof that the session ended is in the viewer's socket and the agent's
  // log, checked next.
  EXPECT_EQ(ended.out, "");
  EXPECT_TRUE(WaitEnd((*s1)->fd(), 20s)) << "the ended session stayed open";
  EXPECT_TRUE(lab.agent().WaitErr("session " + open[0].ID + ": Pixel ended after ", 10s)) << lab.agent().Err();
  EXPECT_TRUE(Echoes((*s2)->fd())) << "the other session was ended too";
  EXPECT_EQ(OpenNow(lab).size(), 1u);

  // The second session is ended by the bare operation, with the ID taken from the earlier list.
  // That ID has to stay valid after the first session is gone, so it cannot be a position in the
  // list.
  EXPECT_EQ(RawCall(dir, "{\"op\":\"end\",\"session\":\"" + open[1].ID + "\"}\n"), "{}\n");
  EXPECT_TRUE(WaitEnd((*s2)->fd(), 20s));
  EXPECT_TRUE(lab.agent().WaitErr("session " + open[1].ID + ": iPhone of Ann ended after ", 10s)) << lab.agent().Err();
  EXPECT_EQ(RawCall(dir, "{\"op\":\"sessions\"}\n"), "{}\n");
  EXPECT_EQ(Command({"sessions", "-config", dir}).out, "No open sessions.\n");
}

std::vector<std::string> FileLines(const std::string& path) { return Lines(ReadText(path)); }

TEST(Control, HistoryOfEndedSessionsNewestFirst) {
  auto lab = std::make_unique<AgentLab>();
  ASSERT_EQ(lab->failure(), "");
  const std::string dir = lab->dir().path();
  const std::string file = dir + "/sessions.jsonl";
  auto pixel = lab->NewClient("Pixel");
  auto ann = lab->NewClient("iPhone of Ann");
  auto desk = lab->NewClient("Desk");
  ASSERT_EQ(lab->failure(), "");
  EXPECT_EQ(Command({"history", "-config", dir}).out, "No sessions recorded.\n");
  EXPECT_EQ(Command({"history", "-config", dir, "-json"}).out, "[]\n");

  // Closed by the phone, ended from this computer, revoked: in that order.
  {
    auto v = lab->Open(pixel);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_TRUE(WriteAll((*v)->fd(), "t"));
    ASSERT_TRUE(Doubled((*v)->fd(), "abc"));
    // Closing only the sending side is how the phone ends a session here. This is what the record
    // calls "closed", as opposed to the two ends below that come from a command on the computer.
    ShutWrite((*v)->fd());
    EXPECT_TRUE(WaitEnd((*v)->fd(), 20s));
  }
  auto waitLines = [&](std::size_t n) {
    // The viewer can see its session end before the record is in the file, so this waits for the
    // line, up to 400 times 25 ms. Each part waits before the next session opens, which fixes the
    // order of the records the checks below depend on.
    for (int i = 0; i < 400 && FileLines(file).size() < n; ++i) std::this_thread::sleep_for(25ms);
    return FileLines(file).size();
  };
  ASSERT_EQ(waitLines(1), 1u) << lab->agent().Err();
  {
    auto v = lab->Open(ann);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_TRUE(Echoes((*v)->fd(), true));
    auto open = OpenNow(*lab);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(Command({"end", "-config", dir, open[0].ID}).status, 0);
    EXPECT_TRUE(WaitEnd((*v)->fd(), 20s));
  }
  ASSERT_EQ(waitLines(2), 2u) << lab->agent().Err();
  {
    auto v = lab->Open(desk);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_TRUE(Echoes((*v)->fd(), true));
    EXPECT_EQ(Command({"revoke", "-config", dir, "Desk"}).status, 0);
    EXPECT_TRUE(WaitEnd((*v)->fd(), 20s));
  }
  ASSERT_EQ(waitLines(3), 3u) << lab->agent().Err();
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ran js = Command({"history", "-config", dir, "-json"});
  EXPECT_EQ(js.status, 0) << js.err;
  auto list = ParseOutput(js.out);
  ASSERT_TRUE(list.is_array() && list.get_array().size() == 3u) << js.out;
  const auto& h = list.get_array();
  EXPECT_EQ(Keys(h[0]), (std::vector<std::string>{"id", "name", "fingerprint", "since", "until", "up", "down", "ended"}));
  EXPECT_EQ(h[0].at("name"), "Desk");
  EXPECT_EQ(h[0].at("ended"), "revoked");
  EXPECT_EQ(h[1].at("name"), "iPhone of Ann");
  EXPECT_EQ(h[1].at("ended"), "ended");
  // One first echo: the mode byte and "ping" are 5 bytes up, with 4 back. The phone's own session
  // further down sent the mode byte and "abc", so 4 up, and got "abcabc", 6 down.
  EXPECT_EQ(h[1].at("up"), 5);
  EXPECT_EQ(h[1].at("down"), 4);
  EXPECT_EQ(h[2].at("name"), "Pixel");
  EXPECT_EQ(h[2].at("ended"), "closed");
  EXPECT_EQ(h[2].at("up"), 4);
  EXPECT_EQ(h[2].at("down"), 6);
  EXPECT_EQ(h[2].at("fingerprint"), identity::Fingerprint(pixel.Identity->PublicKey()).c_str());

  Ran table = Command({"history", "-config", dir});
  auto rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 4u) << table.out;
  EXPECT_EQ(rows[0].rfind("SINCE             DURATION  NAME           FINGERPRINT  UP   DOWN  ENDED", 0), 0u) << table.out;
  EXPECT_EQ(rows[1].substr(rows[1].size() - 7), "revoked") << table.out;
  EXPECT_EQ(rows[3].substr(rows[3].size() - 6), "closed") << table.out;
  Ran one = Command({"history", "-config", dir, "-n", "1"});
  auto latest = Lines(one.out);
  ASSERT_EQ(latest.size(), 2u) << one.out;
  // The first 28 characters are the start time (18 places) and the duration (10). The comparison
  // stops there because later columns depend on the longest name shown: alone, "Desk" needs less
  // room than beside "iPhone of Ann".
  EXPECT_EQ(latest[1].rfind(rows[1].substr(0, 28), 0), 0u) << one.out;
  EXPECT_EQ(latest[1].substr(latest[1].size() - 7), "revoked") << one.out;
  Ran bad = Command({"history", "-config", dir, "-n", "0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(ErrorMessage(bad.err), "-n must be between 1 and 100");

  // A session open when the agent stops is recorded as such. Without the
  // agent the command reads the file itself.
  auto last = lab->Open(pixel);
  ASSERT_TRUE(last) << last.error().Message();
  ASSERT_TRUE(Echoes((*last)->fd(), true));
  lab->agent().Signal(SIGINT);
  ASSERT_TRUE(lab->agent().Wait(30s));
  // The agent has stopped, so this is read from the file. It replaces `js`, and the cut-line check
  // at the end compares with this output, not with the earlier one of three records.
  js = Command({"history", "-config", dir, "-json"});
  auto after = ParseOutput(js.out);
  ASSERT_TRUE(after.is_array() && after.get_array().size() == 4u) << js.out;
  EXPECT_EQ(after.get_array()[0].at("ended"), "agent stopped");
  EXPECT_EQ(after.get_array()[0].at("name"), "Pixel");
  // The new record comes first and moves the older three down by one, each unchanged from what the
  // running agent returned.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after.get_array()[i + 1], h[i]);
  // A line a crash cut short is skipped with one line.
  {
    std::FILE* f = std::fopen(file.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"id\":\"cut1", f);
    std::fclose(f);
  }
  Ran cut = Command({"history", "-config", dir, "-json"});
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(cut.out, js.out);
  EXPECT_EQ(CountLines(cut.err, "sessions.jsonl: line 5 cannot be read, skipped"), 1u) << cut.err;
  EXPECT_EQ(Lines(cut.err).size(), 1u) << cut.err;
}

TEST(Control, HistoryPastOneMiBMovesAside) {
  TempDir seed;
  // Exactly 1 MiB + 1 byte of recorded sessions.
  std::string one = control::Encode(control::PastSession{"abcd1234", "Old", "ufliviss", {}, {}, 1, 2, "closed"}) + "\n";
  std::string text;
  while (text.size() + 2 * one.size() <= (1u << 20)) text += one;
  std::string last = control::Encode(control::PastSession{"abcd1234", "", "ufliviss", {}, {}, 1, 2, "closed"});
  // What is missing to 1048577 bytes once the last record and its line feed are counted. The loop
  // above stops with room for at least one more full record but less than two. `last` is shorter
  // than such a record by its name and line feed, so `pad` is at least 4 and the unsigned
  // subtraction cannot wrap.
  const std::size_t pad = (1u << 20) + 1 - text.size() - last.size() - 1;
  // The 8 is the length of the searched text itself, so the padding lands between the quotes of
  // the empty name and the line stays valid JSON.
  last.insert(last.find("\"name\":\"") + 8, std::string(pad, 'n'));
  text += last + "\n";
  ASSERT_EQ(text.size(), (1u << 20) + 1);

  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string file = lab.dir().path() + "/sessions.jsonl";
  // Put in place while the agent is already running, so the agent has to go by the file as it is
  // when it records a session, not by what it found at its start.
  ASSERT_FALSE(base::WriteFileAtomic(file, text, 0600));
  auto phone = lab.NewClient("Pixel");
  {
    auto v = lab.Open(phone);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_TRUE(Echoes((*v)->fd(), true));
    ShutWrite((*v)->fd());
    EXPECT_TRUE(WaitEnd((*v)->fd(), 20s));
  }
  for (int i = 0; i < 400 && FileLines(file).size() != 1; ++i) std::this_thread::sleep_for(25ms);
  // Compared inside EXPECT_TRUE, so a difference prints the short message and not two texts of a
  // megabyte each.
  EXPECT_TRUE(ReadText(file + ".old") == text) << "the file moved aside is not the one written";
  auto lines = FileLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"name\":\"Pixel\""), std::string::npos) << lines[0];
  // Read back across both files, newest first.
  Ran r = Command({"history", "-config", lab.dir().path(), "-json", "-n", "2"});
  auto list = ParseOutput(r.out);
  ASSERT_TRUE(list.is_array() && list.get_array().size() == 2u) << r.out;
  EXPECT_EQ(list.get_array()[0].at("name"), "Pixel");
  // The padded name was given to the last record alone, so its length shows that reading went on
  // at the end of the older file and not at its beginning.
  EXPECT_EQ(list.get_array()[1].at("name").as_string().size(), pad) << "the last line of the old file";
}

TEST(Control, PairThroughTheRunningAgent) {
  AgentLab lab;
  ASSERT_EQ(lab.failure(), "");
  Ran r = Command({"pair", "-config", lab.dir().path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The caption, the QR block (light quiet zone first, dark half-line
  // last, all lines as wide) and the URI.
  auto lines = Lines(r.out);
  ASSERT_GT(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Scan with the phone's camera, or in Kestrun with Pair a Computer (valid 5 minutes, one phone):");
  std::size_t end = 2;
  while (end < lines.size() && !lines[end].empty()) ++end;
  ASSERT_GT(end, 4u);
  // The search works on bytes: it passes when the line holds nothing but the bytes of the full
  // block. The other half blocks differ from it in their last byte and would be found.
  EXPECT_EQ(lines[2].find_first_not_of("\u2588"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[end - 1].find_first_not_of("\u2580"), std::string::npos) << lines[end - 1];
  // Counted from the blank line after the QR block: that line, the sentence for desktop clients,
  // the URI and a closing blank line make four.
  ASSERT_EQ(lines.size(), end + 4) << r.out;  // the URI, then a blank line
  EXPECT_EQ(lines[end + 3], "");
  EXPECT_EQ(lines[end + 1], "Or pair a desktop client with:");
  ASSERT_EQ(lines[end + 2].rfind("  kestrun-pair:1?", 0), 0u) << lines[end + 2];

  auto inv = pairing::ParseURI(lines[end + 2].substr(2));
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->AgentKey, lab.agentKey());
  EXPECT_TRUE(lab.agent().ErrLine("pairing code shown (valid 5m0s)", 10s)) << lab.agent().Err();

  auto phone = NewClient(lab.relay().url(), labToken);
  auto paired = phone.PairBlocking(lab.ctx, *inv, "Desk");
  ASSERT_FALSE(paired.err) << paired.err.Message();
  EXPECT_TRUE(paired.response.OK);
  EXPECT_EQ(StoredNames(lab.dir().path()), std::vector<std::string>{"Desk"});
}

// setpriv's path, or "" when it is not installed.
TEST(Control, OnlyTheAdministratorsGroupMayUseTheSystemSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives the socket root's and group 80's ownership";
  const std::string setpriv = Setpriv();
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to run a command as another user";

  // The system rules in a test directory: a directory root:80 0750 holding
  // the socket root:80 0660, below directories anyone may pass.
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string dir = base.file("Kestrun");
  // Nothing listens on the relay's port. Pairing codes and the control socket have to work without
  // a relay, so the test waits for the "press Enter" line and not for the agent to be online.
  auto agent = StartAgent("ws://127.0.0.1:" + std::to_string(UnusedPort()), dir, "127.0.0.1:1");
  agent->CloseStdin();
  ASSERT_TRUE(agent->WaitErr("press Enter", 20s)) << agent->Err();
  const std::string sock = control::Address(dir);
  // The socket file is there from the agent's bind on, but the agent gives
  // it its own mode after that: only once it answers are the owners and
  // modes below the last word.
  auto ask = [&] { return control::Call(base::Context::Background(), sock, {.Op = "status", .Device = ""}).err; };
  base::Error answer = ask();
  // Up to 200 tries 50 ms apart, about 10 seconds. Changing owner and mode any earlier could be
  // undone by the agent's own change, and the group's member would then be refused.
  for (int i = 0; i < 200 && answer; ++i) {
    std::this_thread::sleep_for(50ms);
    answer = ask();
  }
  ASSERT_FALSE(answer) << answer.Message() << "\n" << agent->Err();
  ASSERT_EQ(::chown(dir.c_str(), 0, 80), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_EQ(::chown(sock.c_str(), 0, 80), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0660), 0);
  Seed(dir, {"Pixel"});

  // Both run as the same user and differ in the group alone, so a different result can come from
  // nothing but the group. Supplementary groups are cleared, or those of the root user running the
  // test would carry over.
  const std::vector<std::string> nobody{setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  const std::vector<std::string> admin{setpriv, "--reuid", "65534", "--regid", "80", "--clear-groups"};
  const std::string refused = "only root and members of the kestrun group can pair or remove phones on this computer";
  struct Case {
    std::vector<std::string> as, args;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {nobody, {"pair"}, 1, refused},
      {nobody, {"status"}, 1, refused},
      // No fallback to the file either.
      {nobody, {"devices"}, 1, refused},
      {nobody, {"revoke"}, 1, refused},
      // The group is what lets one in.
      {admin, {"pair"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{c.args[0], "-config", dir};
    if (c.args[0] == "revoke") args.push_back("Pixel");
    Ran r = Command(args, {"HOME=/nonexistent"}, c.as);
    // Element 4 is the value after --regid, so a failure reads "65534 pair" or "80 pair".
    const std::string what = c.as[4] + " " + c.args[0];
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (c.error.empty()) {
      EXPECT_NE(r.out.find("kestrun-pair:1?"), std::string::npos) << what << "\n" << r.out;
    } else {
      EXPECT_EQ(ErrorMessage(r.err), c.error) << what;
      EXPECT_EQ(r.out, "") << what;  // no QR code, no table
    }
  }
  // The refused revoke has removed nothing. The pairing code the group's member was shown has not
  // been used by a phone, so no name was added either.
  EXPECT_EQ(StoredNames(dir), std::vector<std::string>{"Pixel"});
}

// A configuration directory whose socket path would be 100 bytes or more.
std::string LongConfigDir(const TempDir& base) {
  const std::string dir = base.file(std::string(100, 'c'));
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
  return dir;
}

// The one entry of `dir` ("" when there is not exactly one).
std::string OnlyEntry(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that does not exist gives no entries instead of an exception.
  // The result is then empty, so callers can poll before the agent has made the directory.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names.size() == 1 ? names[0] : "";
}

// The commands reach an agent whose socket went to the directory of long
// paths, found by the same rule with the same environment.
TEST(Control, CommandsReachAnAgentWithALongConfigurationPath) {
  const std::string uid = std::to_string(::geteuid());
  for (bool runtimeDir : {false, true}) {
    SCOPED_TRACE(runtimeDir ? "XDG_RUNTIME_DIR" : "TMPDIR");
    TempDir base;
    const std::string dir = LongConfigDir(base);
    const std::string run = base.file("run"), tmp = base.file("T");
    // "run" is made here but "T" is not: XDG_RUNTIME_DIR names an existing directory, while under
    // TMPDIR the agent has to make the missing levels itself, the last one with mode 0700.
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    const std::vector<std::string> env{"TMPDIR=" + tmp, runtimeDir ? "XDG_RUNTIME_DIR=" + run : "XDG_RUNTIME_DIR"};
    const std::string sockDir = runtimeDir ? run : tmp + "/kestrun-agent-" + uid;

    auto agent = StartAgent("ws://127.0.0.1:" + std::to_string(UnusedPort()), dir, "127.0.0.1:1", {}, env);
    agent->CloseStdin();
    ASSERT_TRUE(agent->WaitErr("press Enter", 20s)) << agent->Err();
    std::string name;
    for (int i = 0; i < 200 && name.empty(); ++i) {
      name = OnlyEntry(sockDir);
      if (name.empty()) std::this_thread::sleep_for(50ms);
    }
    // Just the length is compared: the prefix, 12 characters and ".sock", 31 in all. The 12 depend
    // on the configuration and are not predicted here.
    ASSERT_EQ(name.size(), std::string("kestrun-agent-0123456789ab.sock").size()) << name << "\n" << agent->Err();
    EXPECT_EQ(name.rfind("kestrun-agent-", 0), 0u) << name;
    struct stat st {};
    ASSERT_EQ(::stat(sockDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // When XDG_RUNTIME_DIR is set it wins, and nothing may be made under TMPDIR; when it is not,
    // the socket must not appear in "run" as well.
    EXPECT_FALSE(std::filesystem::exists(runtimeDir ? tmp : run + "/" + name)) << "the other place was used too";

    Ran st1 = Command({"status", "-config", dir}, env);
    EXPECT_EQ(st1.status, 0) << st1.err;
    EXPECT_EQ(st1.out.rfind("online: false\nname: Test Mac\n", 0), 0u) << st1.out;
    // The command is given the same environment as the agent, because it works out the socket's
    // place for itself and has no other way to learn it.
    Ran pair = Command({"pair", "-config", dir}, env);
    EXPECT_EQ(pair.status, 0) << pair.err;
    EXPECT_NE(pair.out.find("kestrun-pair:1?"), std::string::npos) << pair.out;
    EXPECT_TRUE(agent->ErrLine("pairing code shown", 10s)) << agent->Err();
    // Another environment is another place: no agent there.
    Ran elsewhere = Command({"status", "-config", dir}, {"TMPDIR=" + base.file("U"), "XDG_RUNTIME_DIR"});
    EXPECT_EQ(ErrorMessage(elsewhere.err), "the Kestrun agent is not running");

    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(30s), 0) << agent->Err();
    EXPECT_EQ(OnlyEntry(sockDir), "") << "the socket stayed after a normal stop";
  }
}

// Whatever another user (or a wrong mode) left where the directory of long
// paths goes: the agent stays up and online without its control channel and
// says why; the commands say the same and reach nobody.
TEST(Control, APlantedSocketDirectoryLeavesTheAgentRunningWithoutItsControlChannel) {
  const std::string setpriv = Setpriv();
  const bool asOther = ::geteuid() == 0 && !setpriv.empty();
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    bool needsOtherUser;
    std::vector<std::string> plant;  // a command run as uid 65534, or as the test's user; PATH is the directory's name
    std::string why;
  } cases[] = {
      {"another user's directory", true, {"/bin/mkdir", "-m", "0777", "PATH"}, " belongs to another user (uid 65534)"},
      {"another user's link to their directory", true, {"/bin/ln", "-s", "ELSEWHERE", "PATH"}, " is a symbolic link"},
      {"the user's own directory open to others", false, {"/bin/mkdir", "-m", "0755", "PATH"}, " has mode 0755; it must be 0700"},
  };
  RelayProcess relay({"-token", labToken});
  ASSERT_TRUE(relay.ok()) << relay.failure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsOtherUser && !asOther) {
      std::printf("skipped (needs root and setpriv): %s\n", c.name);
      continue;
    }
    TempDir base;
    // Anyone may create entries here, which the other user needs for planting theirs, and the
    // sticky bit keeps users from removing or renaming each other's.
    ASSERT_EQ(::chmod(base.path().c_str(), 01777), 0);  // a shared TMPDIR
    const std::string dir = LongConfigDir(base);
    // The key is made before the agent starts, so the test knows which ID to wait for in the
    // "online as" line.
    auto id = identity::LoadOrCreate(dir + "/identity.pem");
    ASSERT_TRUE(id) << id.error().Message();
    const std::string sockDir = base.file("kestrun-agent-" + uid), elsewhere = base.file("theirs");
    std::vector<std::string> plant;
    for (std::string a : c.plant) plant.push_back(a == "PATH" ? sockDir : a == "ELSEWHERE" ? elsewhere : a);
    std::vector<std::string> as;
    if (c.needsOtherUser) as = {setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    // True for the link case alone. The link's target is made first and by the same user, so that
    // the link leads to a real directory and the refusal is for the link itself, not for a
    // dangling one.
    if (c.plant[2] == "ELSEWHERE") {
      std::vector<std::string> mk = as;
      for (std::string a : {"/bin/mkdir", "-m", "0777", elsewhere.c_str()}) mk.push_back(a);
      Process theirs(mk[0], std::vector<std::string>(mk.begin() + 1, mk.end()));
      ASSERT_EQ(theirs.Wait(30s), 0) << theirs.Err();
    }
    as.insert(as.end(), plant.begin(), plant.end());
    Process planter(as[0], std::vector<std::string>(as.begin() + 1, as.end()));
    ASSERT_EQ(planter.Wait(30s), 0) << planter.Err();
    // Taken with lstat, which looks at a link and not at what it leads to. Otherwise a link
    // replaced by a directory could go unnoticed in the comparison below.
    struct stat before {};
    ASSERT_EQ(::lstat(sockDir.c_str(), &before), 0);

    const std::vector<std::string> env{"TMPDIR=" + base.path(), "XDG_RUNTIME_DIR"};
    auto agent = StartAgent(relay.url(), dir, "127.0.0.1:1", {}, env);
    agent->CloseStdin();
    ASSERT_TRUE(agent->WaitErr("online as " + (*id)->ID(), 20s)) << agent->Err();
    const std::string why = "control socket directory " + sockDir + c.why;
    auto line = agent->ErrLine("control channel not started", 1s);
    ASSERT_TRUE(line) << agent->Err();
    EXPECT_NE(line->find(" control channel not started (pairing from this computer won't work): " + why), std::string::npos)
        << *line;

    Ran st = Command({"status", "-config", dir}, env);
    EXPECT_EQ(st.status, 1) << st.err;
    EXPECT_EQ(ErrorMessage(st.err), "cannot reach the Kestrun agent: " + why);

    struct stat after {};
    ASSERT_EQ(::lstat(sockDir.c_str(), &after), 0);
    // Same inode, mode and owner: the agent has neither replaced the planted entry nor put its
    // mode right. It must refuse it and leave it alone.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // For a link the place to look is its target, since a socket made through the link would turn
    // up there.
    EXPECT_EQ(OnlyEntry(S_ISLNK(before.st_mode) ? elsewhere : sockDir), "") << "something was made in it";

    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(30s), 0) << agent->Err();
  }
}

}  // namespace
}  // namespace kestrun::integration
