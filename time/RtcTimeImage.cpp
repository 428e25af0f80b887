// Register image conversion. Placeholder until the time representation is written.
#include "time/RtcTimeImage.h"
