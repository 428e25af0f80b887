// Calendar rules. Placeholder until the time representation is written.
#include "time/Calendar.h"
