// The window class and captions by which an open prompt of the module is
// recognised, from any thread or process.
#pragma once

#include "platform/win32.h"

#define DIALOG_WINDOW_CLASS TEXT("Dialog")
#define CREDENTIALS_CAPTION TEXT("Nimbrook Credentials")
#define UNKNOWN_SERVER_CAPTION TEXT("Nimbrook Unknown Server")
