#include "engine/epoch/epoch.h"
