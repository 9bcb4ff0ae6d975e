#include "base/secret_memory.h"

void WipeMemory(void* block, SIZE_T size) {
    if (block == nullptr) return;
    volatile BYTE* bytes = (volatile BYTE*)block;
    for (SIZE_T i = 0; i < size; ++i) bytes[i] = 0;
}

void WipeAndFree(void* block, SIZE_T size) {
    if (block == nullptr) return;
    WipeMemory(block, size);
    LocalFree(block);
}
