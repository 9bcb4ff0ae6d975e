#include "base/secret_memory.h"

void WipeMemory(void* block, SIZE_T size) {
    if (block == nullptr) return;
    // Word stores through a volatile pointer: the compiler may not drop them,
    // and a session's blocks of tens of kilobytes are cleared at every end.
    volatile BYTE* bytes = (volatile BYTE*)block;
    SIZE_T i = 0;
    for (; i < size && ((ULONG_PTR)(bytes + i) % sizeof(ULONG_PTR)) != 0; ++i) bytes[i] = 0;
    volatile ULONG_PTR* words = (volatile ULONG_PTR*)(bytes + i);
    const SIZE_T wordCount = (size - i) / sizeof(ULONG_PTR);
    for (SIZE_T w = 0; w < wordCount; ++w) words[w] = 0;
    for (i += wordCount * sizeof(ULONG_PTR); i < size; ++i) bytes[i] = 0;
}

void WipeAndFree(void* block, SIZE_T size) {
    if (block == nullptr) return;
    WipeMemory(block, size);
    LocalFree(block);
}
