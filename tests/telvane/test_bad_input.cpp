#include "call_harness.h"
