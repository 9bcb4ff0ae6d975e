// Marks the module's exported entry points; everything else stays hidden.
#pragma once

#ifdef _WIN32
// The export list is method/TV_NBK_CE.def, which gives the plain names on
// every architecture; a dllexport here would add the decorated ones on i686.
#define NBK_EXPORT extern "C"
#else
#define NBK_EXPORT extern "C" __attribute__((visibility("default")))
#endif
