/*
 * Stores the owner's control choices by value; moc supplies the signals.
 */
#include "dashboard/diagram_actions.h"

namespace dashboard {

DiagramActions::DiagramActions(DiagramControls controls, QObject* parent)
    : QObject(parent), controls_(controls) {}

}  // namespace dashboard
