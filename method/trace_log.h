// The failure trace kept in memory: the latest entries of the calling thread.
// Only operation names and codes are kept; nothing of a user or a key.
#pragma once

#include "platform/win32.h"

constexpr DWORD TRACE_MESSAGE_CHARS = 64;
constexpr DWORD TRACE_LOG_ENTRIES = 8;

struct TraceEntry {
    WCHAR Message[TRACE_MESSAGE_CHARS];
    DWORD Level;
    DWORD Code;
};

// Failure traces made on this thread since the last ClearTraceLog.
DWORD TraceCount();
// The `back`-th newest entry kept (0 = the newest); false when not kept.
bool ReadTrace(DWORD back, TraceEntry* entry);
void ClearTraceLog();
