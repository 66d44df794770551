#include "text_ink.h"

#include "kit/text_runs.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QWidget>

#include <map>

namespace text_ink {
namespace {

// The effects are paused while the page is painted here: their opacities were kept before.
double effectsOpacity(const QWidget* w, const QWidget* top, const std::map<const QWidget*, double>& faded) {
  double opacity = 1;
  for (; w && w != top; w = w->parentWidget())
    if (const auto found = faded.find(w); found != faded.end()) opacity *= found->second;
  return opacity;
}

}  // namespace

double shownOpacity(const QWidget* w, const QWidget* top) {
  double opacity = 1;
  for (; w && w != top; w = w->parentWidget())
    if (auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(w->graphicsEffect());
        effect && effect->isEnabled())
      opacity *= effect->opacity();
  return opacity;
}

std::vector<Run> drawnTexts(QWidget* top) {
  std::vector<Run> runs;
  // An enabled effect draws its widget into a pixmap, out of the device's sight: it is paused, and
  // its opacity kept for the runs drawn under it.
  std::vector<QPointer<QGraphicsEffect>> paused;
  std::map<const QWidget*, double> faded;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (QGraphicsEffect* effect = w->graphicsEffect(); effect && effect->isEnabled()) {
      if (auto* opacity = qobject_cast<QGraphicsOpacityEffect*>(effect)) faded[w] = opacity->opacity();
      effect->setEnabled(false);
      paused.emplace_back(effect);
    }
  }
  kit::TextRunDevice device(top, top->size());
  top->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  for (const kit::TextRun& run : device.runs()) {
    if (run.text.trimmed().isEmpty()) continue;
    // In the coordinates of the widget being painted (the redirection's offset is the device's
    // part of the transform).
    const auto* widget = dynamic_cast<const QWidget*>(run.device);
    if (widget == nullptr) continue;
    runs.push_back({widget, run.box, run.text, run.pen.color(), run.font, run.at.y(),
                    run.opacity * effectsOpacity(widget, top, faded), run.painterFont});
  }
  for (const auto& effect : paused)
    if (effect) effect->setEnabled(true);
  return runs;
}

}  // namespace text_ink
