// A module's resources: the compiled resource script, kept byte for byte as
// the resource compiler wrote it (NBK_RES_IMAGE names the .res file). The
// stand-in's loader finds them through NbkResourceData, as the device's
// loader finds the resource section of a module.
#include "platform/win32.h"

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global nbk_resource_image_begin\n"
        ".hidden nbk_resource_image_begin\n"
        "nbk_resource_image_begin:\n"
        ".incbin \"" NBK_RES_IMAGE "\"\n"
        ".global nbk_resource_image_end\n"
        ".hidden nbk_resource_image_end\n"
        "nbk_resource_image_end:\n"
        ".previous\n");

extern "C" const BYTE nbk_resource_image_begin[];
extern "C" const BYTE nbk_resource_image_end[];

// How the platform finds a module's resources.
extern "C" __attribute__((visibility("default"))) const BYTE* NbkResourceData(DWORD* size) {
    if (size != nullptr) *size = (DWORD)(nbk_resource_image_end - nbk_resource_image_begin);
    return nbk_resource_image_begin;
}
