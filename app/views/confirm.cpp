#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "views/views.hpp"

namespace kestrun::app {

bool confirm(const std::string& title, const std::string& text) {
  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(title));
  box.setText(QString::fromStdString(title));
  box.setInformativeText(QString::fromStdString(text));
  QPushButton* cont = box.addButton("Continue", QMessageBox::AcceptRole);
  box.addButton("Cancel", QMessageBox::RejectRole);
  box.setDefaultButton(cont);
  box.activateWindow();
  box.exec();
  return box.clickedButton() == cont;
}

}  // namespace kestrun::app
