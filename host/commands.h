// The nimbrook subcommands; each returns the program's exit status.
#pragma once

#include <string>

#include "host/command_line.h"
#include "platform/win32.h"

int RunConnect(Arguments* args);
int RunProfile(Arguments* args);
int RunCert(Arguments* args);
int RunReg(Arguments* args);
int RunMethods(Arguments* args);
int RunConfigure(Arguments* args);
int RunConnection(Arguments* args);

void PrintConnectHelp();
void PrintProfileHelp();
void PrintCertHelp();
void PrintRegHelp();
void PrintConfigureHelp();
void PrintMethodsHelp();
void PrintConnectionHelp();

// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or a fault of the profile store.
LONG FindProfile(const std::u16string& name);

// A registration of this EAP type reads on the device, for `profileName`
// (the module's reader makes that profile's key for the type).
bool EapMethodInstalled(DWORD eapType, LPCWSTR profileName);
