// window declarations of the stand-in.
#pragma once

#include "platform/sdk/types.h"
