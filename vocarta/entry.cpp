// The program entry: the single process object and the service framework.
#include "vocarta/main.h"

PCREATE_PROCESS(Vocarta);
