#pragma once

#include <QMetaType>
#include <nlohmann/json.hpp>

// JSON as a Qt Test data column; declared once for every test that uses it.
Q_DECLARE_METATYPE(nlohmann::json)
