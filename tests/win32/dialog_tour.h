// Pictures of the dialogs as a user meets them: the module's own dialog
// procedures, opened through its exported entry points on a sample device,
// worked by a helper thread as a user would, each one captured from the
// screen while it is open.
#pragma once

#include <string>

// The sample device: profiles "DEFAULT" and "Office" (which trusts the test
// CA, holds alice's credentials and uses the device's EAP-MSCHAPv2), the test
// CA in ROOT beside the roots the platform comes with, the device's EAP-MD5
// and EAP-MSCHAPv2 registered; then every dialog, written as
// FOLDER\dialog-<template>.bmp (pages as their container shows them). The
// certificate files are DER: the test CA, and the chain of a server the
// device does not know (its certificate, then its CA). False with a line on
// standard error when a dialog did not open.
bool RunDialogTour(const std::wstring& pictures, const std::wstring& caFile, const std::wstring& serverFile,
                   const std::wstring& serverCaFile);

// The whole 240x320 screen as a 24-bit bottom-up BMP.
bool WriteScreen(const std::wstring& path);
