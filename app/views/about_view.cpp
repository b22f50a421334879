#include <QCoreApplication>
#include <QProcess>
#include <QVBoxLayout>

#include "views/views.hpp"

namespace kestrun::app {

namespace {
constexpr int spacing = 12, margin = 30;
// `version` prints one line at once; a hung agent is given up on.
constexpr int versionTimeoutMs = 10'000;
}  // namespace

QString agentVersion(const QString& agentPath) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(agentPath, {"version"});
  if (!p.waitForStarted(versionTimeoutMs)) return p.errorString();
  if (!p.waitForFinished(versionTimeoutMs)) {
    p.kill();
    p.waitForFinished(1000);
  }
  // The output is bounded by what a version line can be.
  QByteArray out = p.readAllStandardOutput().left(4096);
  QString text = QString::fromUtf8(out);
  if (text.toUtf8() != out) return {};  // not valid UTF-8
  return text.trimmed();
}

AboutView::AboutView(const QString& agentPath) {
  auto* col = new QVBoxLayout(this);
  col->setSpacing(spacing);
  col->setContentsMargins(margin, margin, margin, margin);
  auto* title = new QLabel("Kestrun Agent");
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  title->setFont(big);
  QString version = QCoreApplication::applicationVersion();
  auto* appVersion = new QLabel("Version " + (version.isEmpty() ? QString("unknown") : version));
  auto* agent = new QLabel(agentVersion(agentPath));
  agent->setTextInteractionFlags(Qt::TextSelectableByMouse);
  for (QLabel* l : {title, appVersion, agent}) col->addWidget(l, 0, Qt::AlignHCenter);
}

}  // namespace kestrun::app
