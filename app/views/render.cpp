#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/views.hpp"

namespace kestrun::app {

void fillMenu(QMenu* menu, const std::vector<MenuItem>& items, const ChooseFn& choose) {
  menu->clear();
  for (const MenuItem& it : items) {
    QString title = QString::fromStdString(it.title);
    switch (it.kind) {
      case MenuItem::Kind::text: {
        QAction* a = menu->addAction(title);
        a->setEnabled(false);
        break;
      }
      case MenuItem::Kind::button:
      case MenuItem::Kind::check: {
        QAction* a = menu->addAction(title);
        a->setEnabled(it.enabled);
        if (it.kind == MenuItem::Kind::check) {
          a->setCheckable(true);
          a->setChecked(it.checked);
        }
        QObject::connect(a, &QAction::triggered, menu, [choose, it] { choose(it); });
        break;
      }
      case MenuItem::Kind::submenu: {
        QMenu* sub = menu->addMenu(title);
        fillMenu(sub, it.items, choose);
        break;
      }
    }
  }
}

QWidget* controlsWidget(const std::vector<MenuItem>& items, const ChooseFn& choose) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  for (const MenuItem& it : items) {
    QString title = QString::fromStdString(it.title);
    switch (it.kind) {
      case MenuItem::Kind::text: {
        auto* l = new QLabel(title);
        l->setWordWrap(true);
        col->addWidget(l);
        break;
      }
      case MenuItem::Kind::button: {
        auto* b = new QPushButton(title);
        b->setEnabled(it.enabled);
        QObject::connect(b, &QPushButton::clicked, w, [choose, it] { choose(it); });
        col->addWidget(b, 0, Qt::AlignLeft);
        break;
      }
      case MenuItem::Kind::check: {
        auto* c = new QCheckBox(title);
        c->setChecked(it.checked);
        // The box shows the Model's value, not the click: the redraw after
        // the change sets it.
        QObject::connect(c, &QCheckBox::clicked, w, [choose, it, c] {
          c->setChecked(it.checked);
          choose(it);
        });
        col->addWidget(c);
        break;
      }
      case MenuItem::Kind::submenu: {
        // A pop-up button holding the submenu's items.
        auto* b = new QPushButton(title);
        auto* m = new QMenu(b);
        fillMenu(m, it.items, choose);
        b->setMenu(m);
        col->addWidget(b, 0, Qt::AlignLeft);
        break;
      }
    }
  }
  return w;
}

}  // namespace kestrun::app
