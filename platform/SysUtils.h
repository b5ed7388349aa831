// Run-time library stand-ins, one header for their callers: the error types
// and messages (Errors), text to integer (StrToInt), the clock and the date
// and time as text (DateTime).
#pragma once

#include "DateTime.h"
#include "Errors.h"
#include "StrToInt.h"
