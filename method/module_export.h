// Marks the module's exported entry points; everything else stays hidden.
#pragma once

#ifdef _WIN32
#define NBK_EXPORT extern "C" __declspec(dllexport)
#else
#define NBK_EXPORT extern "C" __attribute__((visibility("default")))
#endif
