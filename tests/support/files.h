// Temporary folders and whole-file reads and writes: the shared helpers of support/testing.h.
#pragma once

#include "support/testing.h"
