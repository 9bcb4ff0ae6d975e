#include "method/trace.h"

#include "method/trace_log.h"

namespace {

// Per thread: every framework call runs on its caller's thread, so a thread's
// entries are the trace of its own calls and no lock is needed.
struct TraceLog {
    TraceEntry Entries[TRACE_LOG_ENTRIES];
    DWORD Count;
};

thread_local TraceLog t_traceLog;

}  // namespace

DWORD TraceFailure(LPCWSTR message, DWORD level, DWORD code) {
    TraceEntry* entry = &t_traceLog.Entries[t_traceLog.Count % TRACE_LOG_ENTRIES];
    DWORD i = 0;
    for (; message != nullptr && message[i] != 0 && i + 1 < TRACE_MESSAGE_CHARS; ++i) entry->Message[i] = message[i];
    entry->Message[i] = 0;
    entry->Level = level;
    entry->Code = code;
    ++t_traceLog.Count;
    return 0;
}

DWORD TraceCount() { return t_traceLog.Count; }

bool ReadTrace(DWORD back, TraceEntry* entry) {
    if (back >= t_traceLog.Count || back >= TRACE_LOG_ENTRIES) return false;
    *entry = t_traceLog.Entries[(t_traceLog.Count - 1 - back) % TRACE_LOG_ENTRIES];
    return true;
}

void ClearTraceLog() { t_traceLog.Count = 0; }
