// Umbrella header of the runtime library.
#pragma once

#include "kalcore/object.h"
#include "kalcore/assert.h"
#include "kalcore/pstring.h"
#include "kalcore/containers.h"
#include "kalcore/ptime.h"
#include "kalcore/psync.h"
#include "kalcore/pthread.h"
#include "kalcore/ptrace.h"
#include "kalcore/psyslog.h"
#include "kalcore/pchannel.h"
#include "kalcore/pfile.h"
#include "kalcore/psocket.h"
#include "kalcore/pregex.h"
#include "kalcore/pconfig.h"

#if __has_include("kalcore/pprocess.h")
#include "kalcore/pprocess.h"
#endif
#if __has_include("kalcore/pservice.h")
#include "kalcore/pservice.h"
#endif
#if __has_include("kalcore/pinstall.h")
#include "kalcore/pinstall.h"
#endif
