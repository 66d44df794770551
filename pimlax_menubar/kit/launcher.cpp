/*
 * Starts a program through Ports: a path canStart refuses returns without an alert, a failed start
 * raises one.
 */
#include "kit/launcher.h"

#include "kit/ports.h"
#include "kit/text.h"

namespace kit {

void startLauncher(Ports& ports, QWidget* parent, const QString& path) {
  if (!ports.canStart(path) || ports.start(path)) return;
  ports.ask(parent, L("ComfyUI を起動できませんでした"), L("%@ を実行できません。", utf8(path)),
            {{L("閉じる"), DialogButton::Role::Default}});
}

}  // namespace kit
