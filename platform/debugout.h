// Debugger output stand-in: text goes to the system log at debug priority,
// and to standard error as well when QUILLMERE_DEBUG is set. Tests may install
// a sink that receives every text instead.
#pragma once

void OutputDebugStringA(const char* text);

typedef void (*DebugOutputSink)(const char* text, void* context);

// Installs a sink that receives every text passed to OutputDebugStringA
// (the system log and standard error are then left alone). Null restores them.
void SetDebugOutputSink(DebugOutputSink sink, void* context);
