// Arbitrary bytes as a resource module's image: the resource directory, and
// every dialog template in it opened as CreateDialogParamW opens one, its
// controls included, then closed.
#include <cstdint>

#include "fuzz/fuzz_device.h"
#include "platform/hooks.h"
#include "platform/win32.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nbk_fuzz::UsePrivateDeviceRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NbkOpenImageDialogs(data, (DWORD)size);
    return 0;
}
