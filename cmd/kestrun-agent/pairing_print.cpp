#include "pairing_print.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace kestrun::agentcmd {

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// Light modules around the code, as scanners expect.
constexpr int quietZone = 4;

// The most compact single segment that holds all of `text`.
QrSegment compactSegment(std::string_view text) {
  std::string s(text);
  if (s.find('\0') == std::string::npos) {
    if (QrSegment::isNumeric(s.c_str())) return QrSegment::makeNumeric(s.c_str());
    if (QrSegment::isAlphanumeric(s.c_str())) return QrSegment::makeAlphanumeric(s.c_str());
  }
  return QrSegment::makeBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}

}  // namespace

base::Result<std::string> qrBlock(std::string_view text) {
  std::optional<QrCode> code;
  try {
    // No boost: the level stays L, the code as small as it can be.
    code.emplace(QrCode::encodeSegments({compactSegment(text)}, QrCode::Ecc::LOW, QrCode::MIN_VERSION,
                                        QrCode::MAX_VERSION, -1, false));
  } catch (const std::exception& e) {
    return base::NewError(std::string("QR code: ") + e.what());
  }

  const QrCode& qr = *code;
  const int size = qr.getSize();
  const int first = -quietZone, end = size + quietZone;  // rows and columns [first, end)
  // Outside the matrix is the quiet zone (light) down to row end-1; the row
  // below the last one only pads the final line and is dark.
  auto light = [&](int x, int y) { return y < end && !qr.getModule(x, y); };

  std::string out;
  for (int y = first; y < end; y += 2) {
    for (int x = first; x < end; x++) {
      bool upper = light(x, y), lower = light(x, y + 1);
      if (upper && lower)
        out += "\u2588";  // █
      else if (upper)
        out += "\u2580";  // ▀
      else if (lower)
        out += "\u2584";  // ▄
      else
        out += ' ';
    }
    out += '\n';
  }
  return out;
}

void printInvite(std::FILE* out, std::string_view uri) {
  std::string text = "\nScan with the phone's camera, or in Kestrun with Pair a Computer (valid 5 minutes, one phone):\n";
  // An invite always fits; should one not, the URI below still pairs.
  if (auto block = qrBlock(uri)) text += *block;
  text += "\nOr pair a desktop client with:\n  ";
  text += uri;
  text += "\n\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void printInvite(std::string_view uri) { printInvite(stdout, uri); }

void showPairing(const std::function<base::Result<pairing::Invite>()>& open, const base::LogFunc& logf,
                 std::FILE* out) {
  auto inv = open();
  if (!inv) {
    if (logf) logf("pairing: " + inv.error().Message());
    return;
  }
  printInvite(out, inv->URI());
}

void showPairing(agent::Agent& a, std::chrono::nanoseconds pairFor) {
  showPairing([&a, pairFor] { return a.OpenPairing(pairFor); }, a.Logf, stdout);
}

void promptLines(int fd, const std::function<void()>& show) {
  std::size_t lineLen = 0;  // bytes of the current line so far, its end included
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      if (lineLen > 0) show();
      return;
    }
    for (ssize_t i = 0; i < n; i++) {
      if (++lineLen > maxPromptLine) return;
      if (buf[i] == '\n') {
        show();
        lineLen = 0;
      }
    }
  }
}

// The prompt thread outlives the run (it may sit in read until the process
// ends), so it does not own the agent: were it the last owner, the agent and
// its key would be freed on this thread, racing the process's exit.
void startPrompt(agent::AgentPtr a) {
  std::weak_ptr<agent::Agent> weak = a;
  std::thread([weak = std::move(weak)] {
    promptLines(STDIN_FILENO, [&weak] {
      if (auto agent = weak.lock()) showPairing(*agent);
    });
  }).detach();
}

}  // namespace kestrun::agentcmd
