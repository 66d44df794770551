#include "app_identity.h"
