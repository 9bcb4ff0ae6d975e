// The certificates page (template 103): how the server's certificate is
// checked, and the trusted root CAs picked from the ROOT store in the add
// dialog (template 128).
#pragma once

#include "platform/win32.h"

// Page of the profile properties dialog; context: the ProfileData record.
// Add and Remove change the record's trusted CA list at once.
INT_PTR CALLBACK CertificatesPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
// Context: the same record. Ends with 1 after its Add button (whether or not
// a certificate was chosen) and 0 on cancel; the Done button does nothing.
INT_PTR CALLBACK AddCaDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
