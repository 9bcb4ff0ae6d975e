// Module-wide handles, written only at process attach and detach.
#pragma once

#include "platform/win32.h"

// The resource module tv_nbk_res.dll, or null when it did not load.
extern HMODULE ResourceModule;
// Where dialog templates, strings and icons are looked up: the resource
// module when it loaded, else the method module itself.
extern HINSTANCE ResourceInstance;

// The module's entry for process attach (loads the resource module) and
// detach (frees it); always TRUE.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
