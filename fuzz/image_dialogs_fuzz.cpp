// Arbitrary bytes as a resource module's image: the resource directory, and
// every dialog template in it opened as CreateDialogParamW opens one, its
// controls included, then closed.
#include <cstdint>

#include "tests/support/device_root.h"
#include "platform/hooks.h"
#include "platform/win32.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!nbk_test::UsePrivateDeviceRoot("fuzz")) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NbkOpenImageDialogs(data, (DWORD)size);
    return 0;
}
