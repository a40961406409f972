#include "common/Fatal.h"

#include "platform/crash.h"

void FatalError() { RaiseException(0, EXCEPTION_NONCONTINUABLE); }
