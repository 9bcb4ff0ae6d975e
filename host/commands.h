// The nimbrook subcommands; each returns the program's exit status.
#pragma once

#include "host/command_line.h"

int RunConnect(Arguments* args);
int RunProfile(Arguments* args);
int RunCert(Arguments* args);
int RunReg(Arguments* args);

void PrintConnectHelp();
void PrintProfileHelp();
void PrintCertHelp();
void PrintRegHelp();
