// The one main of every test process: each process gets a fresh, empty
// device root of its own so tests never see another run's registry or files.
#include <gtest/gtest.h>

#include "support/device_root.h"

int main(int argc, char** argv) {
    if (!nbk_test::UsePrivateDeviceRoot("device")) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
