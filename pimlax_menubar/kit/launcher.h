#pragma once

#include <QString>

class QWidget;

namespace kit {

class Ports;

// Starts the ComfyUI launcher at `path` when it can be started; one that does not start (a file
// the system cannot run) is said in an alert over `parent`, never silently dropped.
void startLauncher(Ports& ports, QWidget* parent, const QString& path);

}  // namespace kit
