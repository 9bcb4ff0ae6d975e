// The window class and captions by which an open prompt of the module is
// recognised, from any thread or process.
#pragma once

#include "platform/win32.h"

// The platform's dialog class: "Dialog" on the device, "#32770" on the desktop.
#define DIALOG_WINDOW_CLASS WC_DIALOG
#define CREDENTIALS_CAPTION TEXT("Nimbrook Credentials")
#define UNKNOWN_SERVER_CAPTION TEXT("Nimbrook Unknown Server")
