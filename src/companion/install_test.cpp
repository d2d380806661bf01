#include "companion/service.h"
