#pragma once

// Every concern's state: for the store's own sources, which write all of it.
#include "store/agents_state.h"
#include "store/configs_state.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
