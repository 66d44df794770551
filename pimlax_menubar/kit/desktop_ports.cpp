/*
 * Carries the app's requests out to the desktop: text to the clipboard, links to the browser,
 * programs and folders to the system, questions to modal dialogs. Links and programs pass a static
 * check first, and what fails it is dropped: openUrl does nothing, start returns false. Requests
 * for the app's own windows leave as signals. Revealing a file finishes later, on the event loop,
 * while the two dialogs hold their caller until they close.
 */
#include "kit/desktop_ports.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

#include "kit/text.h"

namespace kit {

DesktopPorts::DesktopPorts(QObject* parent) : QObject(parent) {}

void DesktopPorts::copyToClipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

bool DesktopPorts::isOpenableUrl(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

void DesktopPorts::openUrl(const QUrl& url) {
  if (isOpenableUrl(url)) QDesktopServices::openUrl(url);
}

QString DesktopPorts::startableFile(const QString& path) {
  // A relative path would depend on the process's current directory, so it is refused before any
  // lookup.
  if (path.isEmpty() || !QDir::isAbsolutePath(path)) return {};
  const QFileInfo named(path);
  const QString target = named.canonicalFilePath();  // every link followed; empty when dangling
  if (target.isEmpty()) return {};
  const QFileInfo file(target);
  // A folder usually carries the execute permission too, hence the test for a regular file beside
  // it.
  if (!file.isFile() || !file.isExecutable()) return {};
  return target;
}

bool DesktopPorts::canStart(const QString& path) const { return !startableFile(path).isEmpty(); }

bool DesktopPorts::start(const QString& path) {
  // Resolved afresh on each start, since the file may have changed after canStart was asked; the
  // link's target is what runs.
  const QString file = startableFile(path);
  if (file.isEmpty()) return false;
  // Directly, with no arguments: never a shell, never the desktop's opener.
  return QProcess::startDetached(file, {});
}

void DesktopPorts::reveal(const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes a list of URIs, then a startup id, left empty here; order and types must match
  // its signature.
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    return;
  }
  // The call does not block. The watcher belongs to this object, and the folder is captured by
  // value because reveal has returned by the time the reply arrives.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder](QDBusPendingCallWatcher* done) {
    // An error reply, as when no file manager offers the service, falls back to opening the
    // containing folder without selecting the file.
    if (done->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    done->deleteLater();
  });
}

void DesktopPorts::openSettings(const QString& tab) { emit settingsRequested(tab); }

void DesktopPorts::openMainWindow() { emit mainWindowRequested(); }

std::optional<QString> DesktopPorts::chooseFolder(QWidget* parent, const QString& startFolder,
                                                  const QString& acceptLabel) {
  QFileDialog dialog(parent);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setLabelText(QFileDialog::Accept, acceptLabel);
  dialog.setWindowModality(Qt::ApplicationModal);
  if (!startFolder.isEmpty()) dialog.setDirectory(startFolder);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  // An accepted dialog with no selection counts as a cancel, so the caller has one empty case to
  // handle.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front();
}

namespace {

QMessageBox::ButtonRole messageBoxRole(DialogButton::Role role) {
  switch (role) {
    case DialogButton::Role::Default:
      return QMessageBox::AcceptRole;
    case DialogButton::Role::Cancel:
      return QMessageBox::RejectRole;
    case DialogButton::Role::Destructive:
      return QMessageBox::DestructiveRole;
    // Leaves the switch instead of returning, so a value outside the enumerators gets ActionRole
    // as well.
    case DialogButton::Role::Normal:
      break;
  }
  return QMessageBox::ActionRole;
}

}  // namespace

int DesktopPorts::ask(QWidget* parent, const QString& title, const QString& message,
                      const std::vector<DialogButton>& buttons) {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::NoIcon);
  box.setWindowTitle(title);
  box.setTextFormat(Qt::PlainText);
  box.setText(title);
  box.setInformativeText(message);
  // Stays -1 when no button has the Cancel role; with several, the last one counts.
  int cancelIndex = -1;
  std::vector<QAbstractButton*> made;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    QPushButton* button = box.addButton(forMnemonic(buttons[i].text), messageBoxRole(buttons[i].role));
    made.push_back(button);
    if (buttons[i].role == DialogButton::Role::Default) box.setDefaultButton(button);
    if (buttons[i].role == DialogButton::Role::Cancel) {
      box.setEscapeButton(button);
      cancelIndex = static_cast<int>(i);
    }
  }
  // The title and message may carry outside text; no label of this box reads it as markup.
  for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  box.exec();
  // The box arranges buttons by role and platform, so the answer is found by pointer in the order
  // given: for {Open, Cancel}, Escape clicks Cancel and returns 1.
  QAbstractButton* clicked = box.clickedButton();
  for (std::size_t i = 0; i < made.size(); ++i)
    if (made[i] == clicked) return static_cast<int>(i);
  return cancelIndex;
}

}  // namespace kit
