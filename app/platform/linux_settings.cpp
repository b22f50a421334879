#include "platform/linux_settings.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <string_view>

#include "platform/systemd_service.hpp"

namespace kestrun::app {

namespace {

constexpr std::string_view passwordPrefix = "the VNC password for this computer is: ";
// enable-vnc waits up to 20 s for the server and a few for systemctl.
constexpr std::chrono::seconds enableTimeout{60};

void inform(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Information, title, title);
  box.setInformativeText(text);
  box.addButton(QMessageBox::Ok);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  QApplication::setActiveWindow(&box);
  box.exec();
}

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A log line's message: "2025/03/07 09:05:03 " taken off when it is there.
std::string_view withoutDate(std::string_view line) {
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
      line[19] == ' ')
    line.remove_prefix(20);
  return line;
}

}  // namespace

SharingAnswer sharingAnswerOf(const std::string& out, const std::string& error, bool ok) {
  SharingAnswer a;
  a.ok = ok;
  std::string_view rest = out, last;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with(passwordPrefix)) a.password = std::string(line.substr(passwordPrefix.size()));
    else if (!line.empty()) last = line;
  }
  a.note = ok ? std::string(last) : std::string(withoutDate(error));
  return a;
}

QWidget* showSharingWindow(const SharingAnswer& a) {
  auto* w = new QDialog;
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle("Screen Sharing");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(10);
  if (!a.password.empty()) {
    col->addWidget(new QLabel("The phone's viewer asks for this VNC password:"));
    auto* row = new QHBoxLayout;
    auto* pw = new QLineEdit(qs(a.password));
    pw->setReadOnly(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(mono.pointSizeF() * 1.5);
    pw->setFont(mono);
    pw->selectAll();
    row->addWidget(pw);
    auto* copy = new QPushButton("Copy");
    QObject::connect(copy, &QPushButton::clicked, w, [pw] { QGuiApplication::clipboard()->setText(pw->text()); });
    row->addWidget(copy);
    col->addLayout(row);
  }
  auto* note = new QLabel(qs(a.note.empty() ? std::string("enable-vnc gave no answer") : a.note));
  note->setWordWrap(true);
  note->setTextInteractionFlags(Qt::TextSelectableByMouse);
  note->setMinimumWidth(360);
  col->addWidget(note);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  QObject::connect(buttons, &QDialogButtonBox::rejected, w, &QDialog::reject);
  col->addWidget(buttons);
  // Escape closes a dialog (reject).
  w->show();
  w->raise();
  w->activateWindow();
  return w;
}

struct LinuxSettings::State {
  std::atomic<bool> running{false};
  QPointer<QWidget> shown;
};

LinuxSettings::LinuxSettings(std::shared_ptr<Queues> queues, std::string agent)
    : queues_(std::move(queues)), agent_(std::move(agent)), state_(std::make_shared<State>()) {}

void LinuxSettings::OpenSharing() {
  // One enable-vnc at a time; a click meanwhile brings up nothing new.
  if (state_->running.exchange(true)) return;
  auto main = queues_->Main();
  auto work = [state = state_, main, agent = agent_] {
    std::string failedOut;
    auto r = runTool(agent, {"enable-vnc"}, enableTimeout, nullptr, &failedOut);
    SharingAnswer a = r ? sharingAnswerOf(*r, "", true) : sharingAnswerOf(failedOut, r.error().Message(), false);
    main->Post([state, a] {
      state->running = false;
      if (state->shown) state->shown->close();
      state->shown = showSharingWindow(a);
    });
  };
  if (!queues_->Background(work)) state_->running = false;
}

void LinuxSettings::OpenLoginItems() {
  inform("The service is blocked",
         "An administrator has masked the kestrun-agent service, so it cannot start. They can allow it with:\n\n"
         "  sudo systemctl unmask kestrun-agent");
}

}  // namespace kestrun::app
